// Windows and processes: the foreground, each window's class, title, thread
// and focus, window messages, and process images and tokens.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

namespace {

class SimWindows final : public Windows {
 public:
  explicit SimWindows(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  HWND GetForegroundWindow() override { std::lock_guard l(d_->mu); return d_->foreground; }
  bool SetForegroundWindow(HWND h) override {
    std::lock_guard l(d_->mu);
    if (!d_->apps.count(h)) return false;
    d_->foreground = h;
    return true;
  }
  bool BringWindowToTop(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool ShowWindow(HWND h, int) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  DWORD GetWindowThreadProcessId(HWND h, DWORD* pid) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (pid) *pid = a ? a->pid : 0;
    return a ? a->tid : 0;
  }
  std::optional<std::string> GetWindowTextW(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return std::nullopt;
    return h == a->hwnd ? a->spec.title : std::string();
  }
  std::optional<std::string> GetClassNameW(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return std::nullopt;
    return h == a->hwnd ? a->spec.class_name : a->spec.focus_class;
  }
  bool GetGUIThreadInfo(DWORD tid, GUITHREADINFO* info) override {
    std::lock_guard l(d_->mu);
    for (auto& [h, a] : d_->apps) {
      if (a.tid != tid) continue;
      *info = GUITHREADINFO{};
      info->hwndActive = a.hwnd;
      info->hwndFocus = a.focus;
      if (a.spec.has_caret) {
        info->hwndCaret = a.focus;
        info->rcCaret = RECT{10, 10, 11, 26};
      }
      return true;
    }
    return false;
  }
  bool IsWindowVisible(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool IsWindowEnabled(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool IsChild(HWND parent, HWND child) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(parent);
    return it != d_->apps.end() && it->second.focus == child && child != parent;
  }
  HWND GetParent(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && a->focus == h && h != a->hwnd ? a->hwnd : 0;
  }
  std::int32_t GetWindowLongW(HWND h, int index) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && index == GWL_STYLE ? a->spec.style : 0;
  }
  int GetDlgCtrlID(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && h != a->hwnd ? 15 : 0;
  }
  HWND SetFocus(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return 0;
    HWND prev = a->focus;
    a->focus = h;
    return prev;
  }
  bool AttachThreadInput(DWORD, DWORD, bool) override { return true; }
  bool SendMessageTimeoutW(HWND h, UINT msg, WPARAM wp, LPARAM, const std::u16string* text, UINT,
                           LRESULT* result) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return false;
    LRESULT r = 0;
    switch (msg) {
      case WM_GETTEXTLENGTH: r = static_cast<LRESULT>(a->text.size()); break;
      case EM_GETSEL: r = static_cast<LRESULT>((a->sel_start & 0xFFFF) | ((a->sel_end & 0xFFFF) << 16)); break;
      case WM_PASTE: d_->paste_into(*a); break;
      case EM_REPLACESEL:
        if (text) {
          std::size_t s = std::min(a->sel_start, a->text.size()), e = std::min(a->sel_end, a->text.size());
          a->text.replace(s, e - s, *text);
          a->sel_start = a->sel_end = s + text->size();
        }
        break;
      default: (void)wp; break;
    }
    if (result) *result = r;
    return true;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  DWORD GetCurrentProcessId() override { return d_->own_pid; }
  std::optional<std::string> image_path(DWORD pid) override {
    std::lock_guard l(d_->mu);
    if (pid == d_->own_pid) return std::string("C:\\Program Files\\Vokra\\vokra.exe");
    for (auto& [h, a] : d_->apps)
      if (a.pid == pid) return "C:\\Program Files\\Sim\\" + a.spec.process;
    return std::nullopt;
  }
  std::optional<bool> token_elevation(DWORD pid) override {
    std::lock_guard l(d_->mu);
    if (pid == d_->own_pid) return false;
    for (auto& [h, a] : d_->apps)
      if (a.pid == pid) return a.spec.elevated;
    return std::nullopt;
  }
  std::optional<std::vector<DWORD>> EnumProcesses(std::size_t max) override {
    std::lock_guard l(d_->mu);
    std::vector<DWORD> ids{0, d_->own_pid};
    for (auto& [h, a] : d_->apps) ids.push_back(a.pid);
    if (ids.size() > max) ids.resize(max);
    return ids;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

}  // namespace

std::unique_ptr<Windows> make_windows(std::shared_ptr<SimDesktop::Impl> d) { return std::make_unique<SimWindows>(std::move(d)); }
std::unique_ptr<Processes> make_processes(std::shared_ptr<SimDesktop::Impl> d) {
  return std::make_unique<SimProcesses>(std::move(d));
}

}  // namespace vokra::platform::sim
