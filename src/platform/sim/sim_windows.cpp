// Windows and processes: the foreground, each window's class, title, thread,
// visibility and focus, window messages (a hung window times out), and
// process images and tokens.
#include <algorithm>

#include "platform/sim/sim_state.h"

namespace vokra::platform::sim {

namespace {

// Cuts the text as a Win32 buffer would, keeping one unit for the terminator: "abcdef" with
// max_units 5 gives "abcd". The early return keeps a zero or negative size from wrapping to a huge
// unsigned one.
std::u16string buffer_copy(const std::string& utf8, int max_units) {
  std::u16string s = to_u16(utf8);
  if (max_units <= 0) return {};
  if (s.size() > static_cast<std::size_t>(max_units - 1)) s.resize(static_cast<std::size_t>(max_units - 1));
  return s;
}

// Handles are resolved in two ways. A direct lookup in apps accepts only top-level windows, while
// app_of also accepts the child that has the focus now. Methods that use app_of tell the two apart
// by comparing the handle with the application's hwnd.
class SimWindows final : public Windows {
 public:
  explicit SimWindows(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  HWND GetForegroundWindow() override { std::lock_guard l(d_->mu); return d_->foreground; }
  bool GetWindowRect(HWND h, RECT* rect) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h);
    if (it == d_->apps.end() || rect == nullptr) return false;
    *rect = it->second.spec.rect;
    return true;
  }
  bool SetForegroundWindow(HWND h) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(h);
    if (it == d_->apps.end() || it->second.spec.refuses_foreground) return false;
    // Goes through the shared helper because it also tells the WinEvent hooks; assigning
    // foreground here would leave them unaware.
    d_->set_foreground_locked(h);
    return true;
  }
  // Changes nothing, neither the foreground nor any order; the result only says whether the handle
  // is known.
  bool BringWindowToTop(HWND h) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  bool ShowWindow(HWND h, int) override { std::lock_guard l(d_->mu); return d_->app_of(h) != nullptr; }
  DWORD GetWindowThreadProcessId(HWND h, DWORD* pid) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    // Written on failure too, as 0, so the caller never reads a stale id.
    if (pid) *pid = a ? a->pid : 0;
    return a ? a->tid : 0;
  }
  std::optional<std::u16string> GetWindowTextW(HWND h, int max_units) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return std::nullopt;
    // The focused child has an empty title, which differs from the missing value for an unknown
    // handle.
    return buffer_copy(h == a->hwnd ? a->spec.title : std::string(), max_units);
  }
  std::optional<std::u16string> GetClassNameW(HWND h, int max_units) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return std::nullopt;
    return buffer_copy(h == a->hwnd ? a->spec.class_name : a->spec.focus_class, max_units);
  }
  // On failure info is left untouched. On success it starts from a fresh record, so an application
  // without a caret shows none left over from an earlier call.
  bool GetGUIThreadInfo(DWORD tid, GUITHREADINFO* info) override {
    std::lock_guard l(d_->mu);
    for (auto& [h, a] : d_->apps) {
      if (a.tid != tid) continue;
      *info = GUITHREADINFO{};
      info->hwndActive = a.hwnd;
      info->hwndFocus = a.focus;
      if (a.spec.has_caret) {
        info->hwndCaret = a.focus;
        info->rcCaret = a.spec.caret;
      }
      return true;
    }
    return false;
  }
  bool IsWindowVisible(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && (h == a->hwnd || a->spec.focus_visible);
  }
  bool IsWindowEnabled(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && (h == a->hwnd || a->spec.focus_enabled);
  }
  bool IsChild(HWND parent, HWND child) override {
    std::lock_guard l(d_->mu);
    auto it = d_->apps.find(parent);
    // A window that holds the focus itself has focus equal to its own handle, hence the last test:
    // it is not its own child.
    return it != d_->apps.end() && it->second.focus == child && child != parent;
  }
  HWND GetParent(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    return a && a->focus == h && h != a->hwnd ? a->hwnd : 0;
  }
  // Only GWL_STYLE is answered, and the focused child shares its window's style.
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
  // Accepts only the window or its current focus, as app_of knows no other handles. Focusing the
  // window forgets the child: with window 0x10010 and focus 0x10011, SetFocus(0x10010) returns
  // 0x10011, which is unknown from then on.
  HWND SetFocus(HWND h) override {
    std::lock_guard l(d_->mu);
    auto* a = d_->app_of(h);
    if (!a) return 0;
    HWND prev = a->focus;
    a->focus = h;
    return prev;
  }
  // Nothing is really joined; the result only says whether the target thread exists and its window
  // is not hung.
  bool AttachThreadInput(DWORD, DWORD to, bool) override {
    std::lock_guard l(d_->mu);
    for (auto& [h, a] : d_->apps)
      if (a.tid == to) return !a.spec.hung;
    return false;
  }
  HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, WINEVENTPROC proc) override {
    if (proc == nullptr || eventMin > eventMax) {
      set_last_error(87);  // ERROR_INVALID_PARAMETER
      return 0;
    }
    std::lock_guard l(d_->mu);
    // Events wait in the queue of the thread that installs the hook, so that queue has to exist
    // before the hook is listed.
    d_->open_queue_of_this_thread();
    // Incremented before use, so the first id is 1 and 0 keeps meaning failure.
    HWINEVENTHOOK id = ++next_win_event_hook_;
    d_->win_event_hooks.push_back({id, eventMin, eventMax, proc, this_thread_id()});
    return id;
  }

  bool SendMessageTimeoutW(HWND h, UINT msg, WPARAM wp, LPARAM lp, const std::u16string* text, UINT timeout_ms,
                           LRESULT* result) override {
    {
      // The inner block limits the lock: a hung window falls out of it and the wait below runs
      // without mu, leaving the desktop usable for other threads.
      std::unique_lock l(d_->mu);
      auto* a = d_->app_of(h);
      if (!a) {
        set_last_error(1400);  // ERROR_INVALID_WINDOW_HANDLE
        return false;
      }
      if (!a->spec.hung) {
        bool delivered = d_->window_message(*a, h, msg, wp, lp, text, result);
        // The sink for own pastes is outside code and must not run under mu, so pastes collected
        // by window_message are handed over only after unlocking.
        l.unlock();
        d_->hand_over_own_pastes();
        return delivered;
      }
    }
    // A queue that does not move: the call waits its whole time-out.
    d_->clock->sleep_for(std::chrono::milliseconds(timeout_ms));
    set_last_error(1460);  // ERROR_TIMEOUT
    return false;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
  HWINEVENTHOOK next_win_event_hook_ = 0;  // under d_->mu
};

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  DWORD GetCurrentProcessId() override { return d_->own_pid; }
  std::optional<std::string> image_path(DWORD pid) override {
    std::lock_guard l(d_->mu);
    if (pid == d_->own_pid) return std::string("C:\\Program Files\\Vokra\\vokra.exe");
    for (auto& [h, a] : d_->apps) {
      if (a.pid != pid) continue;
      // The count rises only for opens_once processes, because && stops early for the others. The
      // first call sees 0 and succeeds; each later one fails.
      if (a.spec.opens_once && a.opens++ > 0) return std::nullopt;
      // Joined without a separator, so image_dir has to end with one.
      return a.spec.image_dir + a.spec.process;
    }
    for (auto& [other, name] : d_->other_processes)
      if (other == pid) return "C:\\Windows\\" + name;
    return std::nullopt;
  }
  // An opens_once process never shows its token, even before image_path has opened it. Processes
  // listed only in other_processes have no answer either.
  std::optional<bool> token_elevation(DWORD pid) override {
    std::lock_guard l(d_->mu);
    if (pid == d_->own_pid) return d_->own_elevated;
    for (auto& [h, a] : d_->apps)
      if (a.pid == pid) return a.spec.opens_once ? std::nullopt : std::optional<bool>(a.spec.elevated);
    return std::nullopt;
  }
  // An application that shares the program's own pid is skipped, as that pid is already listed. A
  // longer list is cut at max without notice: a max of 2 leaves just 0 and the own pid.
  std::optional<std::vector<DWORD>> EnumProcesses(std::size_t max) override {
    std::lock_guard l(d_->mu);
    std::vector<DWORD> ids{0, d_->own_pid};
    for (auto& [h, a] : d_->apps)
      if (a.pid != d_->own_pid) ids.push_back(a.pid);
    for (auto& [pid, name] : d_->other_processes) ids.push_back(pid);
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
