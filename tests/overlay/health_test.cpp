// Render acknowledgement, the watchdog's phases and recovery, the health
// report, the ready page and the pre-warm.
#include "overlay/presentation.h"
#include "overlay_fixture.h"

namespace vokra::testing {
namespace {

// Moves a controlled clock through the watchdog's timetable and reads the results from the log,
// the window and the health report. An unacknowledged show reaches phase 1 at 1200 ms and phase 2
// at 1900 ms, where recovery begins. Recovery is judged 2000 ms later. The tests create the window
// first, then present a show, and only then advance the time.
class Health : public OverlayFixture {
 protected:
  // A presented show with its two threads asleep.
  std::uint64_t presented(const Json& payload = Json{{"state", "waiting"}}) {
    auto id = overlay::present_overlay_window(ws, app, payload);
    // Both threads must be waiting before a test moves the clock, otherwise an advance could pass
    // before a thread had started to count it.
    settle(2);
    return id;
  }
  void ack(std::uint64_t show, std::uint64_t generation, bool healthy = true, Json extra = Json::object()) {
    Json data = {{"showId", show}, {"generation", generation}, {"healthy", healthy}, {"overlayState", "waiting"},
                 {"contentWidth", 360}, {"contentHeight", 48}, {"documentVisibility", "visible"}};
    // Entries in extra replace the defaults of the same name and add the rest, so a contentHeight
    // of 230 takes the place of 48.
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    overlay::overlay_render_ack(ws, app, data);
  }
  // The log lines without their diagnostic text.
  static std::vector<std::string> without_diagnostic(std::vector<std::string> lines) {
    // A line without the marker is kept whole, because find then returns npos and substr runs to
    // the end.
    for (auto& l : lines) l = l.substr(0, l.find(" diagnostic="));
    return lines;
  }
  Json health(std::uint64_t show) { return overlay::get_overlay_health(ws, app, show); }
};

TEST_F(Health, AckInTimeEndsTheWatchdogSilently) {
  prewarmed_window();
  auto show = presented();
  clock->advance(150ms);
  ack(show, 0);
  EXPECT_EQ(lines_starting("[overlay-health] render ack"),
            std::vector<std::string>{
                "[overlay-health] render ack OK show_id=1 generation=0 latency_ms=150 state=waiting content=360x48 visibility=visible"});
  // This brings the show to 1250 ms, past the 1200 ms check, so the silence comes from the
  // acknowledgement and not from stopping early.
  clock->advance(1100ms);
  EXPECT_TRUE(lines_starting("[overlay-health] ack timeout").empty());
  Json h = health(show);
  EXPECT_EQ(h["acked"], true);
  EXPECT_EQ(h["ackLatencyMs"], 150);
  EXPECT_EQ(h["recoveryStarted"], false);
  EXPECT_EQ(h["failureClass"], "render_ack_missing");  // computed now, also for an acknowledged show
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ackGeneration", "ackLatencyMs", "acked", "activeGeneration", "activeShowId",
                                            "diagnostic", "failureClass", "recoveryStarted", "recoverySucceeded", "showId",
                                            "window"}));
}

TEST_F(Health, MissingAckProbesAgainThenRecoversWithGenerationOne) {
  prewarmed_window();
  auto show = presented();
  // Dropping the states sent by the presentation lets the count below cover the probe alone.
  app.clear_emitted();
  clock->advance(1199ms);
  EXPECT_TRUE(lines_starting("[overlay-health] ack timeout").empty());
  clock->advance(1ms);
  EXPECT_EQ(without_diagnostic(lines_starting("[overlay-health] ack timeout")),
            std::vector<std::string>{"[overlay-health] ack timeout phase=1 show_id=1 failure_class=render_ack_missing"});
  ASSERT_EQ(app.overlay_states().size(), 1u);  // the second chance
  EXPECT_EQ(app.overlay_states()[0]["_overlayProbe"], true);

  // The label "overlay" stays the same across a recovery, so only the token can tell the new
  // window from the old one.
  const std::string old_token = app.win.token_of("overlay");
  clock->advance(700ms);
  EXPECT_EQ(without_diagnostic(lines_starting("[overlay-health] ack timeout phase=2")),
            std::vector<std::string>{
                "[overlay-health] ack timeout phase=2 show_id=1 failure_class=render_ack_missing \u2014 confirmed unhealthy"});
  EXPECT_EQ(without_diagnostic(lines_starting("[overlay-health] recovery")),
            std::vector<std::string>{"[overlay-health] recovery begin show_id=1 failure_class=render_ack_missing"});
  // Recovery keeps show id 1 and raises the generation, which is how an acknowledgement from the
  // old page can be told from one by the new page.
  EXPECT_EQ(ws.active_generation.load(), 1u);
  EXPECT_EQ(health(show)["recoveryStarted"], true);
  EXPECT_EQ(health(show)["recoverySucceeded"], false);
  EXPECT_NE(app.win.token_of("overlay"), old_token);  // a new window
  // The diagnosis starts over with the new window and moves on as its page reports: not started,
  // incomplete, not ready.
  EXPECT_EQ(health(show)["failureClass"], "page_load_not_started");

  // A late acknowledgement of the old page is stale.
  ack(show, 0);
  EXPECT_EQ(last_of(lines_starting("[overlay-health] stale ack")),
            "[overlay-health] stale ack show_id=1 generation=0 active_show_id=1 active_generation=1");

  // The new page loads, reports ready and acknowledges generation 1.
  app.win.page_load("overlay", shell::PageLoad::Started);
  EXPECT_EQ(health(show)["failureClass"], "page_load_incomplete");
  app.win.page_load("overlay", shell::PageLoad::Finished);
  EXPECT_EQ(health(show)["failureClass"], "renderer_not_ready");
  app.clear_emitted();
  overlay::overlay_ready(ws, app, 1.0);
  ASSERT_EQ(app.overlay_states().size(), 1u);
  EXPECT_EQ(app.overlay_states()[0]["_overlayGeneration"], 1);
  clock->advance(100ms);
  ack(show, 1);
  // The acknowledgement came 100 ms into the recovery, and 100 + 1900 reaches the 2000 ms mark.
  // The logged latency is therefore 2000, the time of the verdict, not 100.
  clock->advance(1900ms);
  auto recovery = lines_starting("[overlay-health] recovery");
  ASSERT_EQ(recovery.size(), 2u);
  EXPECT_EQ(without_diagnostic({recovery[1]}), std::vector<std::string>{"[overlay-health] recovery OK show_id=1 latency_ms=2000"});
  EXPECT_EQ(health(show)["recoverySucceeded"], true);
}

TEST_F(Health, RecoveryWithoutAnAckFails) {
  prewarmed_window();
  auto show = presented();
  clock->advance(1900ms);
  EXPECT_EQ(health(show)["recoveryStarted"], true);
  // No page load is reported for the replacement window, so when the 2000 ms run out the failure
  // still names the first loading stage.
  clock->advance(2000ms);
  EXPECT_EQ(without_diagnostic(lines_starting("[overlay-health] recovery FAILED")),
            std::vector<std::string>{
                "[overlay-health] recovery FAILED show_id=1 reason=no_render_ack failure_class=page_load_not_started"});
  // Recovery is tried once per show.
  EXPECT_EQ(lines_starting("[overlay-health] recovery begin").size(), 1u);
}

TEST_F(Health, StuckWindowGivesStaleHandleAndNoSecondWindow) {
  prewarmed_window();
  presented();
  // From here a destroy request leaves the window in place. Recovery looks for its disappearance
  // 20 times, 25 ms apart, which makes the 500 ms advanced below, and then gives up without
  // creating another window.
  app.win.ignore_destroy(true);
  const std::string token = app.win.token_of("overlay");
  clock->advance(1900ms);
  clock->advance(500ms);  // the 20 looks 25 ms apart
  EXPECT_EQ(without_diagnostic(lines_starting("[overlay-health] recovery FAILED")),
            std::vector<std::string>{"[overlay-health] recovery FAILED show_id=1 reason=stale_handle"});
  EXPECT_EQ(app.win.token_of("overlay"), token);
  EXPECT_TRUE(lines_starting("[overlay-health] create dispatched show_id=1").empty());
}

TEST_F(Health, FailedDestroyIsLogged) {
  prewarmed_window();
  presented();
  // The failure is scripted before phase 2, because that is when recovery asks for the window to
  // be destroyed.
  app.win.fail("destroy");
  clock->advance(1900ms);
  clock->advance(500ms);
  EXPECT_EQ(lines_starting("[overlay-health] destroy FAILED"),
            std::vector<std::string>{"[overlay-health] destroy FAILED show_id=1 error=shell: destroy failed (scripted)"});
}

TEST_F(Health, AckBetweenPhasesStopsTheWatchdog) {
  prewarmed_window();
  auto show = presented();
  clock->advance(1200ms);
  // Phase 1 has already fired at 1200 ms. The acknowledgement lands before phase 2 at 1900 ms, and
  // the long advance afterwards covers the time a recovery would have needed.
  ack(show, 0);
  clock->advance(3000ms);
  EXPECT_TRUE(lines_starting("[overlay-health] ack timeout phase=2").empty());
  EXPECT_TRUE(lines_starting("[overlay-health] recovery").empty());
}

// A watchdog belongs to one show id and must stay silent once that show is hidden or replaced.
// Show 1 is hidden after 1000 ms. Show 2 is replaced after 1000 ms, so 300 ms later its own check
// is due while show 3 is only 300 ms old and is acknowledged in time.
TEST_F(Health, HideOrNewShowRetiresTheWatchdog) {
  prewarmed_window();
  presented();
  clock->advance(1000ms);
  overlay::hide_overlay(ws, app);
  clock->advance(3000ms);
  auto second = presented();
  clock->advance(1000ms);
  overlay::present_overlay_window(ws, app, Json{{"state", "toast"}});
  clock->advance(300ms);  // show 2's watchdog checks: superseded
  ack(3, 0);
  clock->advance(5000ms);
  EXPECT_TRUE(lines_starting("[overlay-health] ack timeout").empty());
  EXPECT_EQ(second, 2u);
}

// A report with healthy set to false is logged with its full data but does not count as an
// acknowledgement. The watchdog keeps running, so phase 1 still fires at 1200 ms.
TEST_F(Health, UnhealthyAckIsLoggedWholeAndStoresNothing) {
  prewarmed_window();
  auto show = presented();
  Json data = {{"showId", 1}, {"generation", 0}, {"healthy", false}, {"display", "none"}, {"rootWidth", 0}};
  overlay::overlay_render_ack(ws, app, data);
  EXPECT_EQ(lines_starting("[overlay-health] unhealthy"),
            std::vector<std::string>{
                R"([overlay-health] unhealthy render ack show_id=1 generation=0 detail={"showId":1,"generation":0,"healthy":false,"display":"none","rootWidth":0})"});
  EXPECT_EQ(health(show)["acked"], false);
  clock->advance(1200ms);
  EXPECT_EQ(lines_starting("[overlay-health] ack timeout phase=1").size(), 1u);
}

TEST_F(Health, AcknowledgementDataOfTheWrongShape) {
  prewarmed_window();
  struct Case {
    Json data;
    const char* line;
  };
  // Ids that cannot be read as unsigned integers become 0, and a healthy value that is not a
  // boolean counts as false. With no show presented, 0 and 0 are not stale, so these rows end as
  // unhealthy reports.
  const Case while_none[] = {
      {Json("ack"), "[overlay-health] unhealthy render ack show_id=0 generation=0 detail=\"ack\""},
      {Json::object(), "[overlay-health] unhealthy render ack show_id=0 generation=0 detail={}"},
      {Json{{"showId", -1}, {"generation", 0.5}, {"healthy", "yes"}},
       R"([overlay-health] unhealthy render ack show_id=0 generation=0 detail={"showId":-1,"generation":0.5,"healthy":"yes"})"},
  };
  for (const auto& c : while_none) {
    overlay::overlay_render_ack(ws, app, c.data);
    EXPECT_EQ(last_of(overlay_log()), c.line);
    EXPECT_EQ(ws.ack_show_id.load(), 0u);
  }
  presented();
  // With show 1 active the same zero ids are stale, and staleness is decided before health. The
  // floating-point 1.0 is not accepted as show id 1 and reads as 0. None of the rows may store an
  // acknowledgement.
  const Case during_show[] = {
      {Json(nullptr), "[overlay-health] stale ack show_id=0 generation=0 active_show_id=1 active_generation=0"},
      {Json{{"showId", 1.0}, {"generation", 0}, {"healthy", true}},
       "[overlay-health] stale ack show_id=0 generation=0 active_show_id=1 active_generation=0"},
      {Json{{"showId", 2}, {"generation", 0}, {"healthy", true}},
       "[overlay-health] stale ack show_id=2 generation=0 active_show_id=1 active_generation=0"},
  };
  for (const auto& c : during_show) {
    overlay::overlay_render_ack(ws, app, c.data);
    EXPECT_EQ(last_of(overlay_log()), c.line);
    EXPECT_EQ(ws.ack_show_id.load(), 0u);
  }
}

TEST_F(Health, ClippingLogAtItsThresholds) {
  prewarmed_window();
  auto show = presented();
  struct Case {
    Json extra;
    const char* line;
  };
  // The shortfall is the content height plus 16 minus the viewport height: 230 + 16 - 240 = 6 is
  // logged, while 224 gives 0 and is not. In the last row it is 40 + 16 - 64 = -8, and the clipped
  // top of 0.75 alone causes the line. A ratio missing from the data is printed as 0.
  const Case cases[] = {
      {Json{{"contentHeight", 230}, {"viewportHeight", 240}, {"viewportWidth", 360}, {"devicePixelRatio", 1}},
       "[overlay-scale] content clipped show_id=1 state=waiting clippedTopPx=0.00 shortfallPx=6.00 dpr=1 cssZoom=1.0000 "
       "viewport=360x240 content=360x230"},
      {Json{{"contentHeight", 224}, {"viewportHeight", 240}, {"clippedTop", 0}}, nullptr},
      {Json{{"contentHeight", 224.5}, {"viewportHeight", 240}}, nullptr},  // shortfall 0.5: not above
      {Json{{"contentHeight", 900}}, nullptr},                           // no viewport height: no shortfall
      {Json{{"clippedTop", 0.75}, {"contentHeight", 40}, {"viewportHeight", 64}, {"viewportWidth", 360.5}},
       "[overlay-scale] content clipped show_id=1 state=waiting clippedTopPx=0.75 shortfallPx=-8.00 dpr=0 cssZoom=1.0000 "
       "viewport=360.5x64 content=360x40"},
  };
  for (const auto& c : cases) {
    // Each row starts with an empty log, so a line left by an earlier row cannot satisfy or spoil
    // this one.
    std::filesystem::remove_all(paths::logs_dir());
    log::close_log_file();
    ack(show, 0, true, c.extra);
    auto lines = lines_starting("[overlay-scale] content clipped");
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.extra.dump();
    } else {
      EXPECT_TRUE(lines.empty()) << c.extra.dump();
    }
  }
}

// An acknowledgement also carries the page's pixel ratio. A ratio of 2 becomes the zoom and
// doubles the height from 200 to 400, while a ratio of 0 is ignored and the earlier zoom stays.
TEST_F(Health, ChangedRatioResizesTheOverlay) {
  prewarmed_window();
  auto show = presented(Json{{"state", "listening"}, {"streaming", true}});
  EXPECT_EQ(window()->size.height, 200);
  ack(show, 0, true, Json{{"devicePixelRatio", 2}});
  EXPECT_EQ(ws.css_zoom.get(), 2.0);
  EXPECT_EQ(window()->size.height, 400);
  ack(show, 0, true, Json{{"devicePixelRatio", 0}});
  EXPECT_EQ(ws.css_zoom.get(), 2.0);
}

TEST_F(Health, ReadyPageHidesThePrewarmedWindowOrShowsTheCurrentShow) {
  prewarmed_window();
  // The window is made visible by hand so that hiding it is an observable effect of the ready
  // call. The second half does the reverse: with a show active, ready brings a hidden window back
  // and sends its state again as a probe.
  ASSERT_TRUE(app.win.show("overlay").ok());
  overlay::overlay_ready(ws, app, std::nullopt);
  EXPECT_FALSE(window()->visible);
  EXPECT_GT(ws.renderer_ready_ms.load(), 0);
  presented();
  ASSERT_TRUE(app.win.hide("overlay").ok());
  app.clear_emitted();
  overlay::overlay_ready(ws, app, 1.0);
  EXPECT_TRUE(window()->visible);
  ASSERT_EQ(app.overlay_states().size(), 1u);
  EXPECT_EQ(app.overlay_states()[0]["_overlayProbe"], true);
  EXPECT_EQ(without_diagnostic(lines_starting("[overlay-health] renderer ready")),
            std::vector<std::string>{"[overlay-health] renderer ready show_id=1 generation=0"});
}

// Walks one window through its states and checks which class wins at each step. The order matters
// because several conditions can hold at once, and the earliest stage that failed is the one to
// report.
TEST_F(Health, FailureClassesInTheirOrder) {
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "handle_missing");
  {
    // The window is created with create_lock held by the caller, and the braces release it before
    // the diagnosis.
    std::lock_guard create(ws.create_lock);
    overlay::create_overlay_window(ws, app, overlay::OverlayLayout::Base, 360, false);
  }
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "page_load_not_started");
  // The page has not started loading here either, so the changed answer shows that an unreadable
  // position is reported ahead of the loading stages.
  app.win.fail("outer_position");
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "native_create_failed");
  app.win.page_load("overlay", shell::PageLoad::Started);
  app.win.page_load("overlay", shell::PageLoad::Finished);
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "renderer_not_ready");
  overlay::overlay_ready(ws, app, 1.0);
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "visibility_or_position");  // hidden
  ASSERT_TRUE(app.win.show("overlay").ok());
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "render_ack_missing");
  // The window is still visible, so its position alone has to produce the class that a hidden
  // window had above.
  ASSERT_TRUE(app.win.set_position("overlay", {-5000, 0}).ok());
  EXPECT_EQ(overlay::diagnose_overlay(ws, app), "visibility_or_position");  // off every monitor
  // A creation clears the page-load stamps of the window before it.
  ASSERT_TRUE(app.win.destroy("overlay").ok());
  {
    std::lock_guard create(ws.create_lock);
    overlay::create_overlay_window(ws, app, overlay::OverlayLayout::Fallback, 360, false);
  }
  Json report = overlay::overlay_page_load_report(ws, app);
  EXPECT_EQ(report["pageLoadStarted"], false);
  // An age of -1 means that no ready report has arrived since this window was created.
  EXPECT_EQ(report["rendererReadyAgeMs"], -1);
  EXPECT_FALSE(window()->ignore_cursor_events);  // a card window takes clicks
}

TEST_F(Health, PrewarmCreatesTheHiddenWindowUnlessAShowCameFirst) {
  overlay::start_overlay_prewarm(ws, app);
  settle(1);
  clock->advance(1500ms);
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->ignore_cursor_events);
  EXPECT_EQ(w->size.width, 360);
  // The whole list is compared, so an extra health line would fail the test too. The bounds put a
  // window 360 wide at x 780, centred on 960, with its lower edge at 944 + 64 = 1008.
  auto created = without_diagnostic(lines_starting("[overlay-health] "));
  EXPECT_EQ(created, (std::vector<std::string>{"[overlay-health] idle prewarm begin",
                                               "[overlay-health] create dispatched show_id=0 generation=0 prewarm=true "
                                               "initial_bounds=(780.0, 944.0, 360.0, 64.0) position_error=None "
                                               "show_error=None shell_visible=false"}));

  // A show and a hide within the delay: the window exists, the pre-warm does nothing.
  ASSERT_TRUE(app.win.destroy("overlay").ok());
  overlay::start_overlay_prewarm(ws, app);
  settle(1);
  overlay::present_overlay_window(ws, app, Json{{"state", "waiting"}});
  overlay::hide_overlay(ws, app);
  settle(4);
  clock->advance(1500ms);
  // The single line is the one from the first half. The second pre-warm has passed its delay by
  // now and must not have added another, even though the show was already hidden again.
  EXPECT_EQ(lines_starting("[overlay-health] idle prewarm begin").size(), 1u);
}

}  // namespace
}  // namespace vokra::testing
