/*
 * Runs the application's setup against a fake app, an in-memory database and a simulated desktop,
 * then checks the steps it reports and the windows, log lines and settings it leaves. The fixture
 * registers the shared state and a hidden main window, and its setup() parses a list of flags and
 * passes the result to startup::setup_app. A test may call setup() several times; the app,
 * registry and database keep what the earlier call left, so such tests reset what they measure.
 * The watchdog test moves a virtual clock by hand, while the pre-warm test polls in real time up
 * to a deadline. The last two tests need no app and check the command-line parser and the shortcut
 * settings directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"
#include "fake_app.h"
#include "main/managed_state.h"
#include "overlay/overlay_window.h"
#include "main/startup.h"
#include "shell/facilities.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"
#include "storage/database.h"

namespace vokra {
namespace {

using testing::FakeApp;

// gtest builds a new fixture for each test, so settings, windows and recorded events do not carry
// over between tests. The log folder lies outside the fixture, so tests that must not see older
// lines clear it themselves.
struct SetupFixture : ::testing::Test {
  // Setup starts detached threads (the overlay pre-warm) that may wake after
  // the test; in the program the app outlives them, so here it is never freed.
  FakeApp& app = *new FakeApp;
  // A new in-memory database holds no auto-launch settings, so the first setup of a test counts as
  // a first run unless the test stores them beforehand.
  std::shared_ptr<storage::Storage> storage = storage::open_storage_with_recovery(":memory:", {});
  startup::AppContext context = startup::generate_app_context();

  // Registers what setup looks up in the registry. The main window starts hidden and at 800x600,
  // so a test can tell a window that setup showed, or the watchdog rebuilt, from this one.
  void SetUp() override {
    app.registry.manage<storage::Storage>(storage);
    app.registry.manage<KeyboardHookManager>(std::make_shared<KeyboardHookManager>());
    app.registry.manage<ContextDetector>(std::make_shared<ContextDetector>());
    ASSERT_TRUE(app.win.create("main", "index.html", {800, 600}, false).ok());
  }

  // The watchdogs and the foreground watcher run on a simulated desktop
  // whose clock moves only when a test says so.
  std::shared_ptr<platform::sim::VirtualClock> clock = std::make_shared<platform::sim::VirtualClock>();
  // Must stay declared after clock: members are initialised in declaration order, and create()
  // would otherwise receive a pointer not yet constructed.
  std::shared_ptr<platform::sim::SimDesktop> desktop = platform::sim::SimDesktop::create(clock);
  std::vector<std::string> steps;

  // Can be called repeatedly within a test: the recorded steps are cleared and the tray replaced,
  // but the registry, windows and storage stay as they are. The returned status is that of
  // setup_app, so a test can also check a refusal.
  Status setup(std::vector<std::string> args) {
    auto opts = startup::parse_command_line(args);
    EXPECT_TRUE(opts.ok());
    steps.clear();
    app.tray_holder = std::make_unique<shell::Tray>(app);  // the program builds its tray once
    startup::SetupEnv env;
    env.desktop = desktop;
    env.ui_language = "en";
    // Steps are recorded in the order setup reports them, which lets a test compare the whole
    // sequence and not only its members.
    env.on_step = [this](std::string_view s) { steps.emplace_back(s); };
    return startup::setup_app(app, *opts, context, {"ControlRight", "AltRight", ""}, env);
  }

  // Counts only broadcasts (target "*") with a null payload, so an open-about event sent to one
  // window or carrying data would show up as a missing one.
  int open_about_count() {
    int n = 0;
    for (const auto& e : app.emitted) n += (e.event == "open-about" && e.target == "*" && e.payload.is_null());
    return n;
  }
};

// All four cases run on one app, so this also covers setup being repeated in the same process.
TEST_F(SetupFixture, RunsEveryStepInOrderWithAndWithoutTheFlags) {
  const std::vector<std::string> head = {"keyboard-hook", "input-watchdog", "main-window"};
  // These steps follow the optional open-about step. The expected list for a case is head, then
  // open-about if asked for, then this tail.
  const std::vector<std::string> tail = {"main-watchdog", "tray", "global-shortcuts", "overlay-prewarm", "autostart"};
  struct Case {
    std::vector<std::string> args;
    bool open_about;
    bool visible;
    const char* memory_target;
    const char* line;
  };
  const std::string shown = "[vokra] level=INFO target=vokra Main window shown (minimized=Some(false) visible=Some(true))";
  const std::string hidden = "[vokra] level=INFO target=vokra Launched with --minimized, staying hidden in tray";
  const Case cases[] = {
      {{}, false, true, "normal", shown.c_str()},
      {{"--minimized"}, false, false, "low", hidden.c_str()},
      {{"--open-about"}, true, true, "normal", shown.c_str()},
      {{"--junk", "--open-about", "--minimized"}, true, false, "low", hidden.c_str()},
  };
  bool first = true;
  for (const auto& c : cases) {
    // Puts the window back to hidden and "normal" before each case. Without this, the visible
    // window of the first case could satisfy the third even if setup did nothing.
    ASSERT_TRUE(app.win.hide("main").ok());
    ASSERT_TRUE(app.win.set_memory_target("main", "normal").ok());
    app.emitted.clear();
    // Empties the log for each case and drops the open file, so later lines go to a new one.
    // Otherwise the "shown" line of the first case would still be found in the third.
    std::filesystem::remove_all(paths::logs_dir());
    log::close_log_file();
    ASSERT_TRUE(setup(c.args).ok());

    std::vector<std::string> expected = head;
    if (c.open_about) expected.push_back("open-about");
    expected.insert(expected.end(), tail.begin(), tail.end());
    // The foreground watcher is started by the first setup only.
    if (first) expected.insert(expected.end() - 3, "foreground-watcher");
    first = false;
    EXPECT_EQ(steps, expected);

    auto main = app.win.get("main");
    EXPECT_EQ(main->visible, c.visible);
    EXPECT_EQ(main->memory_target, c.memory_target);
    EXPECT_EQ(open_about_count(), c.open_about ? 1 : 0);
    std::ifstream in(paths::logs_dir() / "vokra.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading "] " closes the bracketed prefix of a log line and the newline ends it, so the
    // message must match in full up to its end.
    EXPECT_NE(text.find(std::string("] ") + c.line + "\n"), std::string::npos) << text;
  }
}

// Checks the background threads by their effects on the windows, not by the reported step names.
TEST_F(SetupFixture, StartsTheWatchdogAndTheForegroundWatcherForReal) {
  auto overlay_state = std::make_shared<WindowState>();
  app.registry.manage<WindowState>(overlay_state);
  ASSERT_TRUE(app.win.create("overlay", "overlay.html", {360, 120}, true).ok());
  ASSERT_TRUE(setup({}).ok());

  // The watchdog rebuilds a main window lost before its first probe.
  ASSERT_TRUE(app.win.close("main").ok());
  // Moves virtual time by at most 20 x 500 ms = 10 s. Waiting for a sleeper before each advance
  // ensures that some thread is there to be woken by it.
  for (int i = 0; i < 20 && !app.win.get("main"); ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << "no thread waits on the clock";
    clock->advance(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(app.win.get("main").has_value()) << "the watchdog did not rebuild the main window";
  EXPECT_EQ(app.win.get("main")->page, "index.html");
  // The fixture made its window 800 wide, so 1120 shows that this one was built anew by the
  // watchdog.
  EXPECT_EQ(app.win.get("main")->size.width, 1120);

  // A switch of application while a show is current raises the overlay.
  overlay_state->active_show_id = 5;
  // The watcher's thread may install its hook late on a loaded machine; a
  // switch before that goes unseen, so switch until it waits (beside the watchdog).
  const platform::HWND apps[] = {desktop->add_app({}), desktop->add_app({})};
  bool waiting = false;
  for (int i = 0; i < 250 && !waiting; ++i) {
    desktop->set_foreground(apps[i % 2]);
    // Two sleepers mean the watchdog and the watcher both wait on the clock. The loop allows 250
    // tries of up to 20 ms, about 5 s of real time.
    waiting = clock->wait_for_sleepers(2, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting) << "the watcher never waited after a switch";
  // Time moves only after the watcher is known to be waiting, so this advance can end its wait.
  clock->advance(std::chrono::milliseconds(50));
  // The watcher raises the overlay on its own thread after being woken, so the result is polled in
  // real time, for at least 20 s before giving up.
  for (int i = 0; i < 20000 && !app.win.get("overlay")->always_on_top; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(app.win.get("overlay")->always_on_top);
}

// The overlay record stops and joins the show's threads when it goes; a
// thread started by setup that shared its ownership would keep those threads
// running past the application at exit.
TEST_F(SetupFixture, NoThreadOfSetupKeepsTheOverlayRecordAlive) {
  auto overlay_state = std::make_shared<WindowState>();
  app.registry.manage<WindowState>(overlay_state);
  ASSERT_TRUE(setup({}).ok());
  // Without this check the test would pass for nothing if the watcher had never started.
  ASSERT_TRUE(std::find(steps.begin(), steps.end(), "foreground-watcher") != steps.end());
  std::weak_ptr<WindowState> weak = overlay_state;
  // Drops the test's own reference, and the next line replaces the registry's. Any owner left
  // after that must come from setup, and the weak pointer would not be expired.
  overlay_state.reset();
  app.registry.manage<WindowState>(std::make_shared<WindowState>());
  EXPECT_TRUE(weak.expired()) << "a thread still owns the overlay record";
}

TEST_F(SetupFixture, AnUnwritableAutostartFolderIsLoggedAndSetupGoesOn) {
  // Replaces the recording facilities of the fake app with ones that touch the file system, so
  // that the autostart failure is a real one.
  struct RealFacilitiesApp : FakeApp {
    shell::HeadlessFacilities real{{"--minimized"}, "/usr/bin/vokra"};
    shell::Facilities& facilities() override { return real; }
  };
  // A file where the autostart folder should be.
  const auto folder = shell::autostart_entry_path().parent_path();
  std::filesystem::create_directories(folder.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before setup
  // tries to use its path as a folder.
  std::ofstream(folder) << "not a folder";
  // Never freed, for the same reason as the fixture's app: threads started by setup may still use
  // it after the test.
  auto& other = *new RealFacilitiesApp;
  other.registry.manage<storage::Storage>(storage);
  ASSERT_TRUE(other.win.create("main", "index.html", {800, 600}, false).ok());
  std::filesystem::remove_all(paths::logs_dir());
  log::close_log_file();
  auto opts = startup::parse_command_line({});
  startup::SetupEnv env;
  env.desktop = desktop;
  ASSERT_TRUE(startup::setup_app(other, *opts, context, {"ControlRight", "AltRight", ""}, env).ok());
  // The path is shared with other tests in this process, so the blocking file must go once setup
  // has run.
  std::filesystem::remove(folder);

  std::ifstream in(paths::logs_dir() / "vokra.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The expected text stops after the path and ": ", leaving the system's own error wording out of
  // the comparison.
  const std::string line = fmt::format("] [vokra] level=WARN target=vokra Auto-launch could not be enabled: autostart: cannot create {}: ", folder.string());
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("] [vokra] level=INFO target=vokra Auto-launch enabled on first run\n"), std::string::npos);
  // The first run is marked as done although enabling failed, so the failure does not stop the
  // rest of this step.
  EXPECT_EQ(storage::storage_get(*storage, "autoLaunchInitialized"), Json("true"));
}

TEST_F(SetupFixture, ShowsMainUnlessMinimized) {
  ASSERT_TRUE(setup({}).ok());
  auto main = app.win.get("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->memory_target, "normal");
  EXPECT_EQ(open_about_count(), 0);
}

TEST_F(SetupFixture, MinimizedStaysHiddenWithLowMemoryTargetAndStillEmitsOpenAbout) {
  ASSERT_TRUE(setup({"--open-about", "--minimized"}).ok());
  auto main = app.win.get("main");
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->memory_target, "low");
  EXPECT_EQ(open_about_count(), 1);
  EXPECT_TRUE(app.registry.try_get<ContextDetector>()->foreground_watcher_started.load());
}

// What counts is that the arguments are set, not what they contain: the overlay's "--a" is
// reported with length 3, and the set but empty value of the third window is refused too. Both
// offenders appear in one message.
TEST_F(SetupFixture, RefusesWindowsWithTheirOwnBrowserArguments) {
  context.windows[1].additional_browser_args = "--a";
  context.windows[2].additional_browser_args = "";
  auto st = setup({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "per-window additionalBrowserArgs is forbidden for shared WebView2 data: overlay(argsLen=3), "
            "update-notification(argsLen=0)");
  EXPECT_FALSE(app.win.get("main")->visible);  // nothing else ran
}

TEST_F(SetupFixture, FirstRunRegistersStartWithSystemOnce) {
  app.fac.fail_enable = true;  // the settings are written even when enabling fails
  ASSERT_TRUE(setup({}).ok());
  // The exact list proves a single attempt: a failed enable is not retried within the same setup,
  // nor by the second setup below.
  EXPECT_EQ(app.fac.calls, std::vector<std::string>{"enable"});
  EXPECT_EQ(storage::storage_get(*storage, "autoLaunchInitialized"), Json("true"));
  EXPECT_EQ(storage::storage_get(*storage, "autoLaunchArgsMigrated"), Json("true"));

  app.fac.calls.clear();
  ASSERT_TRUE(setup({}).ok());
  EXPECT_TRUE(app.fac.calls.empty());
}

// The two stored settings and the current autostart state together decide which calls are made. In
// the third case the migration mark is JSON true instead of the string "true", so an enabled entry
// is removed and added again; in the fourth the entry is off, so nothing is called.
TEST_F(SetupFixture, StartWithSystemMigrationRules) {
  struct Case {
    Json initialized;
    Json migrated;
    bool enabled;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Json(""), Json(nullptr), false, {"enable"}},               // empty string counts as a first run
      {Json(true), Json("true"), true, {}},                        // JSON true counts as done
      {Json("true"), Json(true), true, {"disable", "enable"}},     // not the string: re-register once
      {Json("true"), Json(nullptr), false, {}},                    // switched off stays off
  };
  for (const auto& c : cases) {
    testing::settle_writes(*storage);
    ASSERT_TRUE(storage::storage_set(*storage, "autoLaunchInitialized", c.initialized).ok());
    ASSERT_TRUE(storage::storage_set(*storage, "autoLaunchArgsMigrated", c.migrated).ok());
    app.fac.enabled = c.enabled;
    app.fac.calls.clear();
    ASSERT_TRUE(setup({}).ok());
    EXPECT_EQ(app.fac.calls, c.calls) << c.initialized.dump() << " " << c.migrated.dump();
    // The mark ends up as the string "true" in each case, even where no call was made. That is why
    // both settings are stored afresh at the top of the loop.
    EXPECT_EQ(storage::storage_get(*storage, "autoLaunchArgsMigrated"), Json("true"));
  }
}

TEST_F(SetupFixture, OverlayPrewarmCreatesTheHiddenOverlayOnce) {
  std::filesystem::remove_all(paths::logs_dir());
  log::close_log_file();
  overlay::OverlayTimings timings;
  // No delay before the pre-warm, so the test waits only for thread scheduling.
  timings.prewarm_delay = std::chrono::milliseconds(0);
  overlay::WindowState ws(platform::system_clock(), timings);
  overlay::start_overlay_prewarm(ws, app);
  // Generous bound: the thread may be scheduled late on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!app.win.get("overlay") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto overlay = app.win.get("overlay");
  ASSERT_TRUE(overlay.has_value()) << "the pre-warm thread made no overlay window within 20 s";
  EXPECT_EQ(overlay->page, "overlay.html");
  EXPECT_FALSE(overlay->visible);

  // A window that already exists is left alone and the log says nothing more.
  ASSERT_TRUE(app.win.show("overlay").ok());
  overlay::start_overlay_prewarm(ws, app);
  // The absence of a second window or log line can only be judged once the pre-warm threads have
  // ended.
  while (ws.live_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(ws.live_threads(), 0) << "the pre-warm threads did not end within 20 s";
  EXPECT_TRUE(app.win.get("overlay")->visible);
  std::ifstream in(paths::logs_dir() / "vokra.log");
  std::stringstream log;
  log << in.rdbuf();
  const std::string text = log.str();
  const std::string line = "] [overlay-health] idle prewarm begin\n";
  // Has to come before the next check: if the line were missing, find and rfind would both give
  // npos and compare equal.
  ASSERT_NE(text.find(line), std::string::npos);
  // First and last occurrence are at the same place, so the line was written exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

TEST_F(SetupFixture, SecondStartShowsMainAndEmitsOpenAboutOnce) {
  // The flag is given twice and mixed with an unknown one, yet one start causes one event. The
  // count is cumulative, so the second call below must leave it at 1.
  startup::on_second_instance(app, {"--open-about", "--x", "--open-about"});
  EXPECT_TRUE(app.win.get("main")->visible);
  EXPECT_EQ(open_about_count(), 1);
  startup::on_second_instance(app, {"--minimized"});
  EXPECT_EQ(open_about_count(), 1);
}

TEST_F(SetupFixture, ClosingMainOnlyHidesIt) {
  ASSERT_TRUE(setup({}).ok());
  // The second round closes a window that is already hidden, which must give the same result as
  // the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(startup::on_main_window_event(app, "main"));
    ASSERT_TRUE(app.win.get("main").has_value());
    EXPECT_FALSE(app.win.get("main")->visible);
    EXPECT_EQ(app.win.get("main")->memory_target, "low");
  }
  // The return value tells whether the close was turned into hiding; for a label other than "main"
  // the handler declines.
  EXPECT_FALSE(startup::on_main_window_event(app, "overlay"));
  EXPECT_FALSE(app.exit_code.has_value());
}

TEST(CommandLine, ReadsWholeArgumentsAnywhere) {
  // Only whole arguments match: "--minimizedx" does not set minimized, and neither it nor the
  // stray "x" makes parsing fail.
  auto o = startup::parse_command_line({"x", "--platform=sim", "--open-about", "--port=8123", "--minimizedx"});
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->minimized);
  EXPECT_TRUE(o->open_about);
  EXPECT_EQ(o->platform, "sim");
  EXPECT_EQ(o->port, 8123);
  // Ports must be a complete decimal number that fits 16 bits, so 70000 (above 65535), trailing
  // letters, a sign and a missing value are all refused.
  for (const char* bad : {"--port=", "--port=70000", "--port=12a", "--port=-1"}) {
    EXPECT_FALSE(startup::parse_command_line({bad}).ok()) << bad;
  }
}

TEST(ShortcutSettings, StringsAreTakenUnchangedOtherTypesGiveDefaults) {
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  auto fresh = startup::load_shortcut_settings(*storage);
  EXPECT_EQ(fresh.ptt, "ControlRight");
  EXPECT_EQ(fresh.hands_free, "AltRight");
  EXPECT_EQ(fresh.toggle_ai, "");

  // A number is not a string, so the default "ControlRight" is used, while " F9 " below keeps its
  // spaces because strings are not trimmed.
  ASSERT_TRUE(storage::storage_set(*storage, "shortcutPTT", Json(5)).ok());
  ASSERT_TRUE(storage::storage_set(*storage, "shortcutHandsFree", Json("")).ok());
  ASSERT_TRUE(storage::storage_set(*storage, "shortcutToggleAi", Json(" F9 ")).ok());
  auto s = startup::load_shortcut_settings(*storage);
  EXPECT_EQ(s.ptt, "ControlRight");
  EXPECT_EQ(s.hands_free, "");
  EXPECT_EQ(s.toggle_ai, " F9 ");

  std::ifstream in(paths::logs_dir() / "vokra.log");
  std::stringstream log;
  log << in.rdbuf();
  // The log keeps both the stored value and the one in use, so a fallback is visible: raw=5 became
  // "ControlRight".
  EXPECT_NE(log.str().find("PTT setting from DB: raw=5 parsed=\"ControlRight\""), std::string::npos);
  EXPECT_NE(log.str().find("HF setting from DB: raw=\"\" parsed=\"\""), std::string::npos);
}

}  // namespace
}  // namespace vokra
