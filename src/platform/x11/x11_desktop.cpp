// The X11 desktop: connections, thread message queues, hooks, key state and
// XTest input.
#include "platform/x11/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

// Starts at 1 because SetWindowsHookExW returns 0 for failure, so a real hook id must not be 0.
std::atomic<std::uint64_t> g_next_hook{1};

// Xlib calls this when a connection breaks; returning (instead of exiting,
// Xlib's default) keeps the program running on what remains.
void on_io_exit(Display*, void* user) { static_cast<Shared*>(user)->lost("I/O error"); }
// Xlib runs this process-wide handler before the display's own exit handler, and that one,
// on_io_exit, decides that the program goes on.
int quiet_io_error(Display*) { return 0; }
// A request about a window that has just gone fails with BadWindow; Xlib's
// default handler would end the program for it.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Also runs on a half-built Shared when make_x11_desktop gives up early, so the pipe ends, the
// thread and both connections are each checked before use.
Shared::~Shared() {
  {
    // on_event_thread tests stopping under the same mutex before it queues a task, so no task is
    // added once this block is done.
    std::lock_guard lock(mu);
    stopping = true;
  }
  if (wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  }
  // The event thread works on this object through a raw pointer and reads from ev, so it must have
  // ended before the connections and the pipe are closed.
  if (events.joinable()) events.join();
  // Closing a broken connection waits forever inside Xlib; the process
  // keeps the little it holds instead.
  if (!dead.load()) {
    if (ev != nullptr) XCloseDisplay(ev);
    if (req != nullptr) XCloseDisplay(req);
  }
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
}

// A thread that ends takes its queue and its hooks with it.
void Shared::open_queue_of_this_thread() {
  // Callers hold mu. The exit callback is registered only when open returns true, and it holds a
  // weak pointer, so a thread that outlives the desktop neither keeps it alive nor touches freed
  // state.
  const DWORD tid = this_thread_id();
  if (!queues.open(tid)) return;
  at_thread_exit([desktop = weak_from_this(), tid] {
    if (auto d = desktop.lock()) d->thread_ended(tid);
  });
}

// Locks mu itself, unlike open_queue_of_this_thread, so it must not be called with mu held.
void Shared::thread_ended(DWORD tid) {
  std::lock_guard lock(mu);
  queues.close(tid);
  std::erase_if(hooks, [&](const Hook& h) { return h.tid == tid; });
  std::erase_if(win_event_hooks, [&](const WinEventHook& h) { return h.tid == tid; });
  cv.notify_all();
}

// Returns how many inputs were handed to XTest. req_mu is held throughout, so the inputs of two
// callers do not mix; mu is taken inside it just for the pending sets, and code that holds mu must
// not call in here.
UINT Shared::send_input(std::span<const INPUT> inputs) {
  std::lock_guard req_lock(req_mu);
  if (dead.load()) {
    set_last_error(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The event thread learns of a new layout only when its notice arrives: a
  // key sent by its map just after a layout change would be another key
  // (Ctrl+V typed as Ctrl+K on Dvorak). So keys go by the map the server
  // holds now, and count as sent only if it still holds that map after.
  const bool has_keys = std::ranges::any_of(inputs, [](const INPUT& in) { return in.type == INPUT_KEYBOARD; });
  Keymap sent_by;
  if (has_keys && !sent_by.load(req)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return 0;
  }
  UINT n = 0;
  for (const auto& in : inputs) {
    if (in.type == INPUT_KEYBOARD) {
      DWORD vk = in.ki.wVk;
      const KeyCode code = static_cast<KeyCode>(sent_by.keycode_of(keysym_of_vk(vk)));
      // A key missing from the map ends the batch, since sending the rest would type a broken
      // sequence. With three inputs and the second unmapped, the first is still sent and the
      // result is 1.
      if (code == 0) break;
      const bool is_down = !(in.ki.dwFlags & KEYEVENTF_KEYUP);
      // The note must be in place before the request goes out: deliver_key, on the event thread,
      // looks for the same code and direction to mark the event as injected, and without it our
      // own key would pass for the user's.
      if (in.ki.dwExtraInfo == kOwnInputTag) {
        std::lock_guard lock(mu);
        own_pending_keys.insert({code, is_down});
      }
      XTestFakeKeyEvent(req, code, is_down, CurrentTime);
    } else {
      const DWORD f = in.mi.dwFlags;
      // X button numbers: 2 is the middle button, 8 and 9 are the two side buttons. A middle flag
      // wins over mouseData; MOUSEEVENTF_XDOWN with XBUTTON2 gives a press of button 9.
      const unsigned button = (f & (MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_MIDDLEUP)) ? 2u
                              : in.mi.mouseData == XBUTTON2                         ? 9u
                                                                                     : 8u;
      const bool is_down = (f & (MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_XDOWN)) != 0;
      if (in.mi.dwExtraInfo == kOwnInputTag) {
        std::lock_guard lock(mu);
        own_pending_buttons.insert({button, is_down});
      }
      XTestFakeButtonEvent(req, button, is_down, CurrentTime);
    }
    ++n;
  }
  // XTest requests wait in Xlib's buffer until flushed. The server handles one connection's
  // requests in order, so the map loaded below is read after the keys were processed.
  XFlush(req);
  if (has_keys) {
    Keymap after;
    if (!after.load(req) || after != sent_by) {
      log::line("[x11] the keyboard layout changed while keys were sent; they may have typed other keys");
      set_last_error(ERROR_INVALID_DATA);
      // Here 0 does not mean that nothing was typed: the keys have gone out, perhaps as other
      // characters, so a caller that simply retries may type twice.
      return 0;
    }
  }
  set_last_error(n == inputs.size() ? 0 : ERROR_ACCESS_DENIED);
  return n;
}

namespace {

class X11Input final : public Input {
 public:
  explicit X11Input(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  // The hook belongs to the calling thread. run_hooks queues the procedure there and waits up to
  // 300 ms, so that thread has to keep calling GetMessageW or each matching event is held up that
  // long.
  HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc) override {
    if (idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) return fail(ERROR_HOOK_NEEDS_HMOD);
    if (s_->dead.load()) return fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(s_->mu);
    s_->open_queue_of_this_thread();
    HHOOK id = g_next_hook.fetch_add(1);
    // Added at the end; run_hooks walks the list backwards, so the newest hook is queued first.
    s_->hooks.push_back({id, idHook, proc, this_thread_id()});
    return id;
  }

  bool UnhookWindowsHookEx(HHOOK hook) override {
    std::lock_guard lock(s_->mu);
    // Removes the entry whichever thread installed it. A call already queued carries its own copy
    // of the procedure and is not withdrawn.
    auto n = std::erase_if(s_->hooks, [&](const auto& h) { return h.id == hook; });
    if (n == 0) set_last_error(1404);  // ERROR_INVALID_HOOK_HANDLE
    return n > 0;
  }

  // No chain to pass on: run_hooks queues every hook of the kind itself and ignores what the
  // procedures answer.
  LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) override { return 0; }

  int GetMessageW(MSG* msg) override {
    std::unique_lock lock(s_->mu);
    s_->open_queue_of_this_thread();
    // Hook procedures run inside this wait, on the caller's thread. The wrapper from run_hooks
    // locks mu after the procedure returns, so queued calls have to be made with mu released.
    return s_->queues.next(lock, s_->cv, this_thread_id(), msg, [](const std::function<void()>& call) { call(); });
  }

  bool TranslateMessage(const MSG&) override { return false; }
  LRESULT DispatchMessageW(const MSG&) override { return 0; }

  bool PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard lock(s_->mu);
    if (!s_->queues.post(thread_id, msg, wParam, lParam)) return false;
    // Threads share one condition variable, so waking a single waiter could pick the wrong thread
    // and leave the addressee asleep.
    s_->cv.notify_all();
    return true;
  }

  DWORD GetCurrentThreadId() override { return this_thread_id(); }
  DWORD GetLastError() override { return last_error(); }

  std::int16_t GetAsyncKeyState(int vk) override {
    std::lock_guard lock(s_->mu);
    return async_key_state(s_->down, vk);
  }

  // The tick is set at start-up and renewed by raw key, button and motion events, our own XTest
  // input included.
  bool GetLastInputInfo(DWORD* tick) override {
    std::lock_guard lock(s_->mu);
    *tick = s_->last_input_tick;
    return true;
  }

  UINT SendInput(std::span<const INPUT> inputs) override { return s_->send_input(inputs); }

  void swallow_combinations(const std::vector<std::vector<std::uint32_t>>& combos) override {
    // The caller waits, so the state outlives the task.
    if (!s_->on_event_thread([raw = s_.get(), combos] { raw->apply_grabs(combos); }))
      log::line("[x11] the bound keys could not be grabbed: the X display is gone");
  }

  void swallow_armed(ArmedSlot slot, const std::vector<std::uint32_t>& combo, HWND window,
                     std::int64_t until_unix_ms) override {
    const auto index = static_cast<std::size_t>(slot);
    // combo may be captured by reference because on_event_thread drops a task it has stopped
    // waiting for and waits out one that is running. An empty combo means disarm, and a failure to
    // disarm is not logged.
    if (!s_->on_event_thread([raw = s_.get(), index, &combo, window, until_unix_ms] {
          raw->apply_armed(index, combo, static_cast<Window>(window), until_unix_ms);
        }) && !combo.empty())
      log::line("[x11] an armed key could not be grabbed: the X display is gone");
  }

 private:
  HHOOK fail(DWORD err) {
    set_last_error(err);
    return 0;
  }
  std::shared_ptr<Shared> s_;
};

class X11Desktop final : public Desktop {
 public:
  // The uia callbacks hold raw pointers to windows_ and the shared state, so windows_ must be
  // built before uia_. Members are initialised in the order they are declared below, not in the
  // order of this list.
  explicit X11Desktop(std::shared_ptr<Shared> s)
      : s_(s), input_(make_input(s)), windows_(make_windows(s)), processes_(make_processes()),
        clipboard_(make_clipboard(s)), hotkeys_(make_hotkeys(s)),
        uia_(make_uia(
            s->display_name,
            [w = windows_.get()] {
              FrontWindow front;
              const HWND fg = w->GetForegroundWindow();
              w->GetWindowThreadProcessId(fg, &front.pid);
              if (RECT r; w->GetWindowRect(fg, &r)) front.rect = r;
              return front;
            },
            [raw = s.get()] { return raw->focus_held_by_grab(); })) {}
  Clock& clock() override { return *s_->clock; }
  Input& input() override { return *input_; }
  Windows& windows() override { return *windows_; }
  Processes& processes() override { return *processes_; }
  Clipboard& clipboard() override { return *clipboard_; }
  UiAutomation& uia() override { return *uia_; }
  Hotkeys& hotkeys() override { return *hotkeys_; }

 private:
  // Destruction runs in reverse order: uia_ goes first, while the objects its callbacks point to
  // still exist. Keep it declared last.
  std::shared_ptr<Shared> s_;
  std::unique_ptr<Input> input_;
  std::unique_ptr<Windows> windows_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::unique_ptr<UiAutomation> uia_;
};

// Raw events name their source device, and deliver_key and deliver_button look for our pending
// input when that id is in this set. It is filled before the event thread starts, so no lock is
// taken.
void find_xtest_devices(Shared& s) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(s.ev, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const std::string name = devices[i].name ? devices[i].name : "";
    if ((devices[i].use == XISlaveKeyboard || devices[i].use == XISlavePointer) && name.find("XTEST") != std::string::npos)
      s.xtest_devices.insert(devices[i].deviceid);
  }
  XIFreeDeviceInfo(devices);
}

}  // namespace

std::unique_ptr<Input> make_input(std::shared_ptr<Shared> s) { return std::make_unique<X11Input>(std::move(s)); }

// Each early return drops the last reference to Shared, whose destructor closes whatever was
// opened so far.
std::shared_ptr<Desktop> make_x11_desktop(const std::string& display, std::string* error) {
  auto fail = [&](std::string why) -> std::shared_ptr<Desktop> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  static std::once_flag threads_once;
  // XInitThreads has to precede other Xlib calls, as both connections are used across threads. The
  // error handlers are process-wide, so a second desktop need not set them again.
  std::call_once(threads_once, [] {
    XInitThreads();
    XSetIOErrorHandler(quiet_io_error);
    XSetErrorHandler(ignore_x_error);
  });
  auto s = std::make_shared<Shared>();
  s->clock = system_clock();
  const char* env_display = std::getenv("DISPLAY");
  // An explicit name wins: ":1" is used even when DISPLAY is ":0".
  s->display_name = !display.empty() ? display : env_display ? env_display : "";
  if (s->display_name.empty()) return fail("no X display (DISPLAY is not set)");
  s->req = XOpenDisplay(s->display_name.c_str());
  // ev stays null when req failed, so the one check below covers both connections.
  s->ev = s->req ? XOpenDisplay(s->display_name.c_str()) : nullptr;
  if (s->ev == nullptr) return fail(fmt::format("cannot open the X display {}", s->display_name));
  XSetIOErrorExitHandler(s->req, on_io_exit, s.get());
  XSetIOErrorExitHandler(s->ev, on_io_exit, s.get());

  int event_base = 0, error_base = 0, major = 2, minor = 2;
  if (!XQueryExtension(s->ev, "XInputExtension", &s->xi_opcode, &event_base, &error_base) ||
      XIQueryVersion(s->ev, &major, &minor) != Success)
    return fail(fmt::format("the X display {} has no XInput 2.2", s->display_name));
  int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
  if (!XTestQueryExtension(s->req, &xtest_event, &xtest_error, &xtest_major, &xtest_minor))
    return fail(fmt::format("the X display {} has no XTest extension", s->display_name));
  find_xtest_devices(*s);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  // The X server accepts raw event selection on root windows only.
  const Window root = DefaultRootWindow(s->ev);
  XISelectEvents(s->ev, root, &mask, 1);
  s->net_active_window = XInternAtom(s->ev, "_NET_ACTIVE_WINDOW", False);
  XSelectInput(s->ev, root, PropertyChangeMask);
  // Held keys repeat as presses alone, not as release-press pairs.
  XkbSetDetectableAutoRepeat(s->ev, True, nullptr);
  int xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(s->ev, &xkb_opcode, &s->xkb_event, &xkb_error, &xkb_major, &xkb_minor))
    XkbSelectEvents(s->ev, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  else
    s->xkb_event = -1;
  if (!s->keymap.load(s->ev)) return fail(fmt::format("the X display {} gave no keyboard map", s->display_name));
  init_clipboard(*s);
  // Makes the server process the selections above before the thread starts; False keeps events
  // that have already arrived queued for event_loop.
  XSync(s->ev, False);
  s->last_input_tick = s->clock->tick_count();

  // The write end stays non-blocking, so a waker cannot hang on a full pipe; the bytes already in
  // it wake the thread anyway.
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create the X event thread's pipe");
  // The pipe is read blocking once the display is gone.
  ::fcntl(s->wake[0], F_SETFL, 0);
  // Started last, because the fields set above, keymap among them, were written without locks. A
  // shared pointer captured here would keep Shared alive, and the destructor that stops the thread
  // would not run.
  s->events = std::thread([raw = s.get()] { raw->event_loop(); });
  log::line("[x11] desktop on X display {}: XInput {}.{}, XTest {}.{}", s->display_name, major, minor, xtest_major,
            xtest_minor);
  return std::make_shared<X11Desktop>(std::move(s));
}

}  // namespace vokra::platform::x11
