/*
 * Checks how the main window is opened, sized, placed, hidden and rebuilt, using an in-memory
 * window registry in place of real windows. The placement tests set the monitors first and then
 * build the window from main_window_spec, because the result depends on the work areas and the
 * scale factor. Sizes in the configuration are logical, while the registry reports physical
 * pixels, so 1120x768 becomes 1680x1152 at a scale of 1.5. Rectangles are written as left, top,
 * right, bottom.
 */
#include "window/main_window.h"

#include <gtest/gtest.h>

#include "window_fixture.h"

namespace vokra {
namespace {

using testing::record;

TEST(MainWindow, OpeningRestoresShowsFocusesWithTheNormalTarget) {
  testing::WindowApp app;
  testing::LogCapture log;
  ASSERT_TRUE(app.registry.create("main", "index.html", {1120, 768}, false).ok());
  ASSERT_TRUE(app.registry.create("overlay", "overlay.html", {360, 120}, false).ok());
  // Focus on the overlay and a minimized main window give the opening something to undo; otherwise
  // the checks on restoring and focusing would prove little.
  ASSERT_TRUE(app.registry.set_focus("overlay").ok());
  ASSERT_TRUE(app.registry.minimize("main").ok());
  // Closing hides the window and lowers its memory target, which accounts for the first of the two
  // log lines expected below.
  window::on_main_window_event(app, "main");

  window::show_main_window(app);
  auto main = app.registry.get("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->memory_target, "normal");
  EXPECT_EQ(log.lines_with("[memory]"),
            (std::vector<std::string>{record("INFO", "vokra::window", "[memory] main window memory target low"),
                                      record("INFO", "vokra::window", "[memory] main window memory target normal")}));

  // A window that is gone is left alone, silently.
  ASSERT_TRUE(app.registry.destroy("main").ok());
  window::set_main_webview_memory_target(app, true);
  window::show_main_window(app);
  // Still the two lines from before: neither call logged anything for the missing window.
  EXPECT_EQ(log.lines_with("[memory]").size(), 2u);
  EXPECT_FALSE(app.registry.get("main").has_value());
}

TEST(MainWindow, ResizingBelowTheMinimumGivesTheMinimumOnAScaledMonitor) {
  testing::WindowApp app;
  shell::Monitor monitor;
  monitor.size = {2880, 1620};
  monitor.work_area = {0, 0, 2880, 1560};
  monitor.scale_factor = 1.5;
  monitor.primary = true;
  app.registry.set_monitors({monitor});
  ASSERT_TRUE(app.registry.build(window::main_window_spec(window::MainWindowConfig{}, true)).ok());
  struct Case {
    bool logical;
    shell::Size asked;
    shell::Size given;
  };
  // The minimum of 800x600 logical is 1200x900 physical at 1.5, and each axis is held to it
  // separately: 1300x100 keeps its width and gets height 900. Logical requests are scaled first,
  // so 500x400 becomes 750x600 and is raised to 1200x900, while 1000x700 becomes 1500x1050 and
  // stands.
  for (const Case c : {Case{false, {1000, 700}, {1200, 900}}, Case{false, {1300, 100}, {1300, 900}},
                       Case{true, {500, 400}, {1200, 900}}, Case{true, {1000, 700}, {1500, 1050}}}) {
    ASSERT_TRUE((c.logical ? app.registry.set_logical_size("main", c.asked.width, c.asked.height)
                           : app.registry.set_size("main", c.asked))
                    .ok());
    auto size = app.registry.get("main")->size;
    EXPECT_EQ(size.width, c.given.width) << c.logical << " " << c.asked.width << "x" << c.asked.height;
    EXPECT_EQ(size.height, c.given.height) << c.logical << " " << c.asked.width << "x" << c.asked.height;
  }
}

TEST(MainWindow, OpensInTheMiddleOfThePrimaryWorkArea) {
  testing::WindowApp app;
  shell::Monitor left, primary;
  // A monitor left of the primary has negative coordinates; its work area ends at x = 0. It must
  // not draw the window away from the primary.
  left.position = {-1920, 0};
  left.size = {1920, 1080};
  left.work_area = {-1920, 0, 0, 1080};
  primary.size = {2880, 1620};
  primary.work_area = {0, 60, 2880, 1560};
  primary.scale_factor = 1.5;
  primary.primary = true;
  app.registry.set_monitors({left, primary});
  ASSERT_TRUE(app.registry.build(window::main_window_spec(window::MainWindowConfig{}, true)).ok());
  auto main = app.registry.get("main");
  EXPECT_EQ(main->size.width, 1680);
  EXPECT_EQ(main->size.height, 1152);
  // Centred across the width: (2880 - 1680) / 2 = 600. Down the height, the work area starts at 60
  // and is 1500 high, so the top is 60 + 174 = 234.
  EXPECT_EQ(main->position.x, 600);
  EXPECT_EQ(main->position.y, 60 + (1500 - 1152) / 2);

  // A work area smaller than the window: its top left corner stays inside.
  testing::WindowApp small;
  shell::Monitor tiny;
  tiny.size = {1024, 700};
  tiny.work_area = {0, 30, 1024, 700};
  tiny.primary = true;
  small.registry.set_monitors({tiny});
  ASSERT_TRUE(small.registry.build(window::main_window_spec(window::MainWindowConfig{}, true)).ok());
  // Plain centring would give x = (1024 - 1120) / 2 = -48 and y = 30 + (670 - 768) / 2 = -19, so
  // both are held at the work area's corner.
  EXPECT_EQ(small.registry.get("main")->position.x, 0);
  EXPECT_EQ(small.registry.get("main")->position.y, 30);
}

// Where it was last, fitted to the monitors there are now: on the one that
// holds most of it, inside its work area, never below the minimum size.
TEST(MainWindow, ComesBackWhereItWasWithinTheRules) {
  shell::Monitor primary, right, tiny;
  primary.size = {1920, 1080};
  primary.work_area = {0, 0, 1920, 1040};
  primary.primary = true;
  right.position = {1920, 0};
  right.size = {2560, 1440};
  right.work_area = {1920, 0, 4480, 1400};
  tiny.position = {-700, 0};
  tiny.size = {700, 500};
  tiny.work_area = {-700, 20, 0, 500};
  struct Case {
    const char* what;
    std::optional<shell::Rect> was;
    shell::Rect given;
  };
  // The default 1120x768 in the middle of the primary's 1920x1040 work area: (1920 - 1120) / 2 =
  // 400 and (1040 - 768) / 2 = 136. It is also the fallback when the old place is of no use.
  const shell::Rect centred{400, 136, 1520, 904};
  // The window is moved before it is shrunk. From x 1500 to 2700, 420 pixels lie on the primary
  // and 780 on the second, so it shifts right to 1920 with its width kept. Hanging down to 1468,
  // it moves up by 428 to end at 1040. The minimum wins over the work area: on the 700x480 one the
  // window is still 800x600, placed at the top left corner and reaching past the right edge to x =
  // 100.
  const Case cases[] = {
      {"never placed", std::nullopt, centred},
      {"on the primary", shell::Rect{100, 80, 1300, 900}, {100, 80, 1300, 900}},
      {"on the second monitor", shell::Rect{2000, 200, 3400, 1100}, {2000, 200, 3400, 1100}},
      {"mostly on the second: moved into it", shell::Rect{1500, 100, 2700, 900}, {1920, 100, 3120, 900}},
      {"hanging off the bottom", shell::Rect{300, 700, 1420, 1468}, {300, 272, 1420, 1040}},
      {"below the minimum", shell::Rect{100, 100, 500, 400}, {100, 100, 900, 700}},
      {"larger than the work area", shell::Rect{-10, -10, 3000, 3000}, {0, 0, 1920, 1040}},
      {"on a monitor since unplugged", shell::Rect{-5000, -5000, -3800, -4200}, centred},
      {"on a monitor smaller than the minimum", shell::Rect{-650, 40, -100, 400}, {-700, 20, 100, 620}},
      {"without a size", shell::Rect{100, 100, 100, 900}, centred},
  };
  for (const Case& c : cases) {
    testing::WindowApp app;
    app.registry.set_monitors({primary, right, tiny});
    ASSERT_TRUE(app.registry.build(window::main_window_spec(window::MainWindowConfig{}, true, c.was)).ok()) << c.what;
    auto main = app.registry.get("main");
    // The registry keeps position and size, so the right and bottom edges are worked out before
    // comparing.
    EXPECT_EQ((shell::Rect{main->position.x, main->position.y, main->position.x + main->size.width,
                           main->position.y + main->size.height}),
              c.given)
        << c.what;
  }
}

TEST(MainWindow, AWebViewThatRefusesTheMemoryTargetGivesOneWarningPerCall) {
  // Only the memory target fails; the other window calls behave as in the fake, so showing and
  // hiding can still be checked.
  struct RefusingWindows : testing::FakeWindows {
    Status set_memory_target(const std::string&, const std::string&) override { return err("E_NOINTERFACE"); }
  };
  struct RefusingApp : testing::FakeApp {
    RefusingWindows refusing;
    shell::Windows& windows() override { return refusing; }
  } app;
  testing::LogCapture log;
  ASSERT_TRUE(app.refusing.create("main", "index.html", {1120, 768}, false).ok());
  window::show_main_window(app);
  window::on_main_window_event(app, "main");
  const std::string warning = record("WARN", "vokra::window", "[memory] SetMemoryUsageTargetLevel failed: E_NOINTERFACE");
  // One warning comes from the show and one from the close.
  EXPECT_EQ(log.lines_with("[memory]"), (std::vector<std::string>{warning, warning}));
  EXPECT_FALSE(app.refusing.get("main")->visible);  // the close still hid it
}

TEST(MainWindow, RebuildingWithoutAConfiguredMainWindowOnlySaysSo) {
  testing::WindowApp app;
  testing::LogCapture log;
  window::recreate_main_window(app, std::nullopt, false, {});
  EXPECT_FALSE(app.registry.get("main").has_value());
  // Compares the whole log, so any further line, such as a claim that the window was recreated,
  // would fail here.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[main-webview] no main window in the app config; cannot recreate"});
}

}  // namespace
}  // namespace vokra
