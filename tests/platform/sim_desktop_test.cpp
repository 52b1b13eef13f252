/*
 * Checks the simulated Windows-style desktop from two sides: through named commands with JSON
 * arguments, and through the window, clipboard and hotkey calls that program code would make. Most
 * tests build their own SimDesktop on a fresh VirtualClock, so no state passes between them. A
 * typical test changes the desktop with a command or key event, then reads the result back through
 * the other side. The last test instead uses the process-wide desktop, in forked children that
 * exit while threads are still calling it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/desktop.h"

#include "platform/sim/sim_commands.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::platform::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimCalls, AnswerOrRefuseClearly) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  auto fg = handle_sim_call(*d, "sim:set_foreground", Json{{"app", "code.exe"}});
  ASSERT_TRUE(fg.ok());
  EXPECT_EQ(std::to_string(d->windows().GetForegroundWindow()), (*fg)["hwnd"]);

  struct Row {
    std::string name;
    Json args;
    std::string error_part;  // empty: succeeds
  };
  // The rows run in order against one desktop, with code.exe still in front from the call above. A
  // refusal has to mention the offending argument, app or command: vk 300 must produce an error
  // containing "vk".
  const std::vector<Row> rows = {
      {"sim:key", Json{{"vk", 65}, {"down", true}}, ""},
      {"sim:key", Json{{"vk", 300}, {"down", true}}, "vk"},
      {"sim:key", Json{{"vk", 65}}, "down"},
      {"sim:key", Json{{"vk", 65}, {"down", "yes"}}, "down"},
      {"sim:mouse", Json{{"button", "left"}, {"down", true}}, "button"},
      {"sim:app_text", Json{{"app", "nothing.exe"}}, "nothing.exe"},
      {"sim:clipboard", Json{{"text", 5}}, "text"},
      {"sim:hold_hotkey", Json{{"app", "code.exe"}, {"modifiers", 2}, {"vk", 75}}, ""},
      {"sim:hold_hotkey", Json{{"app", "code.exe"}, {"modifiers", 16}, {"vk", 75}}, "modifiers"},
      {"sim:hold_hotkey", Json{{"app", "code.exe"}, {"modifiers", 2}}, "vk"},
      {"sim:launch", Json::object(), "unknown sim command"},
  };
  for (const auto& row : rows) {
    auto r = handle_sim_call(*d, row.name, row.args);
    if (row.error_part.empty()) {
      EXPECT_TRUE(r.ok()) << row.name;
    } else {
      // Must be an ASSERT, since the next line reads error(), which only a refused call has.
      ASSERT_FALSE(r.ok()) << row.name;
      EXPECT_NE(r.error().find(row.error_part), std::string::npos) << r.error();
    }
  }
  // Of the four key rows only the first was accepted, so a single press of 65 is recorded; a
  // refused call leaves no key behind.
  auto keys = handle_sim_call(*d, "app_keys", Json::object());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->dump(), R"([{"vk":65,"down":true,"injected":false}])");
}

TEST(SimCalls, MainNamesTheProgramsOwnWindow) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  auto fg = handle_sim_call(*d, "set_foreground", Json{{"window", "main"}});
  ASSERT_TRUE(fg.ok()) << fg.error();
  HWND main = d->windows().GetForegroundWindow();
  EXPECT_EQ((*fg)["hwnd"], std::to_string(main));
  DWORD pid = 0;
  d->windows().GetWindowThreadProcessId(main, &pid);
  EXPECT_EQ(pid, d->processes().GetCurrentProcessId());
  // Another window takes the foreground first, so the second "main" call has to bring the window
  // back, not merely find it in front.
  ASSERT_TRUE(handle_sim_call(*d, "open_app", Json{{"kind", "edit"}}).ok());
  EXPECT_NE(d->windows().GetForegroundWindow(), main);
  auto again = handle_sim_call(*d, "set_foreground", Json{{"window", "main"}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["hwnd"], std::to_string(main));  // one window, made once
}

TEST(SimDesktop, CtrlVPastesTheClipboardIntoTheForegroundApplication) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  auto h = d->add_app({});
  d->set_foreground(h);
  d->set_app_text(h, "héllo ");
  ASSERT_TRUE(handle_sim_call(*d, "clipboard", Json{{"text", "wörld 😀"}}).ok());
  // Ctrl has to be down before V and stay down until V is released, or the V would not be a paste.
  d->key_down(VK_LCONTROL);
  d->key_down('V');
  d->key_up('V');
  d->key_up(VK_LCONTROL);
  EXPECT_EQ(d->app_text(h), "héllo wörld 😀");
  LRESULT len = 0;
  ASSERT_TRUE(d->windows().SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, nullptr, 150, &len));
  // 6 units for "héllo ", 6 for "wörld " and 2 for the emoji make 14.
  EXPECT_EQ(len, 14);  // UTF-16 units: the emoji counts two
}

TEST(SimDesktop, ClipboardIsOwnedByOneOpenerAtATime) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  auto& cb = d->clipboard();
  // Stands for another window having the clipboard open; the program's own open fails until the
  // hold is lifted.
  d->hold_clipboard(0x4242, true);
  EXPECT_FALSE(cb.OpenClipboard());
  EXPECT_EQ(cb.GetOpenClipboardWindow(), 0x4242);
  d->hold_clipboard(0, false);
  ASSERT_TRUE(cb.OpenClipboard());
  cb.EmptyClipboard();
  // CF_UNICODETEXT is little-endian UTF-16: these four bytes are one 'a' and its terminating zero,
  // which is not part of the text read back below.
  cb.SetClipboardData(CF_UNICODETEXT, {'a', 0, 0, 0});
  UINT marker = cb.RegisterClipboardFormatW("Clipboard Viewer Ignore");
  cb.SetClipboardData(marker, {0, 0, 0, 0});
  // Enumeration starts from 0, takes the previous format each time and ends with 0; formats come
  // in the order they were set.
  EXPECT_EQ(cb.EnumClipboardFormats(0), CF_UNICODETEXT);
  EXPECT_EQ(cb.EnumClipboardFormats(CF_UNICODETEXT), marker);
  EXPECT_EQ(cb.EnumClipboardFormats(marker), 0u);
  EXPECT_TRUE(cb.CloseClipboard());
  EXPECT_EQ(d->clipboard_text(), "a");
}

TEST(VirtualClock, RunsEachSleeperAtItsDeadlineAndWrapsTheTick) {
  // The tick starts 256 below 2^32, so 300 ms later it reads 44.
  auto clock = std::make_shared<VirtualClock>(1'000, 0xFFFFFF00u);
  std::vector<std::int64_t> woke;
  std::thread sleeper([&] {
    for (int i = 0; i < 3; ++i) {
      clock->sleep_for(100ms);
      woke.push_back(clock->elapsed_ms());
    }
  });
  // Time may move only once the thread is asleep. If advance(250ms) came first, the first sleep
  // would start at 250 and end at 350 instead of 100.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Passes the deadlines at 100 and 200 and leaves the third, at 300, pending. The vector has no
  // lock: it is read only while the sleeper is parked or after the join.
  clock->advance(250ms);
  EXPECT_EQ(woke, (std::vector<std::int64_t>{100, 200}));  // settled before advance returned
  clock->advance(50ms);
  sleeper.join();
  EXPECT_EQ(woke.back(), 300);
  EXPECT_EQ(clock->unix_ms(), 1'300);
  EXPECT_EQ(clock->tick_count(), static_cast<std::uint32_t>(0xFFFFFF00u + 300));  // wrapped past 2^32
}

TEST(SimHotkeys, OneRegistrantPerCombinationAndPressesGoToIt) {
  auto d = SimDesktop::create(std::make_shared<VirtualClock>());
  const HWND editor = d->add_app({});
  const HWND other = d->add_app({.process = "capture.exe"});
  d->set_foreground(editor);
  std::vector<bool> fired;
  auto& hk = d->hotkeys();
  // The callback gets true for the press and false for the release.
  EXPECT_EQ(hk.RegisterHotKey(1, MOD_CONTROL | MOD_ALT, 'H', [&](bool p) { fired.push_back(p); }), ERROR_SUCCESS);
  EXPECT_EQ(hk.RegisterHotKey(2, MOD_CONTROL | MOD_ALT, 'H', {}), ERROR_HOTKEY_ALREADY_REGISTERED);
  EXPECT_EQ(hk.RegisterHotKey(1, MOD_CONTROL, 'J', {}), ERROR_HOTKEY_ALREADY_REGISTERED);  // id in use
  EXPECT_TRUE(d->hold_hotkey(other, MOD_CONTROL | MOD_SHIFT, 'K'));
  EXPECT_FALSE(d->hold_hotkey(other, MOD_CONTROL | MOD_ALT, 'H'));
  EXPECT_EQ(hk.RegisterHotKey(3, MOD_CONTROL | MOD_SHIFT, 'K', {}), ERROR_HOTKEY_ALREADY_REGISTERED);

  // key_down and key_up return whether the key reaches the foreground window; a key taken by a
  // hotkey returns false.
  d->key_down(VK_LCONTROL);
  EXPECT_TRUE(d->key_down('H'));  // Ctrl+H is another combination
  d->key_up('H');
  // Right Alt satisfies MOD_ALT: either side's modifier key counts.
  d->key_down(VK_RMENU);
  EXPECT_FALSE(d->key_down('H'));
  EXPECT_FALSE(d->key_down('H'));  // auto-repeat: no second press
  EXPECT_TRUE(d->key_up('H'));     // the key-up reaches the window; the release is reported
  d->key_up(VK_RMENU);
  // Left Ctrl is still down from above, so K completes the other application's Ctrl+Shift+K. The
  // press goes to that application, and the program's callback stays silent.
  d->key_down(VK_LSHIFT);
  EXPECT_FALSE(d->key_down('K'));
  EXPECT_EQ(fired, (std::vector<bool>{true, false}));
  EXPECT_EQ(d->app_keys(other).size(), 1u);

  EXPECT_EQ(hk.UnregisterHotKey(1), ERROR_SUCCESS);
  EXPECT_EQ(hk.UnregisterHotKey(1), ERROR_HOTKEY_NOT_REGISTERED);
  // The refused registrations left no entry, and the combination held by the other application is
  // not listed as the program's.
  EXPECT_TRUE(d->program_hotkeys().empty());
}

// The watchdogs run on detached threads that the process does not stop
// before it exits; the process-wide desktop and clock must outlive them.
TEST(ProcessDesktop, DetachedThreadsUsingItWhileTheProcessExitsDoNotCrashIt) {
  // Whether a thread is inside the desktop at the moment of exit is a matter of timing, so one
  // clean run proves little.
  for (int run = 0; run < 20; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 4; ++i)
        std::thread([] {
          for (;;) (void)platform::desktop()->clock().tick_count();
        }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // std::exit runs the static destructors while the four threads keep looping, which is the
      // situation under test; _exit would skip them.
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A crash ends the child by a signal, which makes WIFEXITED false.
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
  }
}

}  // namespace
}  // namespace vokra::platform::sim
