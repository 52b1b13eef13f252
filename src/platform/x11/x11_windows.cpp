// Top-level windows as the window manager publishes them (EWMH), and
// processes from /proc.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/utf16.h"
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

// Ids start at 1 because SetWinEventHook returns 0 for failure.
std::atomic<std::uint64_t> g_next_win_event_hook{1};
constexpr WPARAM kConsolePasteCommand = 0xFFF1;

// A window that went away between two calls is an ordinary answer here:
// every read checks existence first, and the X errors of the race are
// ignored by the process-wide handler.
class X11Windows final : public Windows {
 public:
  explicit X11Windows(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  HWND GetForegroundWindow() override {
    // req_mu serialises use of the request connection s_->req. The public methods take it and the
    // helpers ending in _locked expect it to be held, so a public method must not be called from
    // inside a locked section.
    std::lock_guard lock(s_->req_mu);
    return active_locked();
  }

  bool SetForegroundWindow(HWND hwnd) override {
    std::lock_guard lock(s_->req_mu);
    if (!exists_locked(hwnd)) return false;
    // Activation is a request to the window manager, not a direct focus change. The message goes
    // to the root window with the substructure masks because that is where a window manager
    // listens. True therefore means the request was sent; the window may come forward later or not
    // at all.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(hwnd);
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager's request: window managers honour it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(s_->req, DefaultRootWindow(s_->req), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(s_->req);
    return true;
  }

  bool BringWindowToTop(HWND hwnd) override {
    std::lock_guard lock(s_->req_mu);
    if (!exists_locked(hwnd)) return false;
    // Raising changes only the stacking order; the keyboard focus stays where it was.
    XRaiseWindow(s_->req, static_cast<Window>(hwnd));
    XFlush(s_->req);
    return true;
  }

  bool ShowWindow(HWND hwnd, int cmd) override {
    std::lock_guard lock(s_->req_mu);
    XWindowAttributes a{};
    if (!attributes_locked(hwnd, &a)) return false;
    // The result is the visibility before the command, so the attributes must be read before
    // anything is mapped or unmapped. IsViewable also requires every ancestor to be mapped, so a
    // mapped window inside an unmapped frame counts as hidden.
    const bool was_visible = a.map_state == IsViewable;
    const Window w = static_cast<Window>(hwnd);
    if (cmd == 0) XUnmapWindow(s_->req, w);                                  // SW_HIDE
    else if (cmd == 2 || cmd == 6) XIconifyWindow(s_->req, w, DefaultScreen(s_->req));  // minimise
    else XMapRaised(s_->req, w);
    XFlush(s_->req);
    return was_visible;
  }

  DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) override {
    std::lock_guard lock(s_->req_mu);
    if (pid) *pid = 0;
    if (!exists_locked(hwnd)) return 0;
    // _NET_WM_PID is set by the client itself and may be absent. In that case *pid stays 0 but the
    // return value is 1, because a return of 0 is kept for a window that does not exist.
    // GetGUIThreadInfo derives its thread id by the same rule, and the two must stay in step for
    // callers to match them.
    auto p = cardinal_locked(hwnd, "_NET_WM_PID");
    if (pid && p) *pid = static_cast<DWORD>(*p);
    // X has no threads of windows; the process stands for its thread.
    return p && *p != 0 ? static_cast<DWORD>(*p) : 1;
  }

  std::optional<std::u16string> GetWindowTextW(HWND hwnd, int max_units) override {
    std::lock_guard lock(s_->req_mu);
    if (!exists_locked(hwnd)) return std::nullopt;
    // The EWMH title is preferred and WM_NAME is read only when that yields nothing. A live window
    // without a title gives an empty string, while a missing window gives no value.
    auto title = property_locked(hwnd, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (!title) title = property_locked(hwnd, XA_WM_NAME, AnyPropertyType);
    return truncated(utf8_to_utf16(title.value_or("")), max_units);
  }

  std::optional<std::u16string> GetClassNameW(HWND hwnd, int max_units) override {
    std::lock_guard lock(s_->req_mu);
    if (!exists_locked(hwnd)) return std::nullopt;
    auto both = property_locked(hwnd, XA_WM_CLASS, XA_STRING);
    if (!both) return truncated(u"", max_units);
    // "instance\0Class\0": the class names the application.
    const auto cut = both->find('\0');
    // For "xterm\0XTerm\0" the first null is at 5, the rest is "XTerm\0", and the next line drops
    // the closing null to leave "XTerm". A value without any null is used whole.
    std::string cls = cut == std::string::npos ? *both : both->substr(cut + 1);
    if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
    return truncated(utf8_to_utf16(cls), max_units);
  }

  bool GetGUIThreadInfo(DWORD thread_id, GUITHREADINFO* info) override {
    std::lock_guard lock(s_->req_mu);
    const HWND active = active_locked();
    *info = GUITHREADINFO{};
    // Thread id 0 asks about whichever thread is in the foreground, so it succeeds with an empty
    // record when no window is active. A specific thread id fails in that case.
    if (active == 0) return thread_id == 0;
    auto p = cardinal_locked(active, "_NET_WM_PID");
    const DWORD tid = p && *p != 0 ? static_cast<DWORD>(*p) : 1;
    // A thread that does not own the active window is still a successful query; its record simply
    // stays zeroed.
    if (thread_id != 0 && thread_id != tid) return true;
    info->hwndActive = active;
    info->hwndFocus = active;
    return true;
  }

  bool IsWindowVisible(HWND hwnd) override {
    std::lock_guard lock(s_->req_mu);
    XWindowAttributes a{};
    return attributes_locked(hwnd, &a) && a.map_state == IsViewable;
  }

  bool IsWindowEnabled(HWND hwnd) override {
    std::lock_guard lock(s_->req_mu);
    // X windows carry no enabled flag, so existing is enough to count as enabled.
    return exists_locked(hwnd);
  }

  bool IsChild(HWND parent, HWND child) override {
    std::lock_guard lock(s_->req_mu);
    if (!exists_locked(child)) return false;
    Window w = static_cast<Window>(child);
    // Climbs from the child towards the root and compares each ancestor with the parent. The
    // comparison starts one level up, so a window is not its own child, and reaching the root ends
    // the search before the root itself could match. The limit of 64 levels bounds the number of
    // server round trips.
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0, up = 0;
      Window* kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(s_->req, w, &root, &up, &kids, &n)) return false;
      if (kids) XFree(kids);
      if (up == 0 || up == root) return false;
      if (static_cast<HWND>(up) == parent) return true;
      w = up;
    }
    return false;
  }

  HWND GetParent(HWND) override { return 0; }  // top-level windows have no owner we can read
  std::int32_t GetWindowLongW(HWND, int) override { return 0; }
  int GetDlgCtrlID(HWND) override { return 0; }

  HWND SetFocus(HWND hwnd) override {
    // No lock is held here, since both calls take req_mu themselves. The previous window must be
    // read before the request that may replace it.
    const HWND before = GetForegroundWindow();
    SetForegroundWindow(hwnd);
    return before;
  }

  bool AttachThreadInput(DWORD, DWORD, bool) override { return true; }

  bool SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM, const std::u16string*, UINT,
                           LRESULT* result) override {
    // X windows take no window messages. WM_NULL only asks whether the
    // window is there to answer, which a live window is; the console's
    // paste command reaches a terminal as its paste key.
    if (result) *result = 0;
    // This branch comes before the lock because paste_into_terminal calls public methods that take
    // req_mu.
    if (msg == WM_COMMAND && wParam == kConsolePasteCommand) return paste_into_terminal(hwnd);
    if (msg != WM_NULL) return false;
    std::lock_guard lock(s_->req_mu);
    return exists_locked(hwnd);
  }

  HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, WINEVENTPROC proc) override {
    if (s_->dead.load()) return 0;
    // The hook list is guarded by mu, not by req_mu. The hook records the calling thread's id, and
    // that thread's queue is opened before the hook is added to the list.
    std::lock_guard lock(s_->mu);
    s_->open_queue_of_this_thread();
    HWINEVENTHOOK id = g_next_win_event_hook.fetch_add(1);
    s_->win_event_hooks.push_back({id, eventMin, eventMax, proc, this_thread_id()});
    return id;
  }

  bool GetWindowRect(HWND hwnd, RECT* rect) override {
    std::lock_guard lock(s_->req_mu);
    XWindowAttributes a{};
    if (!attributes_locked(hwnd, &a)) return false;
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which is often a window manager's
    // frame, so the window's own origin is translated to root coordinates instead. Right and
    // bottom are exclusive: an 800x600 window at 100,50 gives 100,50,900,650.
    XTranslateCoordinates(s_->req, static_cast<Window>(hwnd), a.root, 0, 0, &x, &y, &child);
    *rect = RECT{x, y, x + a.width, y + a.height};
    return true;
  }

 private:
  // With False the atom is created if the name is new to the server, so a property nobody uses
  // reads as absent instead of failing on a missing atom.
  Atom atom(const char* name) { return XInternAtom(s_->req, name, False); }

  // Keys reach the window with the focus, so the terminal must be in front.
  bool paste_into_terminal(HWND hwnd) {
    // Must be called without req_mu held. The foreground check comes last, right before the key is
    // sent, to keep short the time in which another window could take the focus.
    const auto cls = GetClassNameW(hwnd, 256);
    const auto key = cls ? terminal_paste_key(utf16_to_utf8(*cls)) : std::nullopt;
    if (!key || GetForegroundWindow() != hwnd) return false;
    return s_->terminal_paste(*key);
  }

  bool attributes_locked(HWND hwnd, XWindowAttributes* a) {
    if (hwnd <= 0 || s_->dead.load()) return false;
    return exists_locked(hwnd) && XGetWindowAttributes(s_->req, static_cast<Window>(hwnd), a) != 0;
  }

  // A window exists when the server can name its tree; asked without
  // raising an X error for a stale id.
  bool exists_locked(HWND hwnd) {
    // Zero and negative handles are turned away before the cast to the unsigned X id.
    if (hwnd <= 0 || s_->dead.load()) return false;
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    const bool ok = XQueryTree(s_->req, static_cast<Window>(hwnd), &root, &parent, &kids, &n) != 0;
    // The server's list of children is allocated by Xlib even though only the status matters here,
    // so it has to be freed.
    if (kids) XFree(kids);
    return ok;
  }

  HWND active_locked() {
    if (s_->dead.load()) return 0;
    // The window manager keeps the active window in a property on the root, with type WINDOW
    // instead of CARDINAL. Absence and a stored None both end up as 0.
    auto v = cardinal_locked(static_cast<HWND>(DefaultRootWindow(s_->req)), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v ? static_cast<HWND>(*v) : 0;
  }

  std::optional<unsigned long> cardinal_locked(HWND hwnd, const char* name, Atom type = XA_CARDINAL) {
    Atom actual;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(s_->req, static_cast<Window>(hwnd), atom(name), 0, 1, False, type, &actual, &format, &count,
                           &after, &data) == Success && data != nullptr) {
      // Xlib delivers 32-bit items as an array of unsigned long, which is 8 bytes each on 64-bit
      // Linux, so the cast must not be to a 32-bit type. A property of another type comes back
      // with count 0 and yields no value.
      if (count == 1 && format == 32) out = reinterpret_cast<unsigned long*>(data)[0];
      XFree(data);
    }
    return out;
  }

  std::optional<std::string> property_locked(HWND hwnd, Atom name, Atom type) {
    Atom actual;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    // The length is counted in 32-bit units, so 4096 reads at most 16384 bytes; anything longer is
    // cut there.
    if (XGetWindowProperty(s_->req, static_cast<Window>(hwnd), name, 0, 4096, False, type, &actual, &format, &count,
                           &after, &data) == Success && data != nullptr) {
      // The string is built from the count, which keeps embedded nulls; GetClassNameW depends on
      // them to split its two names.
      if (format == 8 && actual != None) out.emplace(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  }

  static std::u16string truncated(std::u16string s, int max_units) {
    if (max_units <= 0) return {};
    // max_units includes room for a terminating null, as in the Win32 calls: with 5, "Firefox"
    // becomes "Fire". With 1 the result is empty.
    if (s.size() > static_cast<std::size_t>(max_units - 1)) s.resize(static_cast<std::size_t>(max_units - 1));
    return s;
  }

  std::shared_ptr<Shared> s_;
};

// Answers from /proc on every call and keeps no state. A process may exit between calls, so a
// failed read is reported as no value and not as an error.
class ProcProcesses final : public Processes {
 public:
  DWORD GetCurrentProcessId() override { return static_cast<DWORD>(::getpid()); }

  std::optional<std::string> image_path(DWORD pid) override {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    // A program replaced on disk while it runs (an upgrade) reads as
    // "<path> (deleted)"; its name is still that of the file it ran from.
    std::string path = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is removed only if no file exists under the full name, so a program really called
    // "tool (deleted)" keeps its name.
    if (path.ends_with(kDeleted) && !std::filesystem::exists(p, ec)) path.resize(path.size() - kDeleted.size());
    return path;
  }

  // Elevated: the process runs with the effective user id of root.
  std::optional<bool> token_elevation(DWORD pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("Uid:")) continue;
      unsigned real = 0, effective = 0;
      // The line lists real, effective, saved and filesystem ids separated by tabs, which the
      // spaces in the format also match. "Uid: 1000 0 0 0" is elevated, as for a set-uid root
      // program.
      if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) != 2) return std::nullopt;
      return effective == 0;
    }
    return std::nullopt;
  }

  std::optional<std::vector<DWORD>> EnumProcesses(std::size_t max) override {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::vector<DWORD> out;
    while (dirent* e = ::readdir(dir)) {
      if (out.size() >= max) break;
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // Only names that are digits to the end are processes: "1234" is taken, while "self" and
      // "meminfo" are skipped.
      if (end != e->d_name && *end == '\0') out.push_back(static_cast<DWORD>(pid));
    }
    ::closedir(dir);
    return out;
  }
};

}  // namespace

std::unique_ptr<Windows> make_windows(std::shared_ptr<Shared> s) { return std::make_unique<X11Windows>(std::move(s)); }
std::unique_ptr<Processes> make_processes() { return std::make_unique<ProcProcesses>(); }

}  // namespace vokra::platform::x11
