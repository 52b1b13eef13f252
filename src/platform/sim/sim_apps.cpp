// Simulated applications: what a window does with the keys and pastes it
// receives, and how tests set one up and read it back.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

void SimDesktop::Impl::app_receives(DWORD vk, bool is_down, bool injected, DWORD flags) {
  App* app = app_of(foreground);
  if (!app) return;
  app->keys.push_back({vk, is_down, injected, flags});
  bool ctrl = down[VK_LCONTROL] || down[VK_RCONTROL];
  if (is_down && vk == 'V' && ctrl) paste_into(*app);
}

void SimDesktop::Impl::paste_into(App& app) {
  for (auto& [fmt, bytes] : clip) {
    if (fmt != CF_UNICODETEXT) continue;
    std::u16string t = bytes_u16(bytes);
    std::size_t a = std::min(app.sel_start, app.text.size()), b = std::min(app.sel_end, app.text.size());
    if (a > b) std::swap(a, b);
    app.text.replace(a, b - a, t);
    app.sel_start = app.sel_end = a + t.size();
    return;
  }
}

HWND SimDesktop::add_app(const AppSpec& spec) {
  std::lock_guard lock(impl_->mu);
  Impl::App app;
  app.hwnd = impl_->next_hwnd;
  impl_->next_hwnd += 0x10;
  app.focus = spec.focus_class.empty() ? app.hwnd : app.hwnd + 2;
  app.pid = impl_->next_pid;
  impl_->next_pid += 4;
  app.tid = new_thread_id();
  app.spec = spec;
  HWND h = app.hwnd;
  impl_->apps.emplace(h, std::move(app));
  return h;
}

HWND SimDesktop::find_app(const std::string& process) {
  std::lock_guard lock(impl_->mu);
  for (auto& [h, a] : impl_->apps)
    if (a.spec.process == process) return h;
  return 0;
}

void SimDesktop::set_foreground(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  impl_->foreground = hwnd;
}

std::string SimDesktop::app_text(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? to_u8(a->text) : std::string();
}

void SimDesktop::set_app_text(HWND hwnd, const std::string& utf8) {
  std::lock_guard lock(impl_->mu);
  if (auto* a = impl_->app_of(hwnd)) {
    a->text = to_u16(utf8);
    a->sel_start = a->sel_end = a->text.size();
  }
}

std::vector<KeyRecord> SimDesktop::app_keys(HWND hwnd) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->app_of(hwnd);
  return a ? a->keys : std::vector<KeyRecord>{};
}

}  // namespace vokra::platform::sim
