/*
 * Runs the watchdog to its end on a second thread while the test thread moves a virtual clock for
 * it. Each test first puts the main window into a state, such as answering, destroyed, lost for
 * good or behind a busy UI thread. It then calls run() and judges the outcome by the log lines,
 * the window registry, the message boxes and the virtual time used. The clock and the registry
 * carry over from one run to the next within a test.
 */
#include "window/main_watchdog.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/sim/virtual_clock.h"
#include "shell/message_box.h"
#include "window/main_window.h"
#include "wait_until.h"
#include "window_fixture.h"

namespace vokra {
namespace {

using namespace std::chrono_literals;

const std::string kRecreating = "[main-webview] main window webview is unavailable; recreating it";
const std::string kRecreated = "[main-webview] main window recreated";
const std::string kStillGone =
    "[main-webview] main window is still unavailable after recreating; asking the user to restart";

struct Watchdog : ::testing::Test {
  testing::WindowApp& app = *new testing::WindowApp;  // the box thread may outlive the test
  platform::sim::VirtualClock clock;
  // Collects over the whole test, so tests that check the lines of a later run open a fresh
  // capture for it.
  testing::LogCapture log;

  void SetUp() override { ASSERT_TRUE(app.registry.create("main", "index.html", {1120, 768}, false).ok()); }

  // Runs the watchdog to its end on the virtual clock; false when it did not end.
  bool run(bool started_minimized, std::string language = "en",
           std::shared_ptr<window::AppLifeline> lifeline = nullptr) {
    window::MainWatchdog w{app, clock,
                           [this, started_minimized] {
                             window::recreate_main_window(app, window::MainWindowConfig{}, started_minimized,
                                                          {nullptr, [] { return std::int64_t{0}; }});
                           },
                           std::move(language)};
    w.lifeline = std::move(lifeline);
    auto done = std::async(std::launch::async, [w] { window::run_main_webview_watchdog(w); });
    // Each round moves the clock by 1 s, and only when the watchdog is asleep on it, so 100 rounds
    // give it at most 100 virtual seconds. A round without a sleeper costs up to 50 ms of real
    // time instead.
    for (int i = 0; i < 100 && done.wait_for(0ms) != std::future_status::ready; ++i) {
      if (clock.wait_for_sleepers(1, 50ms)) clock.advance(1s);
    }
    // The last advance may have only just woken the watchdog, so it gets real time to finish.
    return done.wait_for(5s) == std::future_status::ready;
  }

  std::vector<std::string> watchdog_lines() { return log.lines_starting("[main-webview]"); }
};

TEST_F(Watchdog, AWindowThatAnswersEndsItSilentlyHiddenOrShown) {
  // The second round shows the same window, and each round expects the visibility it started with,
  // so the probe itself must neither show nor hide anything. Two runs of at least 5 s give the
  // 10,000 ms below.
  for (bool visible : {false, true}) {
    if (visible) {
      ASSERT_TRUE(app.registry.show("main").ok());
    }
    ASSERT_TRUE(run(false));
    EXPECT_TRUE(watchdog_lines().empty());
    EXPECT_EQ(app.registry.get("main")->visible, visible);
  }
  // The probe comes after 5 s, not before.
  EXPECT_GE(clock.elapsed_ms(), 2 * 5000);
}

TEST_F(Watchdog, ADestroyedWindowIsRebuiltShownOrHidden) {
  struct Case {
    bool started_minimized;
    bool visible;
    const char* memory_target;
  };
  // The second round destroys the window that the first one rebuilt. A minimized start has to
  // bring it back hidden with the low memory target, a normal start visible with the normal one.
  for (const Case c : {Case{false, true, "normal"}, Case{true, false, "low"}}) {
    testing::LogCapture fresh;
    ASSERT_TRUE(app.registry.destroy("main").ok());
    // The clock is not reset between rounds, so the 10,800 ms (5,000 + 5,800) are measured from
    // here.
    const auto start = clock.elapsed_ms();
    ASSERT_TRUE(run(c.started_minimized));
    EXPECT_EQ(fresh.lines_starting("[main-webview]"), (std::vector<std::string>{kRecreating, kRecreated}));
    auto main = app.registry.get("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->visible, c.visible);
    EXPECT_EQ(main->memory_target, c.memory_target);
    // Rebuilt from the configuration, not as a bare record.
    EXPECT_EQ(main->title, "Vokra");
    EXPECT_FALSE(main->decorations);
    EXPECT_EQ(main->min_size.width, 800);
    EXPECT_EQ(main->min_size.height, 600);
    // Two probes: about 5 s, then 5.8 s later.
    EXPECT_GE(clock.elapsed_ms() - start, 10'800);
  }
}

TEST_F(Watchdog, AWindowThatStaysLostAsksTheUserToRestartInTheirLanguage) {
  struct Case {
    const char* language;
    const char* text_start;
  };
  const Case cases[] = {{"en", "Vokra's main window failed to start, so voice input is unavailable for now.\n\nPlease"},
                        {"zh-CN", "Vokra 的主界面没能启动，语音输入暂时不可用。\n\n请从托盘图标右键退出"}};
  // Set once for both languages: the loss outlasts a rebuild, which is why each run logs the
  // recreation and then still gives up.
  app.registry.simulate_webview_gone("main", true);
  for (const auto& c : cases) {
    testing::LogCapture fresh;
    // The list of shown boxes keeps growing, so each round counts from where it stood.
    const auto boxes_before = shell::shown_message_boxes().size();
    ASSERT_TRUE(run(false, c.language));
    EXPECT_EQ(fresh.lines_starting("[main-webview]"), (std::vector<std::string>{kRecreating, kRecreated, kStillGone}));
    std::vector<shell::ShownBox> boxes;
    // The box comes from another thread and may appear after the watchdog has ended.
    ASSERT_TRUE(testing::wait_until([&] { return (boxes = shell::shown_message_boxes()).size() > boxes_before; }))
        << "no message box";
    ASSERT_EQ(boxes.size(), boxes_before + 1);
    EXPECT_EQ(boxes.back().title, "Vokra");
    EXPECT_EQ(boxes.back().text, window::restart_message(c.language));
    // Comparing with restart_message alone would also pass if that function ignored the language;
    // the literal start rules this out.
    EXPECT_TRUE(boxes.back().text.starts_with(c.text_start)) << boxes.back().text;
    EXPECT_EQ(boxes.back().kind, shell::BoxKind::Warning);
  }
}

// The program may end while the watchdog sleeps: from then on it must not
// reach for the application it no longer has.
TEST_F(Watchdog, OnceTheApplicationIsGoneItLeavesItAlone) {
  ASSERT_TRUE(app.registry.destroy("main").ok());
  auto lifeline = std::make_shared<window::AppLifeline>();
  // With the lifeline still intact the rebuild happens as usual, so the silence after cut() comes
  // from the cut and not from merely having a lifeline.
  ASSERT_TRUE(run(false, "en", lifeline));
  EXPECT_EQ(watchdog_lines(), (std::vector<std::string>{kRecreating, kRecreated}));

  ASSERT_TRUE(app.registry.destroy("main").ok());
  testing::LogCapture fresh;
  lifeline->cut();
  ASSERT_TRUE(run(false, "en", lifeline));
  EXPECT_TRUE(fresh.lines_starting("[main-webview]").empty());
  EXPECT_FALSE(app.registry.get("main").has_value());
}

TEST_F(Watchdog, ABusyUiThreadEndsItSilently) {
  // With the window gone, an answered probe would lead to a rebuild. The busy UI thread gives no
  // answer, and that must not be taken for a lost window.
  ASSERT_TRUE(app.registry.destroy("main").ok());
  app.set_ui_busy(true);
  const auto boxes_before = shell::shown_message_boxes().size();
  ASSERT_TRUE(run(false));
  EXPECT_TRUE(watchdog_lines().empty());
  EXPECT_FALSE(app.registry.get("main").has_value());  // nothing was rebuilt
  EXPECT_EQ(shell::shown_message_boxes().size(), boxes_before);
  // It gave up once the answer was 5 s late, not before.
  EXPECT_GE(clock.elapsed_ms(), 10'000);
  // The one probe is still waiting on the UI thread; no second one was sent. The 10,000 ms above
  // are 5 s before the probe and 5 s waiting for its answer.
  EXPECT_EQ(app.held_ui.size(), 1u);
}

}  // namespace
}  // namespace vokra
