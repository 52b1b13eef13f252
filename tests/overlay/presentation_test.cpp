// Presentation, updates, hide and the topmost keeper.
#include "overlay/layout.h"
#include "overlay/presentation.h"
#include <map>

#include "overlay_fixture.h"

namespace vokra::testing {
namespace {

using overlay::OverlayLayout;

// Drives presentations, updates and hides, then reads the outcome from ws, the headless window,
// the emitted payloads and the log. A present takes the next show id, places and shows the window
// and starts a watchdog and a keeper thread; an update changes payload and layout within the
// current show; a hide sets the active id to 0, blanks the page and hides the window 80 ms later
// from a waiting thread. settle() counts these sleepers, two for each show and one for each
// pending hide, and must come before the clock is advanced, or a thread not yet asleep would miss
// the step.
class Presentation : public OverlayFixture {
 protected:
  std::uint64_t present(const Json& payload) { return overlay::present_overlay_window(ws, app, payload); }
};

// A hide clears the active id but not the counter behind it, so the next show gets 2, not 1 again.
// Reusing an id would let a thread left from the first show take the second for its own.
TEST_F(Presentation, ShowIdsCountOnAcrossHides) {
  prewarmed_window();
  EXPECT_EQ(present(Json{{"state", "waiting"}}), 1u);
  overlay::hide_overlay(ws, app);
  EXPECT_EQ(ws.active_show_id.load(), 0u);
  EXPECT_EQ(present(Json{{"state", "waiting"}}), 2u);
  EXPECT_EQ(ws.active_show_id.load(), 2u);
  auto w = window();
  EXPECT_TRUE(w->visible);
  // Showing the overlay must leave the keyboard focus where it was.
  EXPECT_FALSE(w->focused);
}

// A hide may carry the id of the show it is meant for. Here the toast is show 1 and the waiting
// pill show 2, so a hide for 1 only writes a log line, while a hide for 2 clears the id and stores
// the blank payload.
TEST_F(Presentation, AHideNamingAnEarlierShowLeavesTheCurrentOneShowing) {
  prewarmed_window();
  const std::uint64_t card = present(Json{{"state", "toast"}});
  const std::uint64_t next = present(Json{{"state", "waiting"}});
  // Drops what the two presentations sent, so that the check below sees only what the skipped hide
  // emits.
  app.clear_emitted();
  overlay::hide_overlay(ws, app, card);
  EXPECT_EQ(ws.active_show_id.load(), next);
  EXPECT_EQ(ws.payload.get(), (Json{{"state", "waiting"}}));
  EXPECT_TRUE(app.overlay_states().empty());
  EXPECT_EQ(lines_starting("[overlay-health] hide skipped").size(), 1u);
  overlay::hide_overlay(ws, app, next);
  EXPECT_EQ(ws.active_show_id.load(), 0u);
  EXPECT_EQ(ws.payload.get(), (Json{{"state", "blank"}}));
}

// The stored payload is returned as it is, whatever its type. Only when nothing is stored or the
// last hide left the blank payload does the waiting one take its place.
TEST_F(Presentation, ShowOverlayPresentsTheStoredOrTheWaitingPayload) {
  prewarmed_window();
  const Json waiting = Json{{"state", "waiting"}, {"elapsedSec", 0}};
  EXPECT_EQ(overlay::show_overlay_payload(ws), waiting);  // nothing stored yet
  const Json card = Json{{"state", "fallback"}, {"fallbackText", "hello"}, {"cardToken", 7}};
  present(card);
  EXPECT_EQ(overlay::show_overlay_payload(ws), card);
  // Presenting the stored card again is a new show with its own id, although the payload is the
  // same.
  const auto again = overlay::present_overlay_window(ws, app, overlay::show_overlay_payload(ws));
  EXPECT_EQ(again, 2u);
  EXPECT_EQ(ws.payload.get(), card);
  overlay::hide_overlay(ws, app);
  EXPECT_EQ(ws.payload.get(), (Json{{"state", "blank"}}));
  EXPECT_EQ(overlay::show_overlay_payload(ws), waiting);  // not the blank one
  ws.payload.set(Json("text"));
  EXPECT_EQ(overlay::show_overlay_payload(ws), Json("text"));  // any other type, unchanged
}

TEST_F(Presentation, PresentLogsAndEmitsWithTheProbe) {
  prewarmed_window();
  app.clear_emitted();
  // The payload has no state, which the log reports as unknown, and brings its own _overlayProbe.
  // The emitted copy overrides that field with true and adds show id and generation; the stored
  // payload keeps false.
  present(Json{{"elapsedSec", 3}, {"_overlayProbe", false}});
  auto states = app.overlay_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], (Json{{"elapsedSec", 3}, {"_overlayProbe", true}, {"_overlayShowId", 1}, {"_overlayGeneration", 0}}));
  EXPECT_EQ(ws.payload.get(), (Json{{"elapsedSec", 3}, {"_overlayProbe", false}}));  // stored untouched
  // This line is written before the native show, hence overlayVisible=Some(false). The snapshot in
  // the line checked next is taken after it and says visible.
  EXPECT_EQ(lines_starting("[overlay-health] present"),
            std::vector<std::string>{
                "[overlay-health] present show_id=1 state=unknown generation=0 uptimeSec=0 gdi=0 user=1 overlayVisible=Some(false)"});
  auto shown = lines_starting("[overlay-health] native show");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "[overlay-health] native show OK show_id=1 snapshot={\"handleExists\":true,\"intersectsAnyMonitor\":true,"
            "\"position\":{\"x\":780,\"y\":944},\"primaryMonitor\":{\"height\":1080,\"scaleFactor\":1.0,\"width\":1920,"
            "\"x\":0,\"y\":0},\"size\":{\"height\":64,\"width\":360},\"visible\":true}");
}

// The probe and id fields can only be added to an object, so a plain string is stored and logged
// but not sent to the page. The show itself still counts and gets an id.
TEST_F(Presentation, TextPayloadIsStoredButNeverEmitted) {
  prewarmed_window();
  app.clear_emitted();
  EXPECT_EQ(present(Json("hello")), 1u);
  EXPECT_TRUE(app.overlay_states().empty());
  EXPECT_EQ(ws.payload.get(), Json("hello"));
  // Compares the first 51 characters only, which end just after the state; the counters behind it
  // are not the subject here.
  EXPECT_EQ(lines_starting("[overlay-health] present").at(0).substr(0, 51), "[overlay-health] present show_id=1 state=unknown ge");
  settle(2);  // its watchdog and keeper run all the same
}

TEST_F(Presentation, MissingWindowIsCreatedShownAndLeftToTheReadyPage) {
  present(Json{{"state", "waiting"}});
  EXPECT_TRUE(app.overlay_states().empty());  // the new page has not loaded yet
  auto log = overlay_log();
  // Stops the test before log[2] is read from a shorter vector.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "[overlay-health] present show_id=1 state=waiting generation=0 uptimeSec=0 gdi=0 user=0 overlayVisible=None");
  EXPECT_EQ(log[1], "[overlay-health] handle missing show_id=1 \u2014 creating");
  // Ages of -1 stand for page steps that have not happened yet. The window is already visible
  // here, before its page has loaded.
  EXPECT_EQ(log[2],
            "[overlay-health] create dispatched show_id=1 generation=0 prewarm=false initial_bounds=(780.0, 944.0, 360.0, 64.0) "
            "position_error=None show_error=None shell_visible=true diagnostic={\"pageLoadFinished\":false,"
            "\"pageLoadFinishedAgeMs\":-1,\"pageLoadStarted\":false,\"pageLoadStartedAgeMs\":-1,\"rendererReady\":false,"
            "\"rendererReadyAgeMs\":-1,\"window\":{\"handleExists\":true,\"intersectsAnyMonitor\":true,\"position\":{\"x\":780,"
            "\"y\":944},\"primaryMonitor\":{\"height\":1080,\"scaleFactor\":1.0,\"width\":1920,\"x\":0,\"y\":0},\"size\":{"
            "\"height\":64,\"width\":360},\"visible\":true}}");
  auto w = window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->transparent);
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->skip_taskbar);
  EXPECT_EQ(w->title, "Vokra Overlay");
  EXPECT_TRUE(w->ignore_cursor_events);

  // The page loads and reports ready: the window is shown and the payload probed.
  app.win.page_load("overlay", shell::PageLoad::Started);
  // Started, Finished and then ready is the order of a real page load. Only the ready call sends
  // the payload stored by the presentation, still under show id 1.
  app.win.page_load("overlay", shell::PageLoad::Finished);
  overlay::overlay_ready(ws, app, 1.0);
  auto states = app.overlay_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["_overlayProbe"], true);
  EXPECT_EQ(states[0]["_overlayShowId"], 1);
  EXPECT_EQ(lines_starting("[overlay-health] page load finished"),
            std::vector<std::string>{"[overlay-health] page load finished show_id=1 generation=0 url=overlay.html"});
}

TEST_F(Presentation, CreationFailureIsTheOnlyTraceAndTheNextShowTriesAgain) {
  // The scripted failure is used up by the first presentation, so the second one can build the
  // window.
  app.win.fail("build");
  present(Json{{"state", "waiting"}});
  // The prefix also matches the line of a successful creation, so a list of exactly one line shows
  // that none was written.
  EXPECT_EQ(lines_starting("[overlay-health] create"),
            std::vector<std::string>{"[overlay-health] create FAILED show_id=1 generation=0 bounds=(780.0, 944.0, 360.0, 64.0) "
                                     "error=shell: build failed (scripted)"});
  EXPECT_FALSE(window());
  present(Json{{"state", "waiting"}});
  EXPECT_TRUE(window());
}

// One window goes through all rows, so the flag has to change in both directions: a card makes the
// window take the mouse and the next pill or toast must let clicks through again.
TEST_F(Presentation, OnlyCardsTakeTheMouse) {
  prewarmed_window();
  const std::pair<const char*, bool> cases[] = {
      {R"({"state":"waiting"})", true},  {R"({"state":"fallback"})", false},
      {R"({"state":"listening","streaming":true})", true}, {R"({"state":"failure"})", false},
      {R"({"state":"toast"})", true},
  };
  for (const auto& [payload, click_through] : cases) {
    present(Json::parse(payload));
    EXPECT_EQ(window()->ignore_cursor_events, click_through) << payload;
    EXPECT_TRUE(window()->visible) << payload;
  }
}

TEST_F(Presentation, NativeShowFailuresAreLoggedAndThePresentationGoesOn) {
  prewarmed_window();
  app.win.fail("show");
  // Placement makes a set_always_on_top call of its own and drops its error. The count of 2
  // reaches past it to the raise after the show, whose error is logged as top_error.
  app.win.fail("set_always_on_top", 2);
  app.win.fail("set_size");
  app.clear_emitted();
  EXPECT_EQ(present(Json{{"state", "waiting"}}), 1u);
  auto line = lines_starting("[overlay-health] native show").at(0);
  // Cuts the line before the snapshot, so the check covers the three error texts alone.
  EXPECT_EQ(line.substr(0, line.find(" snapshot=")),
            "[overlay-health] native show FAILED show_id=1 position_error=Some(\"position=None size=Some(shell: set_size "
            "failed (scripted))\") show_error=Some(\"shell: show failed (scripted)\") top_error=Some(\"shell: "
            "set_always_on_top failed (scripted)\")");
  // The page still gets its payload after the native calls failed.
  EXPECT_EQ(app.overlay_states().size(), 1u);
  settle(2);
}

TEST_F(Presentation, UpdatesPlaceOnlyWhenTheLayoutChanges) {
  prewarmed_window();
  present(Json{{"state", "waiting"}});
  settle(2);  // the keeper's first raise is done
  // Read only after settle(2). Taken earlier, the keeper's first raise could still arrive and look
  // like one made by an update.
  const auto raises_before = window()->raises;
  app.clear_emitted();
  auto update = [&](const char* payload) { overlay::set_overlay_state(ws, app, Json::parse(payload)); };

  update(R"({"state":"listening","streaming":true})");
  EXPECT_EQ(lines_starting("[overlay-layout]"),
            std::vector<std::string>{"[overlay-layout] Some(Base) -> Streaming state=listening streaming=true mic_hint=false"});
  EXPECT_EQ(window()->size.height, 200);
  EXPECT_TRUE(window()->ignore_cursor_events);

  // The size 1 x 1 serves as a marker: it survives the next two updates only if neither of them
  // places the window.
  ASSERT_TRUE(app.win.set_size("overlay", {1, 1}).ok());  // a second placement would undo this
  update(R"({"state":"listening","streaming":true})");
  update(R"({"state":"thinking"})");  // stays Streaming
  EXPECT_EQ(lines_starting("[overlay-layout]").size(), 1u);
  EXPECT_EQ(window()->size.height, 1);
  ASSERT_EQ(app.overlay_states().size(), 3u);  // every update is emitted
  EXPECT_EQ(app.overlay_states().back()["_overlayProbe"], false);

  update(R"({"state":"fallback","fallbackText":"x"})");
  EXPECT_EQ(window()->size.height, 224);
  EXPECT_FALSE(window()->ignore_cursor_events);
  EXPECT_TRUE(window()->visible);
  // Hides the window behind the overlay's back, without hide_overlay(), so the placed layout stays
  // recorded. The change from Fallback to Failure may show the window again; the second failure
  // payload keeps the layout and must not.
  ASSERT_TRUE(app.win.hide("overlay").ok());
  update(R"({"state":"failure","recovery":"a"})");
  ASSERT_TRUE(app.win.hide("overlay").ok());
  update(R"({"state":"failure","recovery":"b"})");  // same card: no show, no placement
  EXPECT_FALSE(window()->visible);
  EXPECT_EQ(ws.payload.get(), (Json{{"state", "failure"}, {"recovery", "b"}}));  // replaced, never merged
  EXPECT_EQ(window()->raises, raises_before);  // updates never raise

  // The JSON null is not an object, so the layout falls back from Failure to Base and the state is
  // logged as unknown.
  update("null");
  EXPECT_EQ(last_of(lines_starting("[overlay-layout]")), "[overlay-layout] Some(Failure) -> Base state=unknown streaming=false mic_hint=false");
}

// An update places the window when its size changes, even if the layout keeps its name. Base
// follows the base width directly, from 200 to 300 and back, and each change logs Base -> Base.
TEST_F(Presentation, AnUpdateThatWidensThePillPlacesTheWindowAgain) {
  prewarmed_window();
  present(Json{{"state", "listening"}, {"baseWidth", 200}});
  EXPECT_EQ(window()->size.width, 200);
  auto update = [&](const char* payload) { overlay::set_overlay_state(ws, app, Json::parse(payload)); };

  // A warning that needs more room than the preset: same layout, wider window.
  update(R"({"state":"listening","warning":"Move closer to the mic","baseWidth":300})");
  EXPECT_EQ(window()->size.width, 300);
  EXPECT_EQ(last_of(lines_starting("[overlay-layout]")), "[overlay-layout] Some(Base) -> Base state=listening streaming=false mic_hint=false");
  // Frames of the same width place nothing; the warning gone, the preset's width returns.
  ASSERT_TRUE(app.win.set_size("overlay", {1, 1}).ok());
  // The width 1 set just before shows whether this frame placed the window.
  update(R"({"state":"listening","baseWidth":300})");
  EXPECT_EQ(window()->size.width, 1);
  update(R"({"state":"listening","warning":"","baseWidth":200})");
  EXPECT_EQ(window()->size.width, 200);
  // Above 480 the mic-hint layout follows the base width too; below, its size does not change.
  update(R"({"state":"listening","micSourceLabel":"USB","baseWidth":400})");
  // The hint layout is max(480, base width) wide, so 400 and 460 both give 480 and the second adds
  // no line. At 560 the width changes and the window is placed again.
  const auto placed = lines_starting("[overlay-layout]").size();
  update(R"({"state":"listening","micSourceLabel":"USB","baseWidth":460})");
  EXPECT_EQ(lines_starting("[overlay-layout]").size(), placed);
  update(R"({"state":"listening","micSourceLabel":"USB","baseWidth":560})");
  EXPECT_EQ(window()->size.width, 560);
}

TEST_F(Presentation, UpdateAfterHidePlacesTheHiddenWindowOnThePrimaryMonitor) {
  app.win.set_monitors({monitor(0, 0, 1920, 1080, 1, {0, 0, 1920, 1040}),
                        monitor(1920, 0, 1920, 1080, 1, {1920, 0, 3840, 1040}, false)});
  // The window in front lies on the second monitor, which starts at x = 1920.
  foreground_at({2000, 100, 3000, 900});
  prewarmed_window();
  present(Json{{"state", "waiting"}});
  EXPECT_EQ(window()->position.x, 1920 + 780);  // on the monitor in front
  overlay::hide_overlay(ws, app);
  settle(3);
  // Runs the deferred hide, so the update below meets a hidden window.
  clock->advance(80ms);
  // The hide forgot both the placed layout and the target work area. The log therefore starts from
  // None, and the window goes to the primary monitor at x = 780. A listening update does not show
  // it.
  overlay::set_overlay_state(ws, app, Json{{"state", "listening"}, {"elapsedSec", -3}, {"bars", Json::array()}});
  EXPECT_EQ(last_of(lines_starting("[overlay-layout]")), "[overlay-layout] None -> Base state=listening streaming=false mic_hint=false");
  EXPECT_EQ(window()->position.x, 780);
  EXPECT_FALSE(window()->visible);
  // Fallback is 520 wide, so on the primary x = (1920 - 520) / 2 = 700.
  overlay::set_overlay_state(ws, app, Json{{"state", "fallback"}});
  EXPECT_TRUE(window()->visible);  // a card shows itself again
  EXPECT_EQ(window()->position.x, 700);
}

// Without a window the layout and payload are still kept in ws, but nothing is emitted, logged or
// created.
TEST_F(Presentation, UpdateWithoutWindowOnlyStores) {
  overlay::set_overlay_state(ws, app, Json{{"state", "fallback"}});
  EXPECT_EQ(ws.layout.get(), OverlayLayout::Fallback);
  EXPECT_EQ(ws.payload.get(), (Json{{"state", "fallback"}}));
  EXPECT_TRUE(app.overlay_states().empty());
  EXPECT_TRUE(overlay_log().empty());
}

TEST_F(Presentation, HideBlanksThenHidesAfterTheDelay) {
  prewarmed_window();
  present(Json{{"state", "listening"}, {"streaming", true}});
  settle(2);
  app.clear_emitted();
  overlay::hide_overlay(ws, app);
  // The blank payload carries show id 0, because the active id is cleared before it is sent.
  const Json blank = {{"state", "blank"}, {"_overlayShowId", 0}, {"_overlayGeneration", 0}, {"_overlayProbe", false}};
  EXPECT_EQ(app.overlay_states(), std::vector<Json>{blank});
  EXPECT_EQ(lines_starting("[overlay-health] blank"),
            std::vector<std::string>{"[overlay-health] blank before hide prev_layout=Streaming delay_ms=80"});
  EXPECT_TRUE(window()->ignore_cursor_events);
  // Layout, placed layout and target are reset at once, not after the delay, so the next show
  // starts from Base and does not inherit the old place.
  EXPECT_EQ(ws.layout.get(), OverlayLayout::Base);
  EXPECT_FALSE(ws.placed_layout.get().has_value());
  EXPECT_FALSE(ws.target_work_area.get().has_value());
  settle(3);
  // 79 ms and then 1 ms pin the delay to exactly 80.
  clock->advance(79ms);
  EXPECT_TRUE(window()->visible);
  clock->advance(1ms);
  EXPECT_FALSE(window()->visible);
}

TEST_F(Presentation, PresentWithinTheDelayCancelsTheHide) {
  prewarmed_window();
  present(Json{{"state", "waiting"}});
  settle(2);
  overlay::hide_overlay(ws, app);
  settle(3);
  clock->advance(30ms);
  present(Json{{"state", "waiting"}});
  // Two threads of each show and the one pending hide make five sleepers.
  settle(5);
  // 30 + 50 = 80 ms brings the deferred hide to its time. It finds show 2 active and only logs
  // that it was skipped.
  clock->advance(50ms);
  EXPECT_TRUE(window()->visible);
  EXPECT_EQ(lines_starting("[overlay-health] deferred"),
            std::vector<std::string>{"[overlay-health] deferred hide skipped \u2014 a new present already started"});
}

// The deferred hide checks for a newer show when it wakes and once more on the UI thread. With the
// first check alone, a show that arrives between the two would be hidden.
TEST_F(Presentation, PresentBetweenTheDeferredChecksIsNotHidden) {
  prewarmed_window();
  present(Json{{"state", "waiting"}});
  settle(2);
  overlay::hide_overlay(ws, app);
  settle(3);
  // The new show lands after the deferred hide's first check, just before
  // its hide runs on the UI thread.
  app.before_next_ui_task([&] { present(Json{{"state", "listening"}}); });
  clock->advance(80ms);
  EXPECT_TRUE(window()->visible);
  EXPECT_EQ(ws.active_show_id.load(), 2u);
  EXPECT_EQ(lines_starting("[overlay-health] deferred").size(), 1u);
}

// Each hide starts its own 80 ms wait, so the first is due at 80 and the second, called 10 ms
// later, at 90. The second logs prev_layout=Base because the first has already reset the layout.
TEST_F(Presentation, TwoHidesTwoDeferredHides) {
  prewarmed_window();
  present(Json{{"state", "listening"}, {"streaming", true}});
  settle(2);
  overlay::hide_overlay(ws, app);
  settle(3);
  clock->advance(10ms);
  overlay::hide_overlay(ws, app);
  EXPECT_EQ(lines_starting("[overlay-health] blank"),
            (std::vector<std::string>{"[overlay-health] blank before hide prev_layout=Streaming delay_ms=80",
                                      "[overlay-health] blank before hide prev_layout=Base delay_ms=80"}));
  settle(4);
  clock->advance(70ms);
  EXPECT_FALSE(window()->visible);
  // The first deferred hide has run by now. Showing the window by hand and letting the next hide
  // call fail gives the second one, due in 10 ms, an error to log.
  app.win.fail("hide");
  ASSERT_TRUE(app.win.show("overlay").ok());
  clock->advance(10ms);
  EXPECT_EQ(lines_starting("[overlay-diag]"),
            std::vector<std::string>{"[overlay-diag] hide FAILED prev_layout=Base hide_err=shell: hide failed (scripted)"});
}

// With the window destroyed there is no page to blank: the show ends, but the stored payload stays
// waiting and no blank line is logged.
TEST_F(Presentation, HideWithoutWindowOnlyEndsTheShow) {
  present(Json{{"state", "waiting"}});
  ASSERT_TRUE(app.win.destroy("overlay").ok());
  app.clear_emitted();
  overlay::hide_overlay(ws, app);
  EXPECT_EQ(ws.active_show_id.load(), 0u);
  EXPECT_TRUE(app.overlay_states().empty());
  EXPECT_TRUE(lines_starting("[overlay-health] blank").empty());
  EXPECT_EQ(ws.payload.get(), (Json{{"state", "waiting"}}));
}

TEST_F(Presentation, KeeperRaisesEvery400msUntilSuperseded) {
  prewarmed_window();
  present(Json{{"state", "waiting"}});
  settle(2);
  const auto after_show = window()->raises;  // the native show's raise and the keeper's first
  clock->advance(400ms);
  EXPECT_EQ(window()->raises, after_show + 1);
  clock->advance(400ms);
  EXPECT_EQ(window()->raises, after_show + 2);
  // Set directly, not through a presentation, so no new threads start and any further raise could
  // only come from the old keeper.
  ws.active_show_id = 5;  // a newer show: the old keeper stops at its next check without raising
  clock->advance(400ms);
  EXPECT_EQ(window()->raises, after_show + 2);
  EXPECT_EQ(clock->sleepers(), 0);  // keeper and watchdog of show 1 have both retired
}

}  // namespace
}  // namespace vokra::testing

namespace vokra::testing {
namespace {

// Presentations racing each other: whatever the page is sent always pairs a
// payload with the show id the presentation of that payload answered.
TEST_F(Presentation, RacingPresentationsNeverPairAPayloadWithAnotherShowsId) {
  prewarmed_window();
  // 4 threads with 40 presentations each make 160 shows. The clock stands still in this test, so
  // their watchdogs and keepers sleep until TearDown ends the shows and advances it.
  constexpr int kThreads = 4, kEach = 40;
  std::mutex mu;
  std::map<std::uint64_t, Json> answered;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The pair of caller and n is unique to each call, so a payload sent under a wrong id is
        // recognised.
        Json payload = {{"state", "waiting"}, {"caller", t}, {"n", i}};
        auto id = overlay::present_overlay_window(ws, app, payload);
        // The lock guards only the map. Taking it before the presentation would make the calls run
        // one after another, with no race left to test.
        std::lock_guard l(mu);
        answered[id] = payload;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Two presentations given the same id would share one map entry and bring the count below 160.
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const Json& sent : app.overlay_states()) {
    const auto id = sent["_overlayShowId"].get<std::uint64_t>();
    EXPECT_EQ(sent["caller"], answered[id]["caller"]) << "show " << id;
    EXPECT_EQ(sent["n"], answered[id]["n"]) << "show " << id;
  }
}

}  // namespace
}  // namespace vokra::testing
