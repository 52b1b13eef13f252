#include "shell/window_registry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace vokra::shell {

Json window_info_json(const WindowInfo& info) {
  Json j = Json::object();
  j["label"] = info.label;
  j["page"] = info.page;
  j["visible"] = info.visible;
  j["focused"] = info.focused;
  j["minimized"] = info.minimized;
  j["maximized"] = info.maximized;
  j["alwaysOnTop"] = info.always_on_top;
  j["ignoreCursorEvents"] = info.ignore_cursor_events;
  j["position"] = Json{{"x", info.position.x}, {"y", info.position.y}};
  j["size"] = Json{{"width", info.size.width}, {"height", info.size.height}};
  j["pageLoaded"] = info.page_loaded;
  j["memoryTarget"] = info.memory_target;
  return j;
}

Result<std::string> new_window_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err("shell: the random source failed to make a window token");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

void WindowRegistry::set_hooks(Hooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void WindowRegistry::set_base_url(std::string base) {
  std::lock_guard lock(mu_);
  base_url_ = std::move(base);
}

Status WindowRegistry::create(const std::string& label, const std::string& page, Size size, bool visible) {
  if (label.empty()) return err("shell: a window needs a label");
  std::function<void(const std::string&)> created;
  {
    std::lock_guard lock(mu_);
    if (windows_.count(label)) return ok_status();
    auto token = new_window_token();
    if (!token) return Error{token.error()};
    Entry e;
    e.info.label = label;
    e.info.page = page;
    e.info.size = size;
    e.info.visible = visible;
    e.token = *token;
    windows_.emplace(label, std::move(e));
    created = hooks_.created;
  }
  if (created) created(label);
  return ok_status();
}

std::optional<WindowInfo> WindowRegistry::get(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, e] : windows_) out.push_back(label);
  return out;
}

Status WindowRegistry::update(const std::string& label, const std::function<Status(WindowInfo&)>& change) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    if (auto st = change(it->second.info); !st) return st;
  }
  report_change(label);
  return ok_status();
}

void WindowRegistry::report_change(const std::string& label) {
  std::function<void(const WindowInfo&)> changed;
  std::optional<WindowInfo> now;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !hooks_.changed) return;
    changed = hooks_.changed;
    now = it->second.info;
  }
  changed(*now);
}

Status WindowRegistry::show(const std::string& label) {
  return update(label, [](WindowInfo& w) {
    w.visible = true;
    w.minimized = false;
    return ok_status();
  });
}

Status WindowRegistry::hide(const std::string& label) {
  return update(label, [](WindowInfo& w) {
    w.visible = false;
    w.focused = false;
    return ok_status();
  });
}

Status WindowRegistry::set_focus(const std::string& label) {
  std::vector<std::string> lost;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    // One window holds the focus at a time.
    for (auto& [l, e] : windows_) {
      if (e.info.focused && l != label) lost.push_back(l);
      e.info.focused = false;
    }
    it->second.info.focused = true;
  }
  for (const auto& l : lost) report_change(l);
  report_change(label);
  return ok_status();
}

Status WindowRegistry::set_position(const std::string& label, Point p) {
  return update(label, [p](WindowInfo& w) {
    w.position = p;
    return ok_status();
  });
}

Status WindowRegistry::set_size(const std::string& label, Size s) {
  if (s.width <= 0 || s.height <= 0) return err(fmt::format("shell: invalid window size {}x{}", s.width, s.height));
  return update(label, [s](WindowInfo& w) {
    w.size = s;
    return ok_status();
  });
}

Status WindowRegistry::set_always_on_top(const std::string& label, bool on) {
  return update(label, [on](WindowInfo& w) {
    w.always_on_top = on;
    return ok_status();
  });
}

Status WindowRegistry::set_ignore_cursor_events(const std::string& label, bool on) {
  return update(label, [on](WindowInfo& w) {
    w.ignore_cursor_events = on;
    return ok_status();
  });
}

Status WindowRegistry::set_memory_target(const std::string& label, const std::string& target) {
  if (target != "normal" && target != "low") return err(fmt::format("shell: unknown memory target '{}'", target));
  return update(label, [&target](WindowInfo& w) {
    w.memory_target = target;
    return ok_status();
  });
}

Status WindowRegistry::minimize(const std::string& label) {
  return update(label, [](WindowInfo& w) {
    w.minimized = true;
    w.focused = false;
    return ok_status();
  });
}

Status WindowRegistry::toggle_maximize(const std::string& label) {
  return update(label, [](WindowInfo& w) {
    w.maximized = !w.maximized;
    return ok_status();
  });
}

Status WindowRegistry::close(const std::string& label) {
  std::function<bool(const std::string&)> close_requested;
  std::function<void(const std::string&)> destroyed;
  {
    std::lock_guard lock(mu_);
    if (!windows_.count(label)) return err(fmt::format("shell: window '{}' not found", label));
    close_requested = hooks_.close_requested;
    destroyed = hooks_.destroyed;
  }
  if (close_requested && close_requested(label)) return ok_status();
  {
    std::lock_guard lock(mu_);
    if (!windows_.erase(label)) return ok_status();
  }
  if (destroyed) destroyed(label);
  return ok_status();
}

std::string WindowRegistry::page_url(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || base_url_.empty()) return {};
  return fmt::format("{}/{}#label={}&token={}", base_url_, it->second.info.page, label, it->second.token);
}

Status WindowRegistry::attach_webview_handlers(const std::string& label, WebViewHandlers handlers) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  it->second.handlers = std::move(handlers);
  return ok_status();
}

// Headless, the page lives in whatever browser connected; a reload is
// recorded and the page counts as not loaded until it connects again.
Status WindowRegistry::reload(const std::string& label) {
  std::function<void(const std::string&)> reload_requested;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    ++it->second.reloads;
    it->second.info.page_loaded = false;
    reload_requested = hooks_.reload_requested;
  }
  if (reload_requested) reload_requested(label);
  return ok_status();
}

Status WindowRegistry::destroy(const std::string& label) {
  std::function<void(const std::string&)> destroyed;
  {
    std::lock_guard lock(mu_);
    if (!windows_.erase(label)) return err(fmt::format("shell: window '{}' not found", label));
    destroyed = hooks_.destroyed;
  }
  if (destroyed) destroyed(label);
  return ok_status();
}

Result<bool> WindowRegistry::query_visible(const std::string& label) {
  std::function<bool(const std::string&)> answers;
  bool visible;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
    if (gone_.count(label)) return err(fmt::format("shell: the web view of window '{}' does not answer", label));
    visible = it->second.info.visible;
    answers = hooks_.webview_answers;
  }
  if (answers && !answers(label)) return err(fmt::format("shell: the web view of window '{}' does not answer", label));
  return visible;
}

Result<WebViewHandlers> WindowRegistry::handlers_of(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err(fmt::format("shell: window '{}' not found", label));
  return it->second.handlers;
}

Status WindowRegistry::simulate_process_failure(const std::string& label, int kind) {
  auto h = handlers_of(label);
  if (!h) return Error{h.error()};
  if (!h->process_failed) return err(fmt::format("shell: window '{}' has no process-failure handler", label));
  h->process_failed(kind);
  return ok_status();
}

Result<PermissionDecision> WindowRegistry::simulate_permission_request(const std::string& label,
                                                                       const PermissionRequest& request) {
  auto h = handlers_of(label);
  if (!h) return Error{h.error()};
  if (!h->permission) return PermissionDecision::Default;
  return h->permission(request);
}

Result<CertificateDecision> WindowRegistry::simulate_certificate_error(const std::string& label,
                                                                       const CertificateError& error) {
  auto h = handlers_of(label);
  if (!h) return Error{h.error()};
  if (!h->certificate_error) return CertificateDecision::Reject;
  return h->certificate_error(error);
}

void WindowRegistry::simulate_webview_gone(const std::string& label, bool gone) {
  std::lock_guard lock(mu_);
  if (gone) gone_.insert(label);
  else gone_.erase(label);
}

int WindowRegistry::reload_count(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.reloads;
}

std::string WindowRegistry::token_of(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::string() : it->second.token;
}

bool WindowRegistry::token_matches(const std::string& label, const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  const std::string& want = it->second.token;
  if (token.size() != want.size()) return false;
  return CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
}

void WindowRegistry::set_page_loaded(const std::string& label, bool loaded) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.info.page_loaded = loaded;
}

}  // namespace vokra::shell
