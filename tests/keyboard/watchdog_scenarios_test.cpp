// Lost releases, the five-minute limit, restarts, failing starts and dead
// hooks, on virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/paths.h"
#include "keyboard/hook_manager.h"
#include "keyboard/input_watchdog.h"
#include "scenario_fixture.h"

namespace vokra::testing {
namespace {

using namespace vokra::win;

// Steps virtual time until the press is over; answers how long it took.
std::int64_t step_until_released(KeyboardScenario& t, platform::sim::VirtualClock& clock,
                                 const std::function<std::int64_t()>& gen, std::int64_t limit_ms) {
  std::int64_t start = clock.elapsed_ms();
  while (gen() != 0 && clock.elapsed_ms() - start < limit_ms) clock.advance(std::chrono::milliseconds(10));
  (void)t;
  return clock.elapsed_ms() - start;
}

TEST_F(KeyboardScenario, LostKeyUpIsReleasedBetween1700And1800Ms) {
  start("ControlRight");
  clock->advance(50ms);  // out of phase with the member watchdog
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  await_watchdogs();
  const std::int64_t pressed_at = clock->unix_ms();
  sim->lose_key_up(VK_RCONTROL);
  step_until_released(*this, *clock, [&] { return active_generation(); }, 5000);
  ASSERT_TRUE(app.wait_for("ptt-up"));
  auto up = app.named("ptt-up").at(0);
  EXPECT_EQ(up.payload["reason"], "missing_keyup_release");
  EXPECT_EQ(up.payload["keycode"], 163);
  const std::int64_t after = up.payload["timestamp"].get<std::int64_t>() - pressed_at;
  EXPECT_GE(after, 1700);
  EXPECT_LE(after, 1800);
  EXPECT_EQ(mgr->binding()->pressed_mask.load(), 0u);
  clock->advance(3s);
  EXPECT_EQ(app.named("ptt-up").size(), 1u);
}

TEST_F(KeyboardScenario, OneWarningAt240sAndHardReleaseAt300s) {
  start("ControlRight");
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  await_watchdogs();
  const std::int64_t pressed_at = clock->unix_ms();
  sim->hold(VK_RCONTROL, 239900ms, 500ms);
  EXPECT_TRUE(app.named("ptt-timeout-warning").empty());
  sim->hold(VK_RCONTROL, 200ms, 100ms);
  auto warnings = app.named("ptt-timeout-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload["reason"], "timeout_warning");
  EXPECT_EQ(warnings[0].payload["keycode"], 163);
  EXPECT_NEAR(warnings[0].payload["timestamp"].get<double>() - pressed_at, 240000, 100);

  sim->hold(VK_RCONTROL, 59700ms, 500ms);
  EXPECT_GT(active_generation(), 0);
  step_until_released(*this, *clock, [&] { return active_generation(); }, 1000);
  ASSERT_TRUE(app.wait_for("ptt-up"));
  auto up = app.named("ptt-up").at(0);
  EXPECT_EQ(up.payload["reason"], "hard_timeout_release");
  EXPECT_NEAR(up.payload["timestamp"].get<double>() - pressed_at, 300000, 100);
  EXPECT_EQ(mgr->binding()->pressed_mask.load(), 0u);
  EXPECT_EQ(app.named("ptt-timeout-warning").size(), 1u);
  // The late key-up finds the press over: no second ptt-up.
  sim->key_up(VK_RCONTROL);
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down", 2));
  EXPECT_EQ(app.named("ptt-up").size(), 1u);
}

TEST_F(KeyboardScenario, MouseMembersAreExemptFromTheSilenceRule) {
  start("XButton1");
  sim->mouse(VK_XBUTTON1, true);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  await_watchdogs();
  clock->advance(30s);  // no repeats from a mouse button, and no release either
  EXPECT_GT(active_generation(), 0);
  EXPECT_TRUE(app.named("ptt-up").empty());
  clock->advance(271s);  // the five-minute limit still holds
  ASSERT_TRUE(app.wait_for("ptt-up"));
  EXPECT_EQ(app.named("ptt-up").at(0).payload["reason"], "hard_timeout_release");
}

TEST_F(KeyboardScenario, RestartWhileHeldSendsManagerStopAndOurOwnKeyUps) {
  start("ControlRight", "AltRight");
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  with_time_moving([&] { keyboard::shortcuts_changed(*mgr, app, Json("F8"), Json("AltRight"), Json("")); });
  ASSERT_TRUE(app.wait_for("ptt-up"));
  auto up = app.named("ptt-up").at(0);
  EXPECT_EQ(up.payload["reason"], "manager_stop");
  EXPECT_EQ(up.payload["keycode"], 163);
  EXPECT_EQ(up.payload["pttSetting"], "ControlRight");
  EXPECT_EQ(received().back(), (KeyRecord{VK_RCONTROL, false, true, LLKHF_INJECTED | LLKHF_UP}));
  EXPECT_FALSE(sim->input().GetAsyncKeyState(VK_RCONTROL) & 0x8000);
  EXPECT_EQ(mgr->binding()->ptt_setting, "F8");
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 1);  // the old hook is gone
  sim->key_down(VK_F8);
  ASSERT_TRUE(app.wait_for("ptt-down", 2));
  EXPECT_EQ(app.named("ptt-down").at(1).payload["pttSetting"], "F8");
  EXPECT_EQ(app.named("ptt-up").size(), 1u);
}

TEST_F(KeyboardScenario, StopWithAMouseBindingHeldInjectsNothing) {
  start("XButton1");
  sim->mouse(VK_XBUTTON1, true);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  stop();
  ASSERT_TRUE(app.wait_for("ptt-up"));
  EXPECT_EQ(app.named("ptt-up").at(0).payload["reason"], "manager_stop");
  EXPECT_TRUE(received().empty());
}


TEST_F(KeyboardScenario, StoredSettingsThatAreNotUsableFallBack) {
  struct Row {
    Json ptt;
    std::string effective;
    bool warns;
  };
  const std::vector<Row> rows = {
      {Json(nullptr), "ControlRight", false},
      {Json(42), "ControlRight", false},
      {Json::array({"F8"}), "ControlRight", false},
      {Json("controlright"), "ControlRight", true},
      {Json("ControlLeft+"), "ControlRight", true},
      {Json("F8"), "F8", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ptt.dump());
    auto before = read_log();
    with_time_moving([&] { keyboard::shortcuts_changed(*mgr_or_new(), app, row.ptt, Json(nullptr), Json(7)); });
    auto b = mgr->binding();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ptt_setting, row.effective);
    EXPECT_EQ(b->hands_free_setting, "AltRight");
    EXPECT_EQ(b->ai_toggle_setting, "");
    auto added = read_log().substr(before.size());
    EXPECT_EQ(added.find("level=WARN") != std::string::npos, row.warns) << added;
    if (row.warns) {
      EXPECT_NE(added.find(row.ptt.get<std::string>()), std::string::npos);
    }
  }
}

TEST_F(KeyboardScenario, EmptyPushToTalkSettingKeepsHandsFreeWorking) {
  start("", "AltRight");
  EXPECT_TRUE(sim->key_down(VK_RCONTROL));
  EXPECT_FALSE(sim->key_down(VK_RMENU));
  ASSERT_TRUE(app.wait_for("toggle-hands-free"));
  EXPECT_TRUE(app.named("ptt-down").empty());
  EXPECT_EQ(mgr->binding()->full_mask, 0u);
}

TEST_F(KeyboardScenario, FailingHookInstallReturnsAtOnceAndLeavesHooksOff) {
  sim->fail_hook_installs(WH_KEYBOARD_LL, 1);
  auto t0 = std::chrono::steady_clock::now();
  start("ControlRight");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(mgr->running());
  EXPECT_FALSE(keyboard::keyboard_status().hook_running.load());
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 0);
  EXPECT_TRUE(sim->key_down(VK_RCONTROL));
  // The next start succeeds.
  with_time_moving([&] { mgr->start(app, "ControlRight", "", ""); });
  EXPECT_TRUE(mgr->running());
  EXPECT_TRUE(keyboard::keyboard_status().hook_running.load());
}

// A hook thread that only gets going after start stopped waiting for it must
// not run a loop nobody can end: stop would wait for it forever.
TEST(HookStart, HookThreadReadyAfterStartGaveUpEndsByItself) {
  FakeApp app;
  auto sim = platform::sim::SimDesktop::create(platform::system_clock());
  auto go = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = go->get_future().share();
  keyboard::ThreadStarter late = [gate](const std::string& name, std::function<void()> body) {
    if (!name.empty()) return keyboard::default_thread_starter()(name, std::move(body));
    return std::thread([gate, body = std::move(body)] {
      gate.wait();
      body();
    });
  };
  keyboard::KeyboardHookManager mgr(sim, late);
  mgr.start(app, "ControlRight", "", "");  // gives up after its own wait
  EXPECT_FALSE(mgr.running());
  go->set_value();
  auto stopped = std::async(std::launch::async, [&] { mgr.stop(); });
  if (stopped.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "stop() still waits for a hook thread it cannot reach";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 0);
  EXPECT_TRUE(sim->key_down(VK_RCONTROL));  // the application gets the key
}

TEST_F(KeyboardScenario, DispatcherThatCannotStartLeavesHooksOffAndTheProgramRunning) {
  starter = [](const std::string& name, std::function<void()> body) {
    if (name == "ptt-dispatcher") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return keyboard::default_thread_starter()(name, std::move(body));
  };
  with_time_moving([&] { start("ControlRight"); });
  EXPECT_FALSE(mgr->running());
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 0);
  EXPECT_TRUE(sim->key_down(VK_RCONTROL));
}

TEST_F(KeyboardScenario, GoneDispatcherIsCountedAndLeavesNoPressActive) {
  starter = [](const std::string& name, std::function<void()> body) {
    if (name == "ptt-dispatcher") return std::thread([] {});  // ends at once, dropping its receiver
    return keyboard::default_thread_starter()(name, std::move(body));
  };
  start("ControlRight");
  auto& st = keyboard::keyboard_status();
  const auto fails = st.try_send_fail_count.load();
  sim->key_down(VK_RCONTROL);
  EXPECT_EQ(st.try_send_fail_count.load(), fails + 2);  // the diagnostic and the PttDown
  EXPECT_EQ(active_generation(), 0);
  EXPECT_EQ(mgr->binding()->pressed_mask.load(), 0u);
  sim->key_up(VK_RCONTROL);
  sim->key_down(VK_RCONTROL);  // a new press starts afresh, and fails the same way
  EXPECT_EQ(st.try_send_fail_count.load(), fails + 4);
  EXPECT_EQ(active_generation(), 0);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(KeyboardScenario, ReleaseWatchdogThatCannotStartEndsThePressAtOnce) {
  starter = [](const std::string& name, std::function<void()> body) {
    if (name == "ptt-release-watchdog") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return keyboard::default_thread_starter()(name, std::move(body));
  };
  start("ControlRight");
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-up"));
  EXPECT_EQ(app.named("ptt-up").at(0).payload["reason"], "watchdog_start_failed");
  for (int i = 0; i < 20000 && active_generation() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(active_generation(), 0);  // back to idle once the dispatcher finished the release
}

// Two claimants of one press in the same instant: the dispatcher, ending a
// press whose watchdog could not start, is held inside its ptt-up, and the
// key comes down again (it counts as pressed anew) and up. The key-up finds
// the press already being released and must leave it alone.
TEST_F(KeyboardScenario, KeyUpDuringAnotherClaimantsReleaseGivesNoSecondPttUp) {
  starter = [](const std::string& name, std::function<void()> body) {
    if (name == "ptt-release-watchdog") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return keyboard::default_thread_starter()(name, std::move(body));
  };
  // Shared with the dispatcher, and let go on every way out of the test: a
  // failed check must not leave the dispatcher held, nor holding state the
  // test's frame no longer has.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, go = false;
    void release() {
      {
        std::lock_guard l(m);
        go = true;
      }
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  struct Release {
    std::shared_ptr<Hold> h;
    ~Release() { h->release(); }
  } release_on_exit{hold};
  app.before_emit = [hold](std::string_view event) {
    if (event != "ptt-up") return;
    std::unique_lock l(hold->m);
    if (hold->held) return;
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(l, [&] { return hold->go; });
  };
  start("ControlRight");
  sim->key_down(VK_RCONTROL);
  {
    std::unique_lock l(hold->m);
    ASSERT_TRUE(hold->cv.wait_for(l, 30s, [&] { return hold->held; })) << "the dispatcher never ended the press";
  }
  ASSERT_LT(active_generation(), 0) << "the press is not being released";
  sim->key_down(VK_RCONTROL);
  sim->key_up(VK_RCONTROL);
  hold->release();
  for (int i = 0; i < 30000 && active_generation() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(active_generation(), 0);
  // The next press's ptt-down comes after everything the key-up could have sent.
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down", 2, 30s));
  std::vector<std::string> first_press;
  int downs = 0;
  for (const auto& e : app.events()) {
    if (e.event == "ptt-down" && ++downs == 2) break;
    if (downs == 1 && e.event == "ptt-up") first_press.push_back(e.payload["reason"].get<std::string>());
  }
  EXPECT_EQ(first_press, std::vector<std::string>{"watchdog_start_failed"});
}

TEST_F(KeyboardScenario, DroppedHookIsRefreshedOnceByTheInputWatchdog) {
  start("ControlRight");
  auto& st = keyboard::keyboard_status();
  keyboard::InputWatchdog watchdog(sim);
  const auto log_before = read_log();
  sim->key_down(VK_F24);  // a callback the watchdog can measure from
  sim->drop_hooks();
  clock->advance(10s);
  EXPECT_TRUE(sim->key_down(VK_RCONTROL));  // no hook saw it: the app got it
  EXPECT_TRUE(sim->key_up(VK_RCONTROL));
  clock->advance(1s);
  const auto refreshes = st.hook_refreshes.load();
  watchdog.pass();
  for (int i = 0; i < 10000 && st.hook_refreshes.load() == refreshes; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(st.hook_refreshes.load(), refreshes + 1);
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 1);
  EXPECT_FALSE(sim->key_down(VK_RCONTROL));
  ASSERT_TRUE(app.wait_for("ptt-down"));
  sim->key_up(VK_RCONTROL);

  // Still stalled on paper within 60 s: no second request.
  sim->drop_hooks();
  clock->advance(15s);
  sim->key_down(VK_F24);
  clock->advance(15s);
  watchdog.pass();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(st.hook_refreshes.load(), refreshes + 1);

  // Past 60 s a second request goes out, but the stall line waits 30 minutes.
  clock->advance(31s);
  watchdog.pass();
  for (int i = 0; i < 10000 && st.hook_refreshes.load() == refreshes + 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(st.hook_refreshes.load(), refreshes + 2);
  const auto added = read_log().substr(log_before.size());
  const auto first = added.find("[ptt-watchdog] input without hook callback");
  EXPECT_NE(first, std::string::npos) << added;
  EXPECT_EQ(added.find("[ptt-watchdog] input without hook callback", first + 1), std::string::npos) << added;
}

TEST_F(KeyboardScenario, WatchdogSnapshotLinesOnChangeAndHeartbeat) {
  start("ControlRight");
  auto& st = keyboard::keyboard_status();
  for (int i = 0; i < 20000 && !st.dispatcher_alive.load(); ++i) std::this_thread::sleep_for(1ms);
  st.last_watchdog_log_ms = 0;
  st.logged_hook_running = false;
  keyboard::InputWatchdog watchdog(sim);
  auto count = [](const std::string& log, const std::string& what) {
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  };
  auto before = read_log();
  watchdog.pass();  // first line: "change", the logged values start false
  watchdog.pass();  // nothing changed, within 10 minutes: silent
  st.try_send_fail_count.fetch_add(1);
  watchdog.pass();  // a failure count change alone
  clock->advance(601s);
  watchdog.pass();
  auto added = read_log().substr(before.size());
  EXPECT_EQ(count(added, "[ptt-watchdog] reason=change hook_running=true"), 2u) << added;
  EXPECT_EQ(count(added, "[ptt-watchdog] reason=heartbeat"), 1u) << added;
}

}  // namespace
}  // namespace vokra::testing
