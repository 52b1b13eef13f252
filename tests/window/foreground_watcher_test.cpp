/*
 * Runs the watcher's loop on its own thread against a simulated desktop and a virtual clock, so
 * its 50 ms wait passes only when a test moves the clock. The two threads share the atomics: the
 * test changes show_id, and the callback counts in raises. The loop has to end before the fixture
 * goes, because the watcher holds a pointer to show_id and a callback that captures the fixture.
 */
#include "window/foreground_watcher.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"
#include "wait_until.h"

namespace vokra {
namespace {

using namespace std::chrono_literals;

struct ForegroundWatcherTest : ::testing::Test {
  std::shared_ptr<platform::sim::VirtualClock> clock = std::make_shared<platform::sim::VirtualClock>();
  std::shared_ptr<platform::sim::SimDesktop> desktop = platform::sim::SimDesktop::create(clock);
  std::atomic<std::uint64_t> show_id{0};
  std::atomic<int> raises{0};
  std::atomic<platform::DWORD> watcher_tid{0};
  std::future<void> done;
  platform::HWND editor = 0, browser = 0;

  void SetUp() override {
    editor = desktop->add_app({.process = "notepad.exe"});
    browser = desktop->add_app({.process = "chrome.exe", .class_name = "Chrome_WidgetWin_1"});
    window::ForegroundWatcher w{desktop, &show_id, [this] { ++raises; }};
    done = std::async(std::launch::async, [this, w] {
      watcher_tid = desktop->input().GetCurrentThreadId();
      window::watch_foreground_window(w);
    });
    // A switch before the hook is in would go unseen.
    testing::wait_until([&] { return desktop->win_event_hooks() != 0; });
    ASSERT_EQ(desktop->win_event_hooks(), 1) << "the watcher never hooked the foreground changes";
  }

  void TearDown() override { stop(); }

  // Ends the watcher's loop; it first handles every event queued before.
  void stop() {
    // get() leaves the future invalid, so TearDown does nothing after a test that has already
    // stopped the watcher.
    if (!done.valid()) return;
    ASSERT_TRUE(desktop->input().PostThreadMessageW(watcher_tid, platform::WM_QUIT, 0, 0));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the watcher did not end on WM_QUIT";
    done.get();
  }

  // Switches the foreground and lets the watcher's 50 ms wait pass.
  void switch_to(platform::HWND h, std::function<void()> during_wait = {}) {
    desktop->set_foreground(h);
    if (show_id == 0) return;
    // Time that passes before the watcher sleeps would not count towards its wait, so the clock
    // moves only after this.
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the watcher did not wait after the switch";
    if (during_wait) during_wait();
    clock->advance(49ms);
    EXPECT_EQ(clock->sleepers(), 1) << "raised before 50 ms";
    clock->advance(1ms);
  }

  void expect_raises(int n) {
    testing::wait_until([&] { return raises >= n; });
    EXPECT_EQ(raises, n);
  }
};

TEST_F(ForegroundWatcherTest, RaisesTheOverlayAfterASwitchOnlyWhileAShowIsCurrent) {
  show_id = 7;
  switch_to(browser);
  expect_raises(1);
  switch_to(editor);
  expect_raises(2);
  // Adds no raise, while the next switch does: 2 + 0 + 1 = 3. After the wait the id may differ, as
  // 8 and 9 do, but must not be 0.
  switch_to(browser, [this] { show_id = 0; });  // hidden within the 50 ms
  show_id = 8;
  switch_to(editor, [this] { show_id = 9; });  // another show started meanwhile
  expect_raises(3);

  show_id = 0;
  desktop->set_foreground(browser);  // no show: nothing
  // Nothing moves the clock here, so a watcher that had started its wait would also fail stop().
  stop();
  EXPECT_EQ(raises, 3);
}

}  // namespace
}  // namespace vokra
