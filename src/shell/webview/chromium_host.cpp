#include "shell/webview/chromium_host.h"

#include <unistd.h>

#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/threads.h"
#include "shell/webview/devtools_pipe.h"
#include "shell/task_threads.h"
#include "shell/webview/tls_probe.h"

namespace vokra::shell {

namespace {

std::string window_state(const WindowInfo& w) {
  if (!w.visible || w.minimized) return "minimized";
  return w.maximized ? "maximized" : "normal";
}

}  // namespace

std::vector<std::string> split_browser_args(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto start = text.find_first_not_of(" \t\r\n", i);
    if (start == std::string::npos) break;
    auto end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

std::optional<ChromiumOptions> chromium_from_environment(const std::filesystem::path& profile_dir) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string choice = env("VOKRA_WEBVIEW");
  if (choice == "headless") return std::nullopt;
  const bool display = !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
  if (choice.empty() && !display) return std::nullopt;
  if (!choice.empty() && choice != "chromium" && choice != "chromium-headless") {
    log::line("[chromium] VOKRA_WEBVIEW={} is not headless, chromium or chromium-headless; using the headless backend",
              choice);
    return std::nullopt;
  }
  ChromiumOptions options;
  if (auto binary = env("VOKRA_CHROMIUM"); !binary.empty()) options.binary = binary;
  options.profile_dir = profile_dir;
  options.headless = choice == "chromium-headless";
  options.extra_args = split_browser_args(env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"));
  return options;
}

struct ChromiumHost::Impl {
  ChromiumOptions opts;
  std::string page_url;
  std::string origin;
  ChromiumHostEvents events;
  std::unique_ptr<DevToolsPipe> pipe;
  TaskThread worker;  // every protocol exchange but the probe runs here

  // Worker-thread state.
  std::string target_id;
  int window_id = 0;
  std::optional<WindowInfo> applied;

  // Shared with the UI thread, the reader and the prober.
  mutable std::mutex mu;
  std::condition_variable wake;
  std::string session;  // empty until the page is attached
  std::optional<WindowInfo> wanted;
  bool closing = false;
  std::thread prober;

  Result<Json> call(std::string_view method, const Json& params, std::string_view on_session = {}) {
    return pipe->call(method, params, opts.call_timeout, on_session);
  }
  std::string current_session() const {
    std::lock_guard lock(mu);
    return session;
  }

  Status open_page(const std::string& id);
  void apply_permissions();
  void apply_window();
  void on_event(const std::string& method, const Json& params, const std::string& from);
  void probe_loop();
  void report_failure(int kind) {
    if (events.process_failed) events.process_failed(kind);
  }
};

// Attaches to the page target, grants what the page may use, finds its
// window and loads the page; then brings the window in line with the record.
Status ChromiumHost::Impl::open_page(const std::string& id) {
  auto attached = call("Target.attachToTarget", Json{{"targetId", id}, {"flatten", true}});
  if (!attached) return err(fmt::format("could not attach to the page: {}", attached.error()));
  target_id = id;
  std::string sid = attached->value("sessionId", "");
  apply_permissions();
  if (events.certificate_error) {
    // Every certificate error of the page then waits for our answer.
    (void)call("Security.enable", Json::object(), sid);
    auto over = call("Security.setOverrideCertificateErrors", Json{{"override", true}}, sid);
    if (!over) log::line("[chromium] certificate errors cannot be judged here: {}", over.error());
  }
  auto window = call("Browser.getWindowForTarget", Json{{"targetId", id}});
  if (!window) return err(fmt::format("the page has no window: {}", window.error()));
  window_id = window->value("windowId", 0);
  applied.reset();
  {
    std::lock_guard lock(mu);
    session = sid;
  }
  // The window's state first, so a hidden window never flashes up.
  apply_window();
  auto nav = call("Page.navigate", Json{{"url", page_url}}, sid);
  if (!nav) return err(fmt::format("could not load the page: {}", nav.error()));
  if (auto text = nav->value("errorText", ""); !text.empty()) return err(fmt::format("could not load the page: {}", text));
  return ok_status();
}

// What the handler decides for the page's own origin, and for any other
// page the window might come to show (asked with no origin, which is never
// one of ours). Default leaves the browser's own handling.
void ChromiumHost::Impl::apply_permissions() {
  if (!events.permission) return;
  auto setting = [](PermissionDecision d) { return d == PermissionDecision::Allow ? "granted" : "denied"; };
  for (auto [kind, name] : {std::pair{PermissionKind::Microphone, "microphone"}, std::pair{PermissionKind::Camera, "camera"}}) {
    // Every origin first, so the page's own setting below wins over it.
    for (const std::string& asking : {std::string(), origin}) {
      const PermissionDecision decision = events.permission(PermissionRequest{kind, asking});
      if (decision == PermissionDecision::Default) continue;
      Json params{{"permission", Json{{"name", name}}}, {"setting", setting(decision)}};
      if (!asking.empty()) params["origin"] = asking;
      if (auto set = call("Browser.setPermission", params); !set) {
        log::line("[chromium] could not set the {} permission: {}", name, set.error());
      }
    }
  }
}

void ChromiumHost::Impl::apply_window() {
  std::optional<WindowInfo> want;
  std::string sid;
  {
    std::lock_guard lock(mu);
    want = wanted;
    sid = session;
  }
  if (!want || window_id == 0) return;
  const WindowInfo& w = *want;
  const std::string state = window_state(w);
  const bool state_changed = !applied || window_state(*applied) != state;
  if (state_changed) {
    auto r = call("Browser.setWindowBounds", Json{{"windowId", window_id}, {"bounds", Json{{"windowState", state}}}});
    if (!r) log::line("[chromium] could not set the window state {}: {}", state, r.error());
  }
  const bool bounds_changed = !applied || applied->position.x != w.position.x || applied->position.y != w.position.y ||
                              applied->size.width != w.size.width || applied->size.height != w.size.height;
  // Bounds apply to a normal window only; a minimised one keeps them for later.
  if (state == "normal" && (bounds_changed || state_changed) && w.size.width > 0 && w.size.height > 0) {
    auto r = call("Browser.setWindowBounds",
                  Json{{"windowId", window_id},
                       {"bounds", Json{{"left", w.position.x}, {"top", w.position.y}, {"width", w.size.width},
                                       {"height", w.size.height}}}});
    if (!r) log::line("[chromium] could not set the window bounds: {}", r.error());
  }
  if (w.focused && state != "minimized" && (state_changed || !applied->focused) && !sid.empty()) {
    (void)call("Page.bringToFront", Json::object(), sid);
  }
  // The nearest the protocol offers to a memory target: a hidden window is
  // told memory is short, so it drops caches it can rebuild.
  if (w.memory_target == "low" && (!applied || applied->memory_target != "low") && !sid.empty()) {
    (void)call("Memory.simulatePressureNotification", Json{{"level", "moderate"}}, sid);
  }
  applied = w;
}

void ChromiumHost::Impl::on_event(const std::string& method, const Json& params, const std::string& from) {
  if (method == "Security.certificateError") {
    const std::string url = params.value("requestURL", "");
    auto spki = server_spki_sha256(url, opts.tls_probe_timeout);
    if (!spki) log::line("[chromium] could not read the key of {}: {}", url, spki.error());
    const bool allow = events.certificate_error &&
                       events.certificate_error(CertificateError{url, spki ? *spki : ""}) == CertificateDecision::AlwaysAllow;
    (void)call("Security.handleCertificateError",
               Json{{"eventId", params.value("eventId", 0)}, {"action", allow ? "continue" : "cancel"}}, from);
    return;
  }
  if (method == "Target.targetCrashed" && params.value("targetId", "") == target_id) {
    log::line("[chromium] the page's renderer ended: {} (code {})", params.value("status", "?"), params.value("errorCode", 0));
    report_failure(kRenderProcessExited);
    return;
  }
  if (method == "Target.targetDestroyed" && params.value("targetId", "") == target_id) {
    {
      std::lock_guard lock(mu);
      if (closing) return;
      session.clear();
    }
    // The user closed the window; the page must live on, so it gets a new
    // window, which the record then shows or minimises like the old one.
    log::line("[chromium] the main window was closed; opening its page again");
    auto created = call("Target.createTarget", Json{{"url", "about:blank"}, {"newWindow", true}});
    if (!created) {
      log::line("[chromium] could not open the page again: {}", created.error());
      return;
    }
    if (auto st = open_page(created->value("targetId", "")); !st) log::line("[chromium] {}", st.error());
    if (events.window_closed) events.window_closed();
  }
}

void ChromiumHost::Impl::probe_loop() {
  bool unresponsive = false;
  std::unique_lock lock(mu);
  for (;;) {
    if (wake.wait_for(lock, opts.probe_interval, [this] { return closing; })) return;
    std::string sid = session;
    if (sid.empty()) continue;
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    auto answer = pipe->call("Runtime.evaluate", Json{{"expression", "0"}}, opts.probe_timeout, sid);
    // A crashed page answers at once with an error; only silence counts here.
    const bool silent = !answer && std::chrono::steady_clock::now() - started >= opts.probe_timeout;
    if (silent && !unresponsive && pipe->is_open()) {
      worker.post([this] { report_failure(kRenderProcessUnresponsive); });
    }
    unresponsive = silent;
    lock.lock();
  }
}

ChromiumHost::ChromiumHost() : impl_(std::make_shared<Impl>()) {}

Result<std::unique_ptr<ChromiumHost>> ChromiumHost::open(ChromiumOptions options, std::string page_url,
                                                        const WindowInfo& initial, ChromiumHostEvents events) {
  std::error_code ec;
  std::filesystem::create_directories(options.profile_dir, ec);
  if (ec) return err(fmt::format("no profile folder {}: {}", options.profile_dir.string(), ec.message()));

  std::unique_ptr<ChromiumHost> host(new ChromiumHost());
  Impl& impl = *host->impl_;
  impl.opts = std::move(options);
  impl.page_url = std::move(page_url);
  impl.origin = origin_of(impl.page_url);
  impl.events = std::move(events);
  impl.wanted = initial;

  DevToolsPipe::Spawn spawn;
  spawn.binary = impl.opts.binary;
  spawn.stderr_path = (impl.opts.profile_dir / "browser.log").string();
  spawn.args = {
      "--user-data-dir=" + impl.opts.profile_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      // Nothing is fetched behind the user's back.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      // Dictation starts from a key pressed in another application, never
      // from a gesture inside the page, so audio must start without one.
      "--autoplay-policy=no-user-gesture-required",
  };
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) spawn.args.emplace_back("--no-sandbox");
  spawn.args.insert(spawn.args.end(), impl.opts.extra_args.begin(), impl.opts.extra_args.end());
  if (impl.opts.headless) {
    spawn.args.emplace_back("--headless=new");
    spawn.args.emplace_back("about:blank");
  } else {
    spawn.args.emplace_back("--app=about:blank");
  }

  Impl* raw = &impl;
  auto pipe = DevToolsPipe::start(
      spawn,
      [raw](const std::string& method, const Json& params, const std::string& session) {
        raw->worker.post([raw, method, params, session] { raw->on_event(method, params, session); });
      },
      [raw] {
        raw->worker.post([raw] {
          log::line("[chromium] the browser exited");
          raw->report_failure(kBrowserProcessExited);
        });
      });
  if (!pipe) return Error{pipe.error()};
  impl.pipe = std::move(*pipe);
  impl.worker.start("chromium-host");
  impl.worker.post([raw] {
    (void)raw->call("Target.setDiscoverTargets", Json{{"discover", true}});
    auto targets = raw->call("Target.getTargets", Json::object());
    std::string page;
    if (targets) {
      for (const auto& t : targets->value("targetInfos", Json::array())) {
        if (t.value("type", "") == "page") {
          page = t.value("targetId", "");
          break;
        }
      }
    }
    if (page.empty()) {
      log::line("[chromium] the browser shows no page to load the main window into");
      return;
    }
    if (auto st = raw->open_page(page); !st) log::line("[chromium] {}", st.error());
  });
  impl.prober = spawn_named("chromium-probe", [raw] { raw->probe_loop(); });
  log::line("[chromium] started {} (pid {}) for {}", impl.opts.binary, impl.pipe->pid(), impl.origin);
  return host;
}

ChromiumHost::~ChromiumHost() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    impl.closing = true;
  }
  impl.wake.notify_all();
  if (impl.prober.joinable()) impl.prober.join();
  impl.worker.stop();
  if (impl.pipe) impl.pipe->close(std::chrono::milliseconds(2000));
}

void ChromiumHost::mirror(const WindowInfo& info) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->wanted = info;
  }
  Impl* raw = impl_.get();
  impl_->worker.post([raw] { raw->apply_window(); });
}

void ChromiumHost::reload() {
  Impl* raw = impl_.get();
  impl_->worker.post([raw] {
    std::string sid = raw->current_session();
    if (sid.empty()) return;
    if (auto r = raw->call("Page.reload", Json::object(), sid); !r) log::line("[chromium] could not reload the page: {}", r.error());
  });
}

// The pipe closes before the browser's exit is reported, so it alone tells.
bool ChromiumHost::alive() const { return impl_->pipe->is_open(); }

Result<Json> ChromiumHost::evaluate(const std::string& expression) {
  std::string sid = impl_->current_session();
  if (sid.empty()) return err("the page is not open");
  auto r = impl_->call("Runtime.evaluate", Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, sid);
  if (!r) return r;
  if (r->contains("exceptionDetails")) {
    return err((*r)["exceptionDetails"].value("text", "the expression threw"));
  }
  return (*r)["result"].value("value", Json());
}

pid_t ChromiumHost::browser_pid() const { return impl_->pipe->pid(); }

}  // namespace vokra::shell
