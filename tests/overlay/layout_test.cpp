// Layout rule, sizes, the primary-monitor rectangle, placement on a work
// area and the CSS zoom.
#include <cmath>
#include <limits>

#include "overlay/layout.h"
#include "overlay/placement.h"
#include "overlay_fixture.h"

namespace vokra::testing {
namespace {

using overlay::OverlayLayout;
using L = OverlayLayout;

// Table-driven checks of how a page payload becomes a layout, a layout becomes a size, and a size
// becomes a rectangle on a monitor, with the CSS zoom and the window snapshot tested beside them.
// The tests feed rows to the overlay functions and read the outcome from the return value, from ws
// or from the headless window. The fixture is new for each test, but rows inside one test share
// it, so the layout sequences and the base-width rows depend on their order. Tests that place or
// measure a window call prewarmed_window() first.
class Layout : public OverlayFixture {};

// Each step starts from the layout the step before it left. Live text gives Streaming, and a
// following thinking, toast or error keeps it although it needs less room. Waiting, a missing
// state, a state in the wrong case and a payload that is not an object all go back to Base. Text
// is live only while listening: thinking with streaming true and a mic label gives
// BaseWithMicHint.
TEST_F(Layout, RuleAndNoShrinkAcrossPayloadSequences) {
  struct Step {
    const char* payload;
    L expected;
  };
  // Each sequence starts from a fresh Base layout.
  const std::vector<std::vector<Step>> sequences = {
      {{R"({"state":"listening","streaming":true})", L::Streaming},
       {R"({"state":"thinking"})", L::Streaming},  // live text gone: no shrink
       {R"({"state":"toast"})", L::Streaming},
       {R"({"state":"error"})", L::Streaming},
       {R"({"state":"waiting"})", L::Base}},
      {{R"({"state":"listening","streaming":false,"streamingText":"   "})", L::Base},  // blanks are not live
       {R"({"state":"listening","streaming":true,"streamingText":""})", L::Streaming},
       {R"({"state":"listening","streamingText":"hi","micSourceLabel":"USB mic"})", L::StreamingWithMicHint},
       {R"({"state":"listening","streamingText":"hi"})", L::StreamingWithMicHint}},
      {{R"({"state":"listening","micSourceLabel":" \u3000 "})", L::Base},  // Unicode blanks only: no hint
       {R"({"state":"listening","micSourceLabel":"Mic"})", L::BaseWithMicHint},
       {R"({"state":"thinking","streaming":true})", L::BaseWithMicHint}},
      {{R"({"state":"thinking","micSourceLabel":"Mic","streaming":true})", L::BaseWithMicHint},
       {R"({"state":"waiting","micSourceLabel":"Mic"})", L::Base}},  // only listening/thinking use the hint
      {{R"({"state":"fallback"})", L::Fallback},
       {R"({"state":"toast"})", L::Base},  // cards are outside the growth order
       {R"({"state":"failure"})", L::Failure},
       {R"({"state":"listening","streaming":true})", L::Streaming}},
      {{R"({"state":"listening","streaming":true})", L::Streaming},
       {R"("listening")", L::Base},  // not an object
       {R"({"state":"listening","streaming":true})", L::Streaming},
       {R"([1,2])", L::Base},
       {R"({"state":"listening","streaming":true})", L::Streaming},
       {R"({"streaming":true})", L::Base},  // no state
       {R"({"state":"LISTENING","streaming":true})", L::Base}},  // case-sensitive
  };
  for (const auto& seq : sequences) {
    // The second sequence ends in StreamingWithMicHint. Without this reset the listening step that
    // opens the third would keep that layout instead of giving Base.
    ws.layout.set(L::Base);
    for (const auto& step : seq) {
      overlay::compute_overlay_layout(ws, Json::parse(step.payload));
      // Names are compared instead of enum values so that a failure prints readable layouts beside
      // the payload.
      EXPECT_EQ(overlay::layout_name(ws.layout.get()), overlay::layout_name(step.expected)) << step.payload;
    }
  }
}

// Widths out of range are ignored, not clamped: 159.9 after 600 leaves 600, not 160. Both ends of
// the range are accepted, fractions are kept (280.5), and a string, a null or an array around the
// object changes nothing.
TEST_F(Layout, BaseWidthTakesOnlyNumbersFrom160To600) {
  struct Case {
    const char* payload;
    // The stored width once the row has run. For a rejected payload it repeats the last accepted
    // value, so moving a row changes what its neighbours must expect.
    double width_after;
  };
  const Case cases[] = {
      {R"({"baseWidth":600})", 600},   {R"({"baseWidth":600.5})", 600}, {R"({"baseWidth":159.9})", 600},
      {R"({"baseWidth":"300"})", 600}, {R"({"baseWidth":null})", 600},  {R"({"baseWidth":160})", 160},
      {R"({"baseWidth":280.5})", 280.5}, {R"({"baseWidth":-1})", 280.5}, {R"([{"baseWidth":300}])", 280.5},
  };
  // The first row moves the width away from this starting value, so a later rejection cannot be
  // confused with a return to the default.
  EXPECT_EQ(ws.base_width.get(), 360);
  for (const auto& c : cases) {
    overlay::compute_overlay_layout(ws, Json::parse(c.payload));
    EXPECT_EQ(ws.base_width.get(), c.width_after) << c.payload;
  }
}

// BaseWithMicHint takes the larger of 480 and the base width: 280 gives 480, 600 gives 600.
// Streaming stays 480 wide even with a base of 600. The mic hint also adds height, 64 to 104 and
// 200 to 244.
TEST_F(Layout, SizesOfEveryLayout) {
  struct Case {
    L layout;
    double base;
    double w, h;
  };
  const Case cases[] = {
      {L::Base, 360, 360, 64},          {L::BaseWithMicHint, 280, 480, 104}, {L::BaseWithMicHint, 600, 600, 104},
      {L::Fallback, 360, 520, 224},     {L::Failure, 360, 480, 176},         {L::Streaming, 600, 480, 200},
      {L::StreamingWithMicHint, 160, 480, 244},
  };
  for (const auto& c : cases) {
    auto s = overlay::overlay_layout_size(c.layout, c.base);
    EXPECT_EQ(s.width, c.w) << overlay::layout_name(c.layout);
    EXPECT_EQ(s.height, c.h) << overlay::layout_name(c.layout);
  }
}

// The zoomed size is centred across the monitor and kept 72 above its bottom edge: Base gives x =
// (1920 - 360) / 2 = 780 and y = 1080 - 64 - 72 = 944. The full monitor height counts here, not
// the work area, which ends at 1040.
TEST_F(Layout, GeometryOnThePrimaryMonitor) {
  struct Case {
    std::vector<shell::Monitor> monitors;
    L layout;
    double zoom;
    overlay::LogicalRect want;
  };
  const auto hd = monitor(0, 0, 1920, 1080, 1, {0, 0, 1920, 1040});
  // At zoom 4 the 480 x 244 layout would be 1920 x 976. The cap makes it 1880 wide, so x = 20 and
  // y = 1080 - 976 - 72 = 32. On the monitor 150 wide the cap would be 110, the floor of 160 wins,
  // and centring gives x = (150 - 160) / 2 = -5.
  const Case cases[] = {
      {{hd}, L::Base, 1, {780, 944, 360, 64}},
      {{hd}, L::Fallback, 1, {700, 784, 520, 224}},
      {{hd}, L::StreamingWithMicHint, 4, {20, 32, 1880, 976}},  // width capped at MW - 40
      {{monitor(0, 0, 150, 600, 1, {0, 0, 150, 600})}, L::Base, 1, {-5, 464, 160, 64}},  // never below 160 wide
      {{monitor(0, 0, 2880, 1620, 1.5, {0, 0, 2880, 1560})}, L::Base, 1, {780, 944, 360, 64}},  // logical pixels
      {{}, L::Base, 1, {780, 944, 360, 64}},  // no monitor: 1920 x 1080
      {{hd}, L::Failure, 0.5, {840, 920, 240, 88}},  // scaled height 88 is above 64 * 0.5
  };
  for (const auto& c : cases) {
    app.win.set_monitors(c.monitors);
    auto r = overlay::overlay_geometry(app, c.layout, 360, c.zoom);
    EXPECT_EQ(r.x, c.want.x) << overlay::layout_name(c.layout);
    EXPECT_EQ(r.y, c.want.y) << overlay::layout_name(c.layout);
    EXPECT_EQ(r.width, c.want.width) << overlay::layout_name(c.layout);
    EXPECT_EQ(r.height, c.want.height) << overlay::layout_name(c.layout);
  }
}

// Placement works in physical pixels from the bottom of the work area, with size and gap
// multiplied by the monitor's scale. At 1.5 Base is 540 x 96, so x = (2880 - 540) / 2 = 1170 and y
// = 1560 - 96 - 108 = 1356.
TEST_F(Layout, PlacementOnTheWorkAreaOfTheMonitorInFront) {
  struct Case {
    const char* name;
    std::vector<shell::Monitor> monitors;
    std::optional<overlay::WorkArea> target;
    L layout;
    shell::Point position;
    shell::Size size;
  };
  const auto hd = monitor(0, 0, 1920, 1080, 1, {0, 0, 1920, 1040});
  // At scale 1 the window keeps 8 pixels from the edges: an area 300 wide leaves 284, and one from
  // 100 to 300 leaves 184 for the card of 224. An area 10 high leaves nothing, so the height is
  // held at 1 and y at 500 + 8 = 508.
  const Case cases[] = {
      {"scale 1", {hd}, overlay::WorkArea{"foreground_window", 0, 0, 1920, 1040}, L::Base, {780, 904}, {360, 64}},
      {"scale 1.5", {monitor(0, 0, 2880, 1620, 1.5, {0, 0, 2880, 1560})},
       overlay::WorkArea{"foreground_window", 0, 0, 2880, 1560}, L::Base, {1170, 1356}, {540, 96}},
      {"negative origin", {hd, monitor(-1920, 0, 1920, 1080, 1, {-1920, 0, 0, 1040}, false)},
       overlay::WorkArea{"foreground_window", -1920, 0, 0, 1040}, L::Fallback, {-1220, 744}, {520, 224}},
      {"300 px narrow", {monitor(0, 0, 300, 1080, 1, {0, 0, 300, 1040})},
       overlay::WorkArea{"foreground_window", 0, 0, 300, 1040}, L::Fallback, {8, 744}, {284, 224}},
      // Lower than the two margins: the top margin, never above the area.
      {"short work area", {hd}, overlay::WorkArea{"foreground_window", 0, 500, 1920, 510}, L::Base, {780, 508}, {360, 1}},
      {"short as the card", {hd}, overlay::WorkArea{"foreground_window", 0, 100, 1920, 300}, L::Fallback, {700, 108}, {520, 184}},
      // Centre on no listed monitor, or an unusable scale: logical pixels on the primary.
      {"centre off every monitor", {hd}, overlay::WorkArea{"foreground_window", 5000, 0, 6000, 1000}, L::Base, {780, 944}, {360, 64}},
      {"scale 0", {monitor(0, 0, 1920, 1080, 0, {0, 0, 1920, 1040})},
       overlay::WorkArea{"foreground_window", 0, 0, 1920, 1040}, L::Base, {780, 944}, {360, 64}},
      {"scale NaN", {monitor(0, 0, 1920, 1080, std::numeric_limits<double>::quiet_NaN(), {0, 0, 1920, 1040})},
       overlay::WorkArea{"foreground_window", 0, 0, 1920, 1040}, L::Base, {780, 944}, {360, 64}},
      {"no target", {hd}, std::nullopt, L::Base, {780, 944}, {360, 64}},
  };
  // One window serves all rows. Each row sets both the monitors and the target, so nothing of the
  // row before it decides the result.
  prewarmed_window();
  for (const auto& c : cases) {
    app.win.set_monitors(c.monitors);
    ws.target_work_area.set(c.target);
    // An empty result means that neither position nor size reported an error. Falling back to the
    // primary monitor is not an error either.
    EXPECT_EQ(overlay::place_overlay(ws, app, c.layout), std::nullopt) << c.name;
    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->position.x, c.position.x) << c.name;
    EXPECT_EQ(w->position.y, c.position.y) << c.name;
    EXPECT_EQ(w->size.width, c.size.width) << c.name;
    EXPECT_EQ(w->size.height, c.size.height) << c.name;
    EXPECT_TRUE(w->always_on_top) << c.name;
    EXPECT_EQ(ws.placed_layout.get(), c.layout) << c.name;
  }
}

TEST_F(Layout, PlacementNamesTheFailedStep) {
  prewarmed_window();
  // A scripted failure is used up by one call: the second placement below reports position=None
  // again. The message lists both steps, with None for the one that had no error.
  app.win.fail("set_position");
  EXPECT_EQ(overlay::place_overlay(ws, app, L::Streaming),
            "position=Some(shell: set_position failed (scripted)) size=None");
  EXPECT_EQ(ws.placed_layout.get(), L::Streaming);  // recorded even when it failed
  app.win.fail("set_size");
  app.win.fail("set_always_on_top");  // dropped
  EXPECT_EQ(overlay::place_overlay(ws, app, L::Base), "position=None size=Some(shell: set_size failed (scripted))");
}

// The work area comes back in physical pixels, so the 1.25 scale of the left monitor does not
// change its numbers.
TEST_F(Layout, ForegroundWorkAreaIsTheNearestMonitors) {
  app.win.set_monitors({monitor(0, 0, 1920, 1080, 1, {0, 0, 1920, 1040}),
                        monitor(-1920, 0, 1920, 1080, 1.25, {-1920, 0, 0, 1030}, false)});
  EXPECT_FALSE(overlay::foreground_work_area(app).has_value());  // nothing in front
  foreground_at({-1000, 100, -200, 700});
  auto a = overlay::foreground_work_area(app);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, "foreground_window");
  EXPECT_EQ((std::array{a->left, a->top, a->right, a->bottom}), (std::array{-1920, 0, 0, 1030}));
  // 300 pixels of its width lie on the left monitor and 1600 on the primary.
  foreground_at({-300, 0, 1600, 900});  // straddles: the larger overlap wins
  EXPECT_EQ(overlay::foreground_work_area(app)->left, 0);
  // The window starts 2080 pixels past the primary's right edge but 4000 past the left monitor's.
  foreground_at({4000, 0, 4500, 500});  // off every monitor: the nearest
  EXPECT_EQ(overlay::foreground_work_area(app)->left, 0);
  // The desktop shell in front still has its monitor.
  auto shell_app = sim->add_app(*platform::sim::app_preset("shell"));
  // The checks just above gave the primary, so -1920 can only come from the shell window's own
  // place.
  sim->move_app(shell_app, {-1920, 0, 0, 1080});
  sim->set_foreground(shell_app);
  EXPECT_EQ(overlay::foreground_work_area(app)->left, -1920);
}

TEST_F(Layout, CssZoomFollowsTheDevicePixelRatio) {
  struct Case {
    double window_scale;
    double stored;
    std::optional<double> dpr;
    bool changed;
    double zoom_after;
    const char* line;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1.5, 1.0, 3.0, true, 2.0, "[overlay-scale] css zoom 1.0000 -> 2.0000 dpr=3 monitor_scale=1.5"},
      {2.0, 1.0, 0.5, true, 0.5, "[overlay-scale] css zoom 1.0000 -> 0.5000 dpr=0.5 monitor_scale=2"},
      {1.0, 1.0, 10.0, true, 4.0, "[overlay-scale] css zoom 1.0000 -> 4.0000 dpr=10 monitor_scale=1"},
      {1.0, 1.0, 1.004, false, 1.0, nullptr},
      {1.0, 1.0, 1.01, true, 1.01, "[overlay-scale] css zoom 1.0000 -> 1.0100 dpr=1.01 monitor_scale=1"},
      {1.0, 1.0, 0.0, false, 1.0, nullptr},
      {1.0, 1.0, -2.0, false, 1.0, nullptr},
      {1.0, 1.0, nan, false, 1.0, nullptr},
      {1.0, 1.0, std::nullopt, false, 1.0, nullptr},
      {1.0, 1.0, 0.3, true, 0.5, "[overlay-scale] css zoom 1.0000 -> 0.5000 dpr=0.3 monitor_scale=1"},
  };
  prewarmed_window();
  for (const auto& c : cases) {
    app.win.set_monitors({monitor(0, 0, 4000, 3000, c.window_scale, {0, 0, 4000, 2960})});
    ws.css_zoom.set(c.stored);
    // lines_starting() reads the whole log, so lines of earlier rows would be counted in this one
    // if the log were not started afresh.
    std::filesystem::remove_all(paths::logs_dir());
    log::close_log_file();
    EXPECT_EQ(overlay::sync_overlay_scale(ws, app, c.dpr), c.changed) << c.dpr.value_or(-99);
    EXPECT_DOUBLE_EQ(ws.css_zoom.get(), c.zoom_after);
    auto lines = lines_starting("[overlay-scale]");
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Without the overlay window the primary monitor's scale counts.
  ASSERT_TRUE(app.win.destroy("overlay"));
  // With scale 2 the ratio 3 gives 3 / 2 = 1.5.
  app.win.set_monitors({monitor(0, 0, 3840, 2160, 2, {0, 0, 3840, 2100})});
  ws.css_zoom.set(1.0);
  EXPECT_TRUE(overlay::sync_overlay_scale(ws, app, 3.0));
  EXPECT_DOUBLE_EQ(ws.css_zoom.get(), 1.5);
}

TEST_F(Layout, SnapshotOfTheWindow) {
  EXPECT_EQ(overlay::overlay_window_snapshot(app).dump(), R"({"handleExists":false})");
  prewarmed_window();
  // The text is compared exactly, so the alphabetical key order counts too. No target is stored at
  // this point, so y is 944 from the monitor height, not 904 from the work area.
  EXPECT_EQ(overlay::overlay_window_snapshot(app).dump(),
            R"({"handleExists":true,"intersectsAnyMonitor":true,"position":{"x":780,"y":944},)"
            R"("primaryMonitor":{"height":1080,"scaleFactor":1.0,"width":1920,"x":0,"y":0},)"
            R"("size":{"height":64,"width":360},"visible":false})");
  ASSERT_TRUE(app.win.set_position("overlay", {5000, 5000}));
  // A failed query must give null, which a reader can tell apart from a window known to be hidden.
  app.win.fail("query_visible");
  Json off = overlay::overlay_window_snapshot(app);
  EXPECT_EQ(off["intersectsAnyMonitor"], false);
  EXPECT_EQ(off["position"], (Json{{"x", 5000}, {"y", 5000}}));
  EXPECT_TRUE(off["visible"].is_null());
  app.win.fail("outer_size");
  // Failures show in different ways: the size turns null, while the primaryMonitor key is left out
  // altogether.
  app.win.fail("primary_monitor");
  Json failed = overlay::overlay_window_snapshot(app);
  EXPECT_TRUE(failed["size"].is_null());
  EXPECT_EQ(failed["intersectsAnyMonitor"], false);
  EXPECT_FALSE(failed.contains("primaryMonitor"));
}

}  // namespace
}  // namespace vokra::testing
