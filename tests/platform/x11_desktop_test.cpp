// The X11 desktop against a real X server: Xvfb with openbox, started here
// on a display number Xvfb picks itself, driven by a second client the way
// other programs would (XTest presses, a window of its own, a key grab).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "context/snapshot.h"
#include "insertion/injector.h"
#include "platform/utf16.h"
#include "platform/x11/x11_desktop.h"

// Last: Xlib defines names (Status) that the program's headers use.
#include "x_server.h"

namespace vokra {
namespace {

using namespace std::chrono_literals;
using namespace vokra::win;

// What the hook procedures of the test's hook thread were called with.
struct Seen {
  DWORD vk;
  WPARAM message;
  DWORD flags;
  DWORD scan;
  std::uintptr_t extra;
  bool down_during_call;
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;
platform::Desktop* g_desktop = nullptr;

LRESULT record_key(int, WPARAM w, LPARAM l) {
  const auto& kb = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
  const bool down = (g_desktop->input().GetAsyncKeyState(static_cast<int>(kb.vkCode)) & 0x8000) != 0;
  std::lock_guard lock(g_seen_mu);
  g_seen.push_back({kb.vkCode, w, kb.flags, kb.scanCode, kb.dwExtraInfo, down});
  return 0;
}
LRESULT record_mouse(int, WPARAM w, LPARAM l) {
  const auto& ms = *reinterpret_cast<const MSLLHOOKSTRUCT*>(l);
  std::lock_guard lock(g_seen_mu);
  g_seen.push_back({ms.mouseData >> 16, w, ms.flags, 0, ms.dwExtraInfo, false});
  return 0;
}
std::atomic<HWND> g_foreground_event{0};
void record_foreground(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG, LONG, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_FOREGROUND) g_foreground_event.store(hwnd);
}

// A hook thread of the program's kind: installs its hooks, then serves its
// queue until told to quit.
class HookThread {
 public:
  explicit HookThread(platform::Desktop& d) : d_(d) {
    thread_ = std::thread([this] {
      auto& in = d_.input();
      in.SetWindowsHookExW(WH_KEYBOARD_LL, record_key);
      in.SetWindowsHookExW(WH_MOUSE_LL, record_mouse);
      d_.windows().SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, record_foreground);
      tid_.store(in.GetCurrentThreadId());
      MSG msg;
      while (in.GetMessageW(&msg) > 0) {
      }
    });
    testing::wait_until([&] { return tid_.load() != 0; });
  }
  ~HookThread() {
    d_.input().PostThreadMessageW(tid_.load(), WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  platform::Desktop& d_;
  std::atomic<DWORD> tid_{0};
  std::thread thread_;
};

std::vector<Seen> seen_of(DWORD vk) {
  std::lock_guard lock(g_seen_mu);
  std::vector<Seen> out;
  for (const auto& s : g_seen)
    if (s.vk == vk) out.push_back(s);
  return out;
}

class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_->dpy(), nullptr) << "Xvfb did not start";
    std::string why;
    desktop_ = platform::x11::make_x11_desktop(server_->display(), &why);
    ASSERT_TRUE(desktop_) << why;
    g_desktop = desktop_.get();
    std::lock_guard lock(g_seen_mu);
    g_seen.clear();
  }
  void TearDown() override { g_desktop = nullptr; }

  static XServer* server_;
  std::shared_ptr<platform::Desktop> desktop_;
};
XServer* X11DesktopTest::server_ = nullptr;

TEST_F(X11DesktopTest, OtherProgramsXTestIsTheUsersAndOurOwnInputIsInjected) {
  HookThread hooks(*desktop_);
  // F8 from another client: the user's key, held while the hook runs.
  server_->press(XK_F8, true);
  server_->press(XK_F8, false);
  ASSERT_TRUE(testing::wait_until([] { return seen_of(VK_F8).size() == 2; }));
  auto f8 = seen_of(VK_F8);
  EXPECT_EQ(f8[0].message, WM_KEYDOWN);
  EXPECT_EQ(f8[1].message, WM_KEYUP);
  EXPECT_EQ(f8[0].flags & LLKHF_INJECTED, 0u);
  EXPECT_EQ(f8[1].flags & LLKHF_UP, LLKHF_UP);
  EXPECT_NE(f8[0].scan, 0u);
  EXPECT_TRUE(f8[0].down_during_call);
  EXPECT_FALSE(f8[1].down_during_call);

  // Our own keystrokes carry the injected flag and our tag; Right Ctrl is an
  // extended key; with Alt held a key is a system key.
  std::vector<INPUT> ours(6);
  const DWORD keys[3] = {VK_RCONTROL, VK_LMENU, 'V'};
  for (int i = 0; i < 3; ++i) {
    ours[static_cast<std::size_t>(i)].ki = {static_cast<std::uint16_t>(keys[i]), 0, 0, 0, platform::kOwnInputTag};
    ours[static_cast<std::size_t>(5 - i)].ki = {static_cast<std::uint16_t>(keys[i]), 0, KEYEVENTF_KEYUP, 0,
                                                platform::kOwnInputTag};
  }
  EXPECT_EQ(desktop_->input().SendInput(ours), 6u);
  ASSERT_TRUE(testing::wait_until([] { return seen_of('V').size() == 2 && seen_of(VK_RCONTROL).size() == 2; }));
  auto v = seen_of('V');
  EXPECT_EQ(v[0].flags & LLKHF_INJECTED, LLKHF_INJECTED);
  EXPECT_EQ(v[0].extra, platform::kOwnInputTag);
  EXPECT_EQ(v[0].message, WM_KEYDOWN);  // Ctrl and Alt together: not a system key
  EXPECT_EQ(seen_of(VK_RCONTROL)[0].flags & LLKHF_EXTENDED, LLKHF_EXTENDED);
  std::vector<INPUT> alt_b(4);
  alt_b[0].ki = {static_cast<std::uint16_t>(VK_LMENU), 0, 0, 0, platform::kOwnInputTag};
  alt_b[1].ki = {'B', 0, 0, 0, platform::kOwnInputTag};
  alt_b[2].ki = {'B', 0, KEYEVENTF_KEYUP, 0, platform::kOwnInputTag};
  alt_b[3].ki = {static_cast<std::uint16_t>(VK_LMENU), 0, KEYEVENTF_KEYUP, 0, platform::kOwnInputTag};
  EXPECT_EQ(desktop_->input().SendInput(alt_b), 4u);
  ASSERT_TRUE(testing::wait_until([] { return seen_of('B').size() == 2; }));
  EXPECT_EQ(seen_of('B')[0].message, WM_SYSKEYDOWN);
  EXPECT_EQ(seen_of('B')[0].flags & LLKHF_ALTDOWN, LLKHF_ALTDOWN);

  // A side button from another client reaches the mouse hook as XBUTTON1.
  XTestFakeButtonEvent(server_->dpy(), 8, True, CurrentTime);
  XTestFakeButtonEvent(server_->dpy(), 8, False, CurrentTime);
  XFlush(server_->dpy());
  ASSERT_TRUE(testing::wait_until([] { return seen_of(XBUTTON1).size() == 2; }));
  EXPECT_EQ(seen_of(XBUTTON1)[0].message, WM_XBUTTONDOWN);
  EXPECT_EQ(seen_of(XBUTTON1)[0].flags & LLMHF_INJECTED, 0u);

  DWORD tick = 0;
  EXPECT_TRUE(desktop_->input().GetLastInputInfo(&tick));
  EXPECT_NE(tick, 0u);
}

// AltGr comes to the hooks as on keyboards that have it elsewhere: Left Ctrl
// goes down first and up first, so a chord like AltGr+Q is a key pressed
// while a modifier is held, not a press of Right Alt alone.
TEST_F(X11DesktopTest, AltGrIsReportedWithALeftCtrlPressAroundIt) {
  ASSERT_NE(XKeysymToKeycode(server_->dpy(), XK_ISO_Level3_Shift), 0) << "no AltGr key in the keymap";
  HookThread hooks(*desktop_);
  server_->press(XK_ISO_Level3_Shift, true);
  server_->press(XK_q, true);
  server_->press(XK_q, false);
  server_->press(XK_ISO_Level3_Shift, false);
  ASSERT_TRUE(testing::wait_until([] { return seen_of(VK_RMENU).size() == 2; }));
  std::vector<std::pair<DWORD, bool>> order;
  {
    std::lock_guard lock(g_seen_mu);
    for (const auto& s : g_seen) order.emplace_back(s.vk, (s.flags & LLKHF_UP) == 0);
  }
  const std::vector<std::pair<DWORD, bool>> expected = {
      {VK_LCONTROL, true}, {VK_RMENU, true}, {'Q', true}, {'Q', false}, {VK_LCONTROL, false}, {VK_RMENU, false}};
  EXPECT_EQ(order, expected);
  const auto ctrl = seen_of(VK_LCONTROL);
  EXPECT_EQ(ctrl[0].scan, 0x21Du);
  EXPECT_TRUE(ctrl[0].down_during_call);
  // Ctrl and Alt together: the chord's keys are not system keys.
  EXPECT_EQ(seen_of('Q')[0].message, WM_KEYDOWN);
  EXPECT_EQ(desktop_->input().GetAsyncKeyState(VK_LCONTROL) & 0x8000, 0);
}

TEST_F(X11DesktopTest, ForegroundWindowNamesItsClassTitleAndProcess) {
  HookThread hooks(*desktop_);
  Display* d = server_->dpy();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0xffffff);
  XClassHint hint{const_cast<char*>("vokraprobe"), const_cast<char*>("VokraProbe")};
  XSetClassHint(d, w, &hint);
  const std::string title = "Prüf-Fenster \xE2\x9C\x93";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  XFlush(d);
  auto& win = desktop_->windows();
  ASSERT_TRUE(testing::wait_until([&] { return win.IsWindowVisible(static_cast<HWND>(w)); }));
  EXPECT_TRUE(win.SetForegroundWindow(static_cast<HWND>(w)));
  ASSERT_TRUE(testing::wait_until([&] { return win.GetForegroundWindow() == static_cast<HWND>(w); }));
  EXPECT_TRUE(testing::wait_until([&] { return g_foreground_event.load() == static_cast<HWND>(w); }));

  EXPECT_EQ(win.GetClassNameW(static_cast<HWND>(w), 256), u"VokraProbe");
  EXPECT_EQ(win.GetWindowTextW(static_cast<HWND>(w), 256), platform::utf8_to_utf16(title));
  EXPECT_EQ(win.GetWindowTextW(static_cast<HWND>(w), 5), u"Prüf");  // at most max - 1 units
  DWORD owner = 0;
  EXPECT_NE(win.GetWindowThreadProcessId(static_cast<HWND>(w), &owner), 0u);
  EXPECT_EQ(owner, static_cast<DWORD>(pid));
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(desktop_->processes().image_path(owner), exe.string());
  // Rules and history name the program by its file alone.
  EXPECT_EQ(context::process_name_for_pid(*desktop_, owner), exe.filename().string());
  platform::RECT r;
  EXPECT_TRUE(win.GetWindowRect(static_cast<HWND>(w), &r));
  EXPECT_EQ(r.right - r.left, 300);

  // A window that has gone is an ordinary answer, not an X error that ends us.
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_EQ(win.GetWindowThreadProcessId(static_cast<HWND>(w), &owner), 0u);
  EXPECT_EQ(win.GetClassNameW(static_cast<HWND>(w), 256), std::nullopt);
  EXPECT_FALSE(win.IsWindowVisible(static_cast<HWND>(w)));
}

TEST_F(X11DesktopTest, AProgramReplacedOnDiskWhileItRunsKeepsItsName) {
  const auto dir = std::filesystem::temp_directory_path() / ("vokra-replaced-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "vokra-upgraded";
  std::filesystem::copy_file("/bin/sleep", program);
  pid_t pid = XServer::spawn({program.string(), "60"}, -1);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::wait_until([&] { return desktop_->processes().image_path(static_cast<DWORD>(pid)) == program.string(); }));
  std::filesystem::remove(program);
  EXPECT_EQ(desktop_->processes().image_path(static_cast<DWORD>(pid)), program.string());
  EXPECT_EQ(context::process_name_for_pid(*desktop_, static_cast<DWORD>(pid)), "vokra-upgraded");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(X11DesktopTest, AKeyAnotherProgramHoldsIsLoggedAndStillSeen) {
  Display* d = server_->dpy();
  const KeyCode f9 = XKeysymToKeycode(d, XK_F9);
  XGrabKey(d, f9, 0, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  HookThread hooks(*desktop_);
  desktop_->input().swallow_combinations({{0x78}, {VK_LCONTROL, VK_LSHIFT, 'K'}});
  const std::string log = read_log();
  EXPECT_NE(log.find("another program holds the grab of key 120 with modifiers 0x0"), std::string::npos) << log;
  // F9 is left to its holder whole; Ctrl+Shift+K is ours in all four lock variants.
  EXPECT_NE(log.find("bound keys kept from applications: 4 key grabs"), std::string::npos) << log;
  server_->press(XK_F9, true);
  server_->press(XK_F9, false);
  EXPECT_TRUE(testing::wait_until([] { return seen_of(0x78).size() == 2; }));
  XUngrabKey(d, f9, 0, DefaultRootWindow(d));
  XSync(d, False);
}

// The server gives a client none of the raw events of a keyboard its own
// grab holds: a bound key's repeats and release, and a key typed while it is
// held, still reach the hooks, each once.
TEST_F(X11DesktopTest, AGrabbedKeyIsSeenUpAndEveryKeyTypedWhileItIsHeld) {
  HookThread hooks(*desktop_);
  desktop_->input().swallow_combinations({{VK_F8}});
  server_->press(XK_F8, true);
  std::this_thread::sleep_for(1000ms);  // long enough for the server to repeat it
  server_->press(XK_a, true);
  server_->press(XK_a, false);
  server_->press(XK_F8, false);
  server_->press(XK_F7, true);
  server_->press(XK_F7, false);
  ASSERT_TRUE(testing::wait_until([] { return seen_of(0x76).size() == 2; }));  // F7, pressed after it
  const auto f8 = seen_of(VK_F8);
  ASSERT_GE(f8.size(), 3u) << "no repeats of the held key";
  EXPECT_EQ(std::count_if(f8.begin(), f8.end(), [](const Seen& s) { return s.message == WM_KEYUP; }), 1);
  EXPECT_EQ(f8.back().message, WM_KEYUP);
  EXPECT_EQ(seen_of('A').size(), 2u);
  EXPECT_EQ(desktop_->input().GetAsyncKeyState(VK_F8) & 0x8000, 0);
  desktop_->input().swallow_combinations({});
}

TEST_F(X11DesktopTest, HotkeysAreGrabsAndACombinationAnotherProgramHoldsIsRefused) {
  auto& hotkeys = desktop_->hotkeys();
  std::mutex mu;
  std::vector<bool> calls;
  auto handler = [&](bool pressed) {
    std::lock_guard lock(mu);
    calls.push_back(pressed);
  };
  ASSERT_EQ(hotkeys.RegisterHotKey(7, platform::MOD_CONTROL | platform::MOD_SHIFT, 'J', handler), ERROR_SUCCESS);
  EXPECT_EQ(hotkeys.RegisterHotKey(7, 0, VK_F5, handler), platform::ERROR_HOTKEY_ALREADY_REGISTERED);

  // Held long enough to repeat, with Caps Lock on: one press, one release.
  server_->press(XK_Caps_Lock, true);
  server_->press(XK_Caps_Lock, false);
  server_->press(XK_Control_L, true);
  server_->press(XK_Shift_L, true);
  server_->press(XK_j, true);
  std::this_thread::sleep_for(700ms);
  server_->press(XK_j, false);
  server_->press(XK_Shift_L, false);
  server_->press(XK_Control_L, false);
  server_->press(XK_Caps_Lock, true);
  server_->press(XK_Caps_Lock, false);
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mu);
    return calls.size() >= 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  }

  Display* d = server_->dpy();
  const KeyCode u = XKeysymToKeycode(d, XK_u);
  XGrabKey(d, u, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  EXPECT_EQ(hotkeys.RegisterHotKey(8, platform::MOD_CONTROL | platform::MOD_ALT, 'U', handler),
            platform::ERROR_HOTKEY_ALREADY_REGISTERED);
  XUngrabKey(d, u, ControlMask | Mod1Mask, DefaultRootWindow(d));
  XSync(d, False);
  EXPECT_EQ(hotkeys.RegisterHotKey(8, platform::MOD_CONTROL | platform::MOD_ALT, 'U', handler), ERROR_SUCCESS);

  EXPECT_EQ(hotkeys.UnregisterHotKey(7), ERROR_SUCCESS);
  EXPECT_EQ(hotkeys.UnregisterHotKey(7), platform::ERROR_HOTKEY_NOT_REGISTERED);
  EXPECT_EQ(hotkeys.UnregisterHotKey(8), ERROR_SUCCESS);

  // A handler may change the registrations itself, at once.
  std::atomic<DWORD> from_handler{1};
  std::atomic<std::int64_t> took_ms{-1};
  ASSERT_EQ(hotkeys.RegisterHotKey(9, 0, VK_F5, [&](bool pressed) {
              if (!pressed) return;
              const auto t0 = std::chrono::steady_clock::now();
              from_handler.store(hotkeys.UnregisterHotKey(9));
              took_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
            }),
            ERROR_SUCCESS);
  server_->press(XK_F5, true);
  server_->press(XK_F5, false);
  const bool ran = testing::wait_until([&] { return took_ms.load() >= 0; }, 15s);
  if (!ran) hotkeys.UnregisterHotKey(9);  // its handler holds this test's locals
  EXPECT_TRUE(ran);
  EXPECT_EQ(from_handler.load(), ERROR_SUCCESS);
  EXPECT_LT(took_ms.load(), 1000);
}

// Another program owning the clipboard that presses F5 as soon as it has
// answered: the key events reach the program while its event thread is still
// inside the clipboard read, and nothing comes after them.
class PressingClipboardOwner {
 public:
  explicit PressingClipboardOwner(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~PressingClipboardOwner() {
    stop_.store(true);
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  void serve() {
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    while (!stop_.load()) {
      if (XPending(d_) == 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = e.xselectionrequest;
      // The grab holds the program's next request until the presses are
      // in its stream behind the answer, as a busy server would.
      if (r.target == utf8) XGrabServer(d_);
      XEvent answer{};
      answer.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, None, r.time};
      if (r.target == utf8) {
        const std::string text = "held";
        XChangeProperty(d_, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        answer.xselection.property = r.property;
      }
      XSendEvent(d_, r.requestor, False, 0, &answer);
      if (r.target == utf8) {
        const KeyCode f5 = XKeysymToKeycode(d_, XK_F5);
        XTestFakeKeyEvent(d_, f5, True, CurrentTime);
        XTestFakeKeyEvent(d_, f5, False, CurrentTime);
        XSync(d_, False);
        XUngrabServer(d_);
      }
      XFlush(d_);
    }
  }

  Display* d_;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(X11DesktopTest, AHotkeyPressedWhileTheEventThreadReadsTheClipboardStillFires) {
  auto& hotkeys = desktop_->hotkeys();
  std::atomic<int> presses{0};
  ASSERT_EQ(hotkeys.RegisterHotKey(11, 0, VK_F5, [&](bool pressed) { presses += pressed ? 1 : 0; }), ERROR_SUCCESS);
  {
    PressingClipboardOwner owner(server_->display());
    auto& clip = desktop_->clipboard();
    ASSERT_TRUE(clip.OpenClipboard());
    const auto data = clip.GetClipboardData(CF_UNICODETEXT);
    clip.CloseClipboard();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(platform::utf16_to_utf8(platform::bytes_u16(*data)), "held");
    // Nothing else happens on the display after the press and release.
    EXPECT_TRUE(testing::wait_until([&] { return presses.load() == 1; }, 5s));
  }
  EXPECT_EQ(hotkeys.UnregisterHotKey(11), ERROR_SUCCESS);
}

TEST_F(X11DesktopTest, ACallThatGaveUpOnABusyEventThreadIsNotCarriedOutLater) {
  auto& hotkeys = desktop_->hotkeys();
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  ASSERT_EQ(hotkeys.RegisterHotKey(13, 0, VK_F5,
                                   [&](bool pressed) {
                                     if (!pressed) return;
                                     busy.store(true);
                                     // Held until the call below has given up.
                                     testing::wait_until([&] { return release.load(); }, 30s);
                                   }),
            ERROR_SUCCESS);
  server_->press(XK_F5, true);
  server_->press(XK_F5, false);
  ASSERT_TRUE(testing::wait_until([&] { return busy.load(); }));
  EXPECT_NE(hotkeys.RegisterHotKey(14, 0, VK_F8, [](bool) {}), ERROR_SUCCESS);
  release.store(true);
  // Once the thread is free the refused registration has not happened
  // behind the caller's back: the id is free and F8 is nobody's.
  std::atomic<int> f8{0};
  EXPECT_EQ(hotkeys.RegisterHotKey(14, 0, VK_F8, [&](bool pressed) { f8 += pressed ? 1 : 0; }), ERROR_SUCCESS);
  server_->press(XK_F8, true);
  server_->press(XK_F8, false);
  EXPECT_TRUE(testing::wait_until([&] { return f8.load() == 1; }));
  EXPECT_EQ(hotkeys.UnregisterHotKey(14), ERROR_SUCCESS);
  EXPECT_EQ(hotkeys.UnregisterHotKey(13), ERROR_SUCCESS);
}

// A window of another program that records the keys it is sent and, as a
// terminal of the kind that pastes the CLIPBOARD does, asks for that
// selection on Ctrl+Shift+V (or `paste_key`) and keeps the text it gets;
// a busy one asks only `paste_after` later.
class KeyWindow {
 public:
  KeyWindow(const std::string& display, const char* window_class, bool pastes, std::string paste_key = "C-S-v",
            std::chrono::milliseconds paste_after = 0ms)
      : d_(XOpenDisplay(display.c_str())), pastes_(pastes), paste_key_(std::move(paste_key)), paste_after_(paste_after) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 40, 40, 320, 200, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>("keywindow"), const_cast<char*>(window_class)};
    XSetClassHint(d_, w_, &hint);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, w_, &hints);
    XSelectInput(d_, w_, KeyPressMask);
    XMapWindow(d_, w_);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeyWindow() {
    stop_.store(true);
    thread_.join();
    XCloseDisplay(d_);
  }
  HWND hwnd() const { return static_cast<HWND>(w_); }
  // Key presses as "keysym" or "C-keysym", "S-keysym", "C-S-keysym".
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  bool got(const std::string& key) {
    auto k = keys();
    return std::find(k.begin(), k.end(), key) != k.end();
  }
  std::string pasted() {
    std::lock_guard lock(mu_);
    return pasted_;
  }

 private:
  void serve() {
    const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const Atom prop = XInternAtom(d_, "KEYWINDOW_PASTE", False);
    std::optional<std::chrono::steady_clock::time_point> ask_at;
    while (!stop_.load()) {
      if (ask_at && std::chrono::steady_clock::now() >= *ask_at) {
        // Whoever owns the CLIPBOARD by now answers, as for any late reader.
        XConvertSelection(d_, clipboard, utf8, prop, w_, CurrentTime);
        XFlush(d_);
        ask_at.reset();
      }
      if (XPending(d_) == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == KeyPress) {
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        std::string key = std::string(e.xkey.state & ControlMask ? "C-" : "") + (e.xkey.state & ShiftMask ? "S-" : "") +
                          (name ? name : "?");
        {
          std::lock_guard lock(mu_);
          keys_.push_back(key);
        }
        if (pastes_ && key == paste_key_) {
          if (paste_after_ > 0ms) ask_at = std::chrono::steady_clock::now() + paste_after_;
          else XConvertSelection(d_, clipboard, utf8, prop, w_, e.xkey.time);
        }
      } else if (e.type == SelectionNotify && e.xselection.property != None) {
        Atom type;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, w_, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after, &data);
        if (data != nullptr) {
          std::lock_guard lock(mu_);
          pasted_.append(reinterpret_cast<const char*>(data), count);
          XFree(data);
        }
      }
    }
  }

  Display* d_;
  Window w_ = 0;
  bool pastes_;
  std::string paste_key_;
  std::chrono::milliseconds paste_after_;
  std::mutex mu_;
  std::vector<std::string> keys_;
  std::string pasted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// openbox can name a window active while the keys still go to one it
// mapped a moment before: asked again until the server routes keys there too.
bool bring_to_front(XServer& x, platform::Desktop& d, HWND w) {
  auto& win = d.windows();
  int polls = 0;
  return testing::wait_until([&] { return win.IsWindowVisible(w); }) && testing::wait_until([&] {
           if (win.GetForegroundWindow() == w && x.input_focus() == static_cast<Window>(w)) return true;
           if (polls++ % 10 == 0) win.SetForegroundWindow(w);
           return false;
         }, 10s);
}

// Presses `sym` with the modifiers in `mods` (XK_ values), then the marker
// key x: once the window has x, a key that reached it is there too.
void press_then_mark(XServer& x, std::vector<KeySym> mods, KeySym sym, KeyWindow& window) {
  for (auto m : mods) x.press(m, true);
  x.press(sym, true);
  x.press(sym, false);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) x.press(*it, false);
  const std::size_t marks = [&] {
    auto k = window.keys();
    return static_cast<std::size_t>(std::count(k.begin(), k.end(), "x"));
  }();
  x.press(XK_x, true);
  x.press(XK_x, false);
  EXPECT_TRUE(testing::wait_until([&] {
    auto k = window.keys();
    return static_cast<std::size_t>(std::count(k.begin(), k.end(), "x")) > marks;
  }, 20s)) << "the marker key never reached the window; keys go to " << x.input_focus() << ", not " << window.hwnd();
}

TEST_F(X11DesktopTest, ArmedKeysAreKeptFromTheirWindowWhileArmedAndReachItAfter) {
  HookThread hooks(*desktop_);
  // openbox focuses a window it has just mapped, sometimes well after the map:
  // each window is given the keys before the next one exists, so a late focus
  // of the other window cannot take them from the application.
  KeyWindow elsewhere(server_->display(), "KeyRecorder", false);
  ASSERT_TRUE(bring_to_front(*server_, *desktop_, elsewhere.hwnd()));
  KeyWindow app(server_->display(), "KeyRecorder", false);
  ASSERT_TRUE(bring_to_front(*server_, *desktop_, app.hwnd()));
  auto& in = desktop_->input();
  using Slot = platform::Input::ArmedSlot;
  const auto now = [&] { return desktop_->clock().unix_ms(); };

  // The card's Ctrl+C is kept from the card's window; the hooks still see it.
  in.swallow_armed(Slot::Card, {VK_CONTROL, 'C'}, app.hwnd(), now() + 60'000);
  in.swallow_armed(Slot::Escape, {VK_ESCAPE}, 0, now() + 60'000);
  press_then_mark(*server_, {XK_Control_L}, XK_c, app);
  press_then_mark(*server_, {}, XK_Escape, app);
  EXPECT_TRUE(testing::wait_until([] { return seen_of('C').size() == 2 && seen_of(VK_ESCAPE).size() == 2; }));
  EXPECT_TRUE(app.got("Control_L"));
  EXPECT_FALSE(app.got("C-c"));
  EXPECT_FALSE(app.got("Escape"));
  // Ctrl+Shift+C is not the card's.
  press_then_mark(*server_, {XK_Control_L, XK_Shift_L}, XK_c, app);
  EXPECT_TRUE(app.got("C-S-c"));

  // Renewing only moves the deadline; a card bound to another window leaves
  // this one's Ctrl+C alone.
  in.swallow_armed(Slot::Card, {VK_CONTROL, 'C'}, app.hwnd(), now() + 60'000);
  press_then_mark(*server_, {XK_Control_L}, XK_c, app);
  EXPECT_FALSE(app.got("C-c"));
  in.swallow_armed(Slot::Card, {VK_CONTROL, 'C'}, elsewhere.hwnd(), now() + 60'000);
  press_then_mark(*server_, {XK_Control_L}, XK_c, app);
  EXPECT_TRUE(app.got("C-c"));

  // Disarmed: the key is the application's again at once.
  in.swallow_armed(Slot::Escape, {}, 0, 0);
  press_then_mark(*server_, {}, XK_Escape, app);
  EXPECT_TRUE(app.got("Escape"));

  // A lapsed arming lets go by itself.
  KeyWindow later(server_->display(), "KeyRecorder", false);
  ASSERT_TRUE(bring_to_front(*server_, *desktop_, later.hwnd()));
  in.swallow_armed(Slot::Card, {VK_CONTROL, 'C'}, later.hwnd(), now() + 300);
  in.swallow_armed(Slot::Escape, {VK_ESCAPE}, 0, now() + 300);
  ASSERT_TRUE(testing::wait_until([] {
    const std::string log = read_log();
    return log.find("Escape keys released (lapsed)") != std::string::npos &&
           log.find("card keys released (lapsed)") != std::string::npos;
  }));
  press_then_mark(*server_, {}, XK_Escape, later);
  press_then_mark(*server_, {XK_Control_L}, XK_c, later);
  EXPECT_TRUE(later.got("Escape"));
  EXPECT_TRUE(later.got("C-c"));
}

// Sets the keyboard layout of the whole display, as a session does after
// its autostart programs have started.
void set_layout(const std::string& display, const std::string& layout) {
  const pid_t p = XServer::spawn({"setxkbmap", "-display", display, layout}, -1);
  ASSERT_GT(p, 0);
  int status = 0;
  ::waitpid(p, &status, 0);
  ASSERT_EQ(status, 0) << "setxkbmap " << layout;
}

// The keysym a fresh connection reads for `code` (a connection's own copy
// of the map is not renewed by itself).
KeySym keysym_now(const std::string& display, KeyCode code) {
  Display* d = XOpenDisplay(display.c_str());
  const KeySym sym = XkbKeycodeToKeysym(d, code, 0, 0);
  XCloseDisplay(d);
  return sym;
}

// Started under a layout where the right Alt key is Right Alt, the bound
// Right Alt is grabbed by that key's code; once the layout makes the same
// key AltGr, the grab follows the key names: the key reaches the
// application and the hooks see AltGr, not Right Alt alone. Pressed by its
// own code, as a keyboard sends it (the keysym's first code is another key).
TEST_F(X11DesktopTest, ALayoutChangeGrabsBoundKeysAgainAndRenamesTheKeys) {
  constexpr KeyCode kRightAltKey = 108;
  ASSERT_NO_FATAL_FAILURE(set_layout(server_->display(), "us"));
  ASSERT_EQ(keysym_now(server_->display(), kRightAltKey), static_cast<KeySym>(XK_Alt_R));
  std::string why;
  desktop_ = platform::x11::make_x11_desktop(server_->display(), &why);
  ASSERT_TRUE(desktop_) << why;
  g_desktop = desktop_.get();
  HookThread hooks(*desktop_);
  KeyWindow app(server_->display(), "KeyRecorder", false);
  ASSERT_TRUE(bring_to_front(*server_, *desktop_, app.hwnd()));
  desktop_->input().swallow_combinations({{VK_RMENU}});
  const auto key = [&](KeyCode code, bool down) {
    XTestFakeKeyEvent(server_->dpy(), code, down, CurrentTime);
    XFlush(server_->dpy());
  };
  const auto reached_app = [&] {
    auto k = app.keys();
    return std::count_if(k.begin(), k.end(), [](const std::string& n) { return n == "Alt_R" || n == "ISO_Level3_Shift"; });
  };
  // Kept from the application while it is Right Alt.
  key(kRightAltKey, true);
  key(kRightAltKey, false);
  press_then_mark(*server_, {}, XK_x, app);
  EXPECT_EQ(reached_app(), 0);
  ASSERT_TRUE(testing::wait_until([] { return seen_of(VK_RMENU).size() == 2; }));
  EXPECT_TRUE(seen_of(VK_LCONTROL).empty());

  const auto changes = [] {
    const std::string log = read_log();
    std::size_t n = 0;
    for (auto at = log.find("keyboard layout changed"); at != std::string::npos; at = log.find("keyboard layout changed", at + 1)) ++n;
    return n;
  };
  const std::size_t before = changes();
  ASSERT_NO_FATAL_FAILURE(set_layout(server_->display(), "de"));
  ASSERT_TRUE(testing::wait_until([&] { return changes() > before; })) << "the new layout was not noticed";
  // Other desktops of this process log the change too: the key is pressed
  // until it reaches the application, or never does.
  EXPECT_TRUE(testing::wait_until([&] {
    key(kRightAltKey, true);
    key(kRightAltKey, false);
    press_then_mark(*server_, {}, XK_x, app);
    return reached_app() > 0;
  })) << "the key that is AltGr now is still grabbed";
  // The hook hears keys in order: once it has heard F12, the presses of the
  // wait above are all in, and none of them arrives after the count starts.
  server_->press(XK_F12, true);
  server_->press(XK_F12, false);
  ASSERT_TRUE(testing::wait_until([] { return seen_of(0x7B).size() == 2; }));
  {
    std::lock_guard lock(g_seen_mu);
    g_seen.clear();
  }
  key(kRightAltKey, true);
  key(kRightAltKey, false);
  press_then_mark(*server_, {}, XK_x, app);
  ASSERT_TRUE(testing::wait_until([] { return seen_of(VK_RMENU).size() == 2; }));
  const auto ctrl = seen_of(VK_LCONTROL);
  ASSERT_EQ(ctrl.size(), 2u) << "the key is still named Right Alt";
  EXPECT_EQ(ctrl[0].scan, 0x21Du);
  desktop_->input().swallow_combinations({});
  ASSERT_NO_FATAL_FAILURE(set_layout(server_->display(), "us"));
}

// A layout changed a moment before a paste: its keys go by the codes of the
// new layout, not by those the event thread last read. The thread is held
// here, as a busy one would be, so its notice of the change comes after.
TEST_F(X11DesktopTest, KeysSentRightAfterALayoutChangeAreThoseOfTheNewLayout) {
  ASSERT_NO_FATAL_FAILURE(set_layout(server_->display(), "us"));
  std::string why;
  desktop_ = platform::x11::make_x11_desktop(server_->display(), &why);
  ASSERT_TRUE(desktop_) << why;
  g_desktop = desktop_.get();
  KeyWindow app(server_->display(), "KeyRecorder", false);
  ASSERT_TRUE(bring_to_front(*server_, *desktop_, app.hwnd()));
  auto& hotkeys = desktop_->hotkeys();
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  ASSERT_EQ(hotkeys.RegisterHotKey(15, 0, VK_F5,
                                   [&](bool pressed) {
                                     if (!pressed) return;
                                     busy.store(true);
                                     testing::wait_until([&] { return release.load(); });
                                   }),
            ERROR_SUCCESS);
  server_->press(XK_F5, true);
  server_->press(XK_F5, false);
  ASSERT_TRUE(testing::wait_until([&] { return busy.load(); }));
  set_layout(server_->display(), "dvorak");
  std::vector<INPUT> v(2);
  v[0].ki = {'V', 0, 0, 0, platform::kOwnInputTag};
  v[1].ki = {'V', 0, KEYEVENTF_KEYUP, 0, platform::kOwnInputTag};
  const UINT sent = desktop_->input().SendInput(v);
  release.store(true);
  EXPECT_EQ(sent, 2u);
  EXPECT_TRUE(testing::wait_until([&] { return !app.keys().empty(); }));
  EXPECT_EQ(app.keys(), std::vector<std::string>{"v"}) << "sent by the layout before";
  EXPECT_EQ(hotkeys.UnregisterHotKey(15), ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(set_layout(server_->display(), "us"));
}

// A real xterm, whose Shift+Insert pastes PRIMARY, and a terminal of the
// Ctrl+Shift+V kind: each receives the text through the console's paste
// command of the injector, and a terminal that never asks for the text is a
// failed paste that types no Ctrl+V into it.
TEST_F(X11DesktopTest, TerminalsAreSentTheTextWithTheirOwnPasteKey) {
  const auto dir = std::filesystem::temp_directory_path() / ("vokra-x11-terminal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto typed = dir / "typed";
  const pid_t xterm = XServer::spawn(
      {"xterm", "-name", "vokraterm", "-e", "sh", "-c", "stty raw -echo; exec cat > '" + typed.string() + "'"}, -1);
  ASSERT_GT(xterm, 0);
  auto& win = desktop_->windows();
  HWND term = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    term = win.GetForegroundWindow();
    return std::filesystem::exists(typed) && win.GetClassNameW(term, 256) == u"XTerm";
  }, 20s)) << "the xterm never came up";

  const auto paste = [&](HWND target, const std::string& text) {
    return insertion::inject_text(desktop_, target, target, text, true);
  };
  // The user's selection, served by another program: the paste borrows
  // PRIMARY, and gives it back when the clipboard comes back.
  const auto xclip = [&](const std::string& args) {
    const std::string command = "DISPLAY=" + server_->display() + " xclip " + args;
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  ASSERT_EQ(std::system(("printf 'the user selection' | DISPLAY=" + server_->display() +
                         " xclip -selection primary -i >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_TRUE(testing::wait_until([&] { return xclip("-o -selection primary") == "the user selection"; }));
  const std::string text = "git commit -m \"héllo wörld\"";
  auto r = paste(term, text);
  EXPECT_TRUE(r.ok) << r.detail.value_or("");
  EXPECT_EQ(r.strategy, "console_paste");
  const auto read_typed = [&] {
    std::ifstream f(typed, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_TRUE(testing::wait_until([&] { return read_typed() == text; })) << read_typed();
  EXPECT_TRUE(testing::wait_until([&] { return xclip("-o -selection primary") == "the user selection"; }))
      << "PRIMARY holds " << xclip("-o -selection primary");
  // The terminal read the text from PRIMARY: the clipboard came back at once.
  EXPECT_EQ(read_log().find("pasted text not read"), std::string::npos) << read_log();
  ::kill(xterm, SIGTERM);
  ::waitpid(xterm, nullptr, 0);

  {
    KeyWindow alacritty(server_->display(), "Alacritty", true);
    ASSERT_TRUE(bring_to_front(*server_, *desktop_, alacritty.hwnd()));
    r = paste(alacritty.hwnd(), "ls -la");
    EXPECT_TRUE(r.ok) << r.detail.value_or("");
    EXPECT_EQ(r.strategy, "console_paste");
    EXPECT_TRUE(testing::wait_until([&] { return alacritty.pasted() == "ls -la"; })) << alacritty.pasted();
    EXPECT_FALSE(alacritty.got("C-v"));
  }
  {
    KeyWindow deaf(server_->display(), "kitty", false);
    ASSERT_TRUE(bring_to_front(*server_, *desktop_, deaf.hwnd()));
    r = paste(deaf.hwnd(), "echo lost");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.strategy, "console_paste");
    EXPECT_EQ(r.reason, "paste_no_effect");
    EXPECT_TRUE(deaf.got("C-S-v"));
    EXPECT_FALSE(deaf.got("C-v"));
  }
  std::filesystem::remove_all(dir);
}

// The user's clipboard comes back after a paste only once the application
// has read the dictation: one that asks well after the usual moment still
// gets it, and one that never asks is given up on, said in the log.
TEST_F(X11DesktopTest, TheClipboardComesBackOnlyOnceTheApplicationHasReadTheText) {
  const auto xclip = [&](const std::string& args) {
    const std::string command = "DISPLAY=" + server_->display() + " xclip " + args + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  const auto clipboard_now = [&] { return xclip("-o -selection clipboard"); };
  // Log lines written since `from` (a length of the log).
  const auto logged = [](std::size_t from, const std::string& needle) {
    const std::string log = read_log();
    return log.size() > from && log.find(needle, from) != std::string::npos;
  };
  ASSERT_EQ(std::system(("printf \"the user's clipboard\" | DISPLAY=" + server_->display() +
                         " xclip -selection clipboard -i >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_TRUE(testing::wait_until([&] { return clipboard_now() == "the user's clipboard"; }, 20s));
  {
    // Busy for well over the moment the clipboard used to come back.
    KeyWindow slow(server_->display(), "Gedit", true, "C-v", 1500ms);
    ASSERT_TRUE(bring_to_front(*server_, *desktop_, slow.hwnd()));
    const std::size_t from = read_log().size();
    const auto r = insertion::inject_text(desktop_, slow.hwnd(), slow.hwnd(), "the dictated words", true);
    ASSERT_TRUE(r.ok) << r.detail.value_or("");
    EXPECT_TRUE(testing::wait_until([&] { return !slow.pasted().empty(); }, 30s));
    EXPECT_EQ(slow.pasted(), "the dictated words");
    EXPECT_TRUE(testing::wait_until([&] { return logged(from, "clipboard restore finished"); }, 30s)) << read_log();
    EXPECT_EQ(clipboard_now(), "the user's clipboard");
    EXPECT_FALSE(logged(from, "not read")) << read_log();
  }
  {
    KeyWindow deaf(server_->display(), "Gedit", false);
    ASSERT_TRUE(bring_to_front(*server_, *desktop_, deaf.hwnd()));
    const std::size_t from = read_log().size();
    const auto r = insertion::inject_text(desktop_, deaf.hwnd(), deaf.hwnd(), "never read", true);
    ASSERT_TRUE(r.ok) << r.detail.value_or("");
    EXPECT_TRUE(testing::wait_until([&] { return logged(from, "pasted text not read by any application"); }, 30s)) << read_log();
    EXPECT_TRUE(testing::wait_until([&] { return clipboard_now() == "the user's clipboard"; }, 30s)) << clipboard_now();
  }
  {
    // A paste while the previous one still waits for its reader takes over
    // the user's clipboard, which comes back after both.
    KeyWindow deaf(server_->display(), "Gedit", false);
    ASSERT_TRUE(bring_to_front(*server_, *desktop_, deaf.hwnd()));
    const std::size_t from = read_log().size();
    auto r = insertion::inject_text(desktop_, deaf.hwnd(), deaf.hwnd(), "left unread", true);
    ASSERT_TRUE(r.ok) << r.detail.value_or("");
    // The user's next dictation, past the moment the first restore used to
    // decide and well within its wait.
    std::this_thread::sleep_for(1s);
    r = insertion::inject_text(desktop_, deaf.hwnd(), deaf.hwnd(), "also unread", true);
    ASSERT_TRUE(r.ok) << r.detail.value_or("");
    EXPECT_TRUE(testing::wait_until([&] { return logged(from, "clipboard restore finished"); }, 30s)) << read_log();
    EXPECT_EQ(clipboard_now(), "the user's clipboard");
    EXPECT_TRUE(logged(from, "reason=superseded")) << read_log();
  }
  {
    // What the user copies while the restore waits is theirs.
    KeyWindow deaf(server_->display(), "Gedit", false);
    ASSERT_TRUE(bring_to_front(*server_, *desktop_, deaf.hwnd()));
    const std::size_t from = read_log().size();
    const auto r = insertion::inject_text(desktop_, deaf.hwnd(), deaf.hwnd(), "overtaken", true);
    ASSERT_TRUE(r.ok) << r.detail.value_or("");
    Display* x = server_->dpy();
    const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    const Window copier = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x, clipboard, copier, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(testing::wait_until([&] { return logged(from, "reason=clipboard_changed"); }, 30s)) << read_log();
    EXPECT_FALSE(logged(from, "clipboard restore finished")) << read_log();
    EXPECT_EQ(XGetSelectionOwner(x, clipboard), copier);
    XDestroyWindow(x, copier);
    XSync(x, False);
  }
}

TEST(X11DesktopStart, NoDisplayIsAClearError) {
  std::string why;
  EXPECT_EQ(platform::x11::make_x11_desktop(":32765", &why), nullptr);
  EXPECT_EQ(why, "cannot open the X display :32765");
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::x11::make_x11_desktop("", &why), nullptr);
  EXPECT_EQ(why, "no X display (DISPLAY is not set)");
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(X11DesktopStart, ADisplayThatClosesMidRunLeavesTheProgramRunning) {
  XServer server(false);
  ASSERT_NE(server.dpy(), nullptr);
  std::string why;
  auto desktop = platform::x11::make_x11_desktop(server.display(), &why);
  ASSERT_TRUE(desktop) << why;
  g_desktop = desktop.get();
  {
    HookThread hooks(*desktop);
    server.kill();
    EXPECT_TRUE(testing::wait_until([] { return read_log().find("closed (") != std::string::npos; }));
    std::vector<INPUT> key(1);
    key[0].ki.wVk = 'A';
    EXPECT_EQ(desktop->input().SendInput(key), 0u);
    EXPECT_EQ(desktop->input().GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(desktop->windows().GetForegroundWindow(), 0);
    EXPECT_FALSE(desktop->clipboard().OpenClipboard());
    EXPECT_EQ(desktop->input().SetWindowsHookExW(WH_KEYBOARD_LL, record_key), 0u);
  }
  g_desktop = nullptr;
  desktop.reset();  // the event thread ends and the connections close without a crash
}

}  // namespace
}  // namespace vokra
