// The tray's menu: labels by language, the AI clean-up switch and its
// setting, the icon size, and what clicks on the icon and the items do.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <set>

#include "common/log.h"
#include "common/paths.h"
#include "fake_app.h"
#include "main/command_table.h"
#include "main/managed_state.h"
#include "main/startup.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "temp_env.h"
#include "window/tray_menu.h"

namespace vokra {
namespace {

using shell::TrayIconEvent;
using testing::ScopedEnv;

// The main window's scale as the desktop answers it; none: the query fails.
struct ScaledWindows : testing::FakeWindows {
  std::optional<double> scale = 1.0;
  Result<double> scale_factor(const std::string& label) const override {
    if (!get(label)) return err("no window " + label);
    if (!scale) return err("scale query failed");
    return *scale;
  }
};

struct TrayApp : testing::FakeApp {
  ScaledWindows scaled;
  shell::Windows& windows() override { return scaled; }
};

constexpr const char* kEnglish[] = {"Open Vokra", "AI cleanup (on)", "AI cleanup (off)", "Quit"};
constexpr const char* kChinese[] = {"打开 Vokra", "AI 整理（已开启）", "AI 整理（已关闭）", "退出"};

struct TrayFixture : ::testing::Test {
  testing::TempDataHome home;
  ScopedEnv lc_all{"LC_ALL", "en_US.UTF-8"};
  ScopedEnv language{"LANGUAGE", nullptr};
  TrayApp app;
  std::shared_ptr<storage::Storage> storage = storage::open_storage_with_recovery(":memory:", {});
  int shown = 0;

  void SetUp() override {
    app.registry.manage<storage::Storage>(storage);
    ASSERT_TRUE(app.scaled.create("main", "index.html", {800, 600}, false).ok());
  }

  void build() {
    app.tray_holder = std::make_unique<shell::Tray>(app);
    ASSERT_TRUE(window::build_tray_icon(app, [this](shell::App& a) {
                  ++shown;
                  (void)a.windows().show("main");
                }).ok());
  }

  shell::Tray& tray() { return *app.tray(); }
  shell::TrayMenuItem item(std::size_t i) { return tray().snapshot()->menu.at(i); }
  Json stored(const char* key) { return storage::storage_get(*storage, key); }
  void store(const char* key, const Json& v) { ASSERT_TRUE(storage::storage_set(*storage, key, v).ok()); }
  // Stores the value, or removes the key for none.
  void put(const char* key, const std::optional<Json>& v) {
    if (v) {
      store(key, *v);
    } else {
      ASSERT_TRUE(storage::store_delete(*storage, key).ok());
    }
  }
  std::string log_text() { return testing::read_file(home.logs() / "vokra.log"); }

  std::vector<Json> ai_events() {
    std::vector<Json> out;
    for (const auto& e : app.emitted) {
      if (e.event == "ai-cleanup-changed") {
        EXPECT_EQ(e.target, "*");
        out.push_back(e.payload);
      }
    }
    return out;
  }

  std::vector<Json> refusals() {
    std::vector<Json> out;
    for (const auto& e : app.emitted) {
      if (e.event == "ai-cleanup-refused") out.push_back(e.payload);
    }
    return out;
  }

  shell::Answer call(const char* name, Json args) {
    testing::Call c(name, std::move(args));
    EXPECT_TRUE(commands::dispatch_command(app, c.call));
    EXPECT_TRUE(c.answer->has_value()) << name << " answered nothing";
    return c.answer->value_or(Error{"no answer"});
  }
};

TEST_F(TrayFixture, BuildsTheMenuTheIconAndTheTooltip) {
  build();
  auto snap = tray().snapshot();
  ASSERT_TRUE(snap.has_value());
  using Kind = shell::TrayMenuItem::Kind;
  ASSERT_EQ(snap->menu.size(), 4u);
  EXPECT_EQ(snap->menu[0].id, "tray-open");
  EXPECT_EQ(snap->menu[0].kind, Kind::Plain);
  EXPECT_EQ(snap->menu[1].id, "tray-ai");
  EXPECT_EQ(snap->menu[1].kind, Kind::Check);
  EXPECT_EQ(snap->menu[2].kind, Kind::Separator);
  EXPECT_EQ(snap->menu[3].id, "tray-quit");
  for (const auto& i : snap->menu) EXPECT_TRUE(i.enabled);
  EXPECT_EQ(snap->tooltip, "Vokra");
  EXPECT_FALSE(snap->menu_on_left_click);
  // The artwork: a badge with something drawn on it, transparent corners.
  ASSERT_EQ(snap->image.rgba.size(), 16u * 16u * 4u);
  EXPECT_EQ(snap->image.rgba[3], 0);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < snap->image.rgba.size(); i += 4) {
    if (snap->image.rgba[i + 3] == 255) colours.insert(snap->image.rgba[i] << 16 | snap->image.rgba[i + 1] << 8 | snap->image.rgba[i + 2]);
  }
  EXPECT_GE(colours.size(), 2u);
}

TEST_F(TrayFixture, LabelsFollowTheSettingThenTheSystemLanguage) {
  struct Case {
    std::optional<Json> setting;  // none: missing
    const char* system;           // LC_ALL
    bool chinese;
  };
  const Case cases[] = {
      {Json("en"), "zh_CN.UTF-8", false},    {Json("zh-CN"), "en_US.UTF-8", true},
      {Json("fr"), "zh_CN.UTF-8", true},     {Json("fr"), "en_US.UTF-8", false},
      {std::nullopt, "zh_TW.UTF-8", true},   {std::nullopt, "de_DE.UTF-8", false},
      {Json("zh-cn"), "en_US.UTF-8", false}, {Json(5), "zh_CN.UTF-8", true},
      {Json("auto"), "C", false},
  };
  for (const auto& c : cases) {
    std::string label = (c.setting ? c.setting->dump() : "missing") + " on " + c.system;
    ScopedEnv system("LC_ALL", c.system);
    put("ui.language", c.setting);
    build();
    const auto& want = c.chinese ? kChinese : kEnglish;
    EXPECT_EQ(item(0).text, want[0]) << label;
    EXPECT_EQ(item(1).text, want[1]) << label;
    EXPECT_EQ(item(3).text, want[3]) << label;
    window::set_tray_ai_label(app, false);
    EXPECT_EQ(item(1).text, want[2]) << label;
  }
}

TEST_F(TrayFixture, AiItemIsOffOnlyForTheJsonValueFalse) {
  struct Case {
    std::optional<Json> stored;
    bool on;
  };
  const Case cases[] = {{std::nullopt, true}, {Json(0), true}, {Json("false"), true}, {Json(false), false}, {Json(true), true}};
  for (const auto& c : cases) {
    std::string label = c.stored ? c.stored->dump() : "missing";
    put("aiEnabled", c.stored);
    build();
    EXPECT_EQ(item(1).checked, c.on) << label;
    EXPECT_EQ(item(1).text, c.on ? kEnglish[1] : kEnglish[2]) << label;
  }
}

TEST_F(TrayFixture, ToggleStoresTheNegationEmitsAndRelabels) {
  struct Case {
    std::optional<Json> stored;
    bool next;
  };
  const Case cases[] = {{std::nullopt, false}, {Json("false"), false}, {Json(0), false}, {Json(false), true}, {Json(true), false}};
  for (const auto& c : cases) {
    std::string label = c.stored ? c.stored->dump() : "missing";
    put("aiEnabled", c.stored);
    build();
    app.emitted.clear();
    ASSERT_TRUE(tray().click_item("tray-ai").ok());
    testing::settle_writes(*storage);
    EXPECT_EQ(stored("aiEnabled"), Json(c.next)) << label;
    EXPECT_EQ(ai_events(), (std::vector<Json>{Json{{"enabled", c.next}}})) << label;
    EXPECT_EQ(item(1).checked, c.next) << label;
    EXPECT_EQ(item(1).text, c.next ? kEnglish[1] : kEnglish[2]) << label;
    EXPECT_NE(log_text().find(fmt::format("level=INFO target=vokra::commands::tray [tray-menu] AI cleanup toggled to {}\n", c.next)),
              std::string::npos)
        << label;
  }
}

TEST_F(TrayFixture, AFailedStoreLeavesTheSettingAndPutsTheMenuBack) {
  store("aiEnabled", Json(false));
  build();
  {
    auto g = storage->lock();
    ASSERT_EQ(sqlite3_exec(g.db(),
                           "CREATE TEMP TRIGGER refuse_ai BEFORE UPDATE ON app_settings WHEN NEW.key = 'aiEnabled' "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ASSERT_TRUE(tray().click_item("tray-ai").ok());
  testing::settle_writes(*storage);
  EXPECT_EQ(stored("aiEnabled"), Json(false));
  EXPECT_TRUE(ai_events().empty());
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, kEnglish[2]);
  // The client is told why, so the user hears of it, not only the log.
  auto refused = refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["enabled"], Json(false));
  EXPECT_EQ(refused[0]["unavailable"], Json(false));
  EXPECT_NE(refused[0].value("error", "").find("database or disk is full"), std::string::npos) << refused[0].dump();
  const std::string log = log_text();
  auto at = log.find("level=WARN target=vokra::commands::tray [tray-menu] toggle AI cleanup failed: ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("database or disk is full", at), std::string::npos) << log;
  EXPECT_EQ(log.find("AI cleanup toggled"), std::string::npos);
}

// A restore holds the store in one long transaction. A click meanwhile
// must not hold the UI thread (and with it every window) until the restore
// ends: the switch is read as flipped at once, and stored, told to the
// client and shown once the restore lets the write in.
TEST_F(TrayFixture, AClickDuringARestoreNeverWaitsForIt) {
  storage = storage::storage_open(paths::database_path(), nullptr);  // a reader apart from the writer
  ASSERT_TRUE(storage);
  app.registry.manage<storage::Storage>(storage);
  store("aiEnabled", Json(true));
  build();
  app.emitted.clear();
  auto import = storage::Import::begin(*storage);
  ASSERT_TRUE(import) << import.error();
  auto click = std::async(std::launch::async, [this] { return tray().click_item("tray-ai").ok(); });
  const bool answered = click.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the click waited for the restore";
  EXPECT_EQ(stored("aiEnabled"), Json(false)) << "not read as flipped";
  {
    std::lock_guard l(app.mu);
    EXPECT_TRUE(ai_events().empty()) << "told before it was stored";
  }
  ASSERT_TRUE((*import)->commit());
  import->reset();
  EXPECT_TRUE(click.get());
  testing::settle_writes(*storage);
  EXPECT_EQ(ai_events(), (std::vector<Json>{Json{{"enabled", false}}}));
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, kEnglish[2]);
  storage::Storage& kept = *storage;
  EXPECT_EQ(storage::storage_get(kept, "aiEnabled"), Json(false));
  EXPECT_NE(log_text().find("[tray-menu] AI cleanup toggled to false\n"), std::string::npos);
}

// The switch written from several places while a restore holds the store:
// the tray's click first, then the page's off and on. When the restore
// lets them in, they land in that order; the client and the menu hear what
// is stored once the last of them has landed, never the tray's own value
// after the page's later write. A page's writes alone are told the same
// way, and a run of writes the store refused tells nothing.
TEST_F(TrayFixture, TheSwitchIsToldAsStoredOnceItsLastQueuedWriteHasLanded) {
  storage = storage::storage_open(paths::database_path(), nullptr);  // a reader apart from the writer
  ASSERT_TRUE(storage);
  app.registry.manage<storage::Storage>(storage);
  store("aiEnabled", Json(true));
  build();
  app.emitted.clear();
  auto page_write = [this](bool value) {
    auto call = std::make_unique<testing::Call>("store_set", Json{{"key", "aiEnabled"}, {"value", value}});
    EXPECT_TRUE(commands::dispatch_command(app, call->call));
    return call;
  };
  auto import = storage::Import::begin(*storage);
  ASSERT_TRUE(import) << import.error();
  ASSERT_TRUE(tray().click_item("tray-ai").ok());  // off, queued behind the restore
  auto off = page_write(false);
  auto on = page_write(true);
  EXPECT_EQ(stored("aiEnabled"), Json(true)) << "not read as the last write queued";
  ASSERT_TRUE((*import)->commit());
  import->reset();
  ASSERT_TRUE(off->wait());
  ASSERT_TRUE(on->wait());
  testing::settle_writes(*storage);
  EXPECT_EQ(storage::storage_get_stored(*storage, "aiEnabled"), Json(true));
  {
    std::lock_guard l(app.mu);
    EXPECT_EQ(ai_events(), (std::vector<Json>{Json{{"enabled", true}}}));
  }
  EXPECT_TRUE(item(1).checked);
  EXPECT_EQ(item(1).text, kEnglish[1]);

  // The page's own write, with nothing else queued: told as well.
  app.emitted.clear();
  ASSERT_TRUE(page_write(false)->wait());
  testing::settle_writes(*storage);
  EXPECT_EQ(ai_events(), (std::vector<Json>{Json{{"enabled", false}}}));
  EXPECT_FALSE(item(1).checked);

  // Refused: nothing is told, and the menu shows what is stored.
  {
    auto g = storage->lock();
    ASSERT_EQ(sqlite3_exec(g.db(),
                           "CREATE TEMP TRIGGER refuse_ai BEFORE UPDATE ON app_settings WHEN NEW.key = 'aiEnabled' "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  app.emitted.clear();
  ASSERT_TRUE(tray().click_item("tray-ai").ok());
  auto refused = page_write(true);
  ASSERT_TRUE(refused->wait());
  testing::settle_writes(*storage);
  EXPECT_TRUE(std::holds_alternative<Error>(**refused->answer));
  EXPECT_TRUE(ai_events().empty());
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, kEnglish[2]);
}

TEST_F(TrayFixture, IconSizeFollowsTheMainWindowScale) {
  struct Case {
    std::optional<double> scale;  // none: the query fails
    bool main_window;
    int size;
    const char* written;
  };
  const Case cases[] = {
      {1.0, true, 16, "1.00"},   {1.124, true, 16, "1.12"}, {1.125, true, 20, "1.12"}, {1.25, true, 20, "1.25"},
      {1.374, true, 20, "1.37"}, {1.375, true, 24, "1.38"}, {1.5, true, 24, "1.50"},   {1.75, true, 32, "1.75"},
      {2.0, true, 32, "2.00"},   {std::nullopt, true, 16, "1.00"}, {2.0, false, 16, "1.00"},
  };
  for (const auto& c : cases) {
    std::string label = (c.scale ? std::to_string(*c.scale) : "failing") + (c.main_window ? "" : " without main");
    app.scaled.scale = c.scale;
    if (!c.main_window) {
      ASSERT_TRUE(app.scaled.close("main").ok());
    }
    log::close_log_file();
    std::filesystem::remove_all(home.logs());
    build();
    auto image = tray().snapshot()->image;
    EXPECT_EQ(image.width, c.size) << label;
    EXPECT_EQ(image.height, c.size) << label;
    EXPECT_EQ(image.rgba.size(), static_cast<std::size_t>(c.size * c.size * 4)) << label;
    EXPECT_NE(log_text().find(fmt::format("level=INFO target=vokra::commands::tray [tray] icon size={}px for scale factor {}\n",
                                          c.size, c.written)),
              std::string::npos)
        << label << "\n"
        << log_text();
    if (!c.main_window) {
      ASSERT_TRUE(app.scaled.create("main", "index.html", {800, 600}, false).ok());
    }
  }
}

TEST_F(TrayFixture, OnlyALeftButtonReleaseOrTheOpenItemShowsTheMainWindow) {
  build();
  for (auto e : {TrayIconEvent::LeftDown, TrayIconEvent::RightDown, TrayIconEvent::RightUp, TrayIconEvent::DoubleClick,
                 TrayIconEvent::Enter, TrayIconEvent::Move, TrayIconEvent::Leave}) {
    ASSERT_TRUE(tray().icon_event(e).ok());
  }
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(app.scaled.get("main")->visible);
  ASSERT_TRUE(tray().icon_event(TrayIconEvent::LeftUp).ok());
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(app.scaled.get("main")->visible);
  ASSERT_TRUE(tray().click_item("tray-open").ok());
  EXPECT_EQ(shown, 2);

  // No main window: nothing to show, and nothing breaks.
  ASSERT_TRUE(app.scaled.close("main").ok());
  ASSERT_TRUE(tray().icon_event(TrayIconEvent::LeftUp).ok());
  ASSERT_TRUE(tray().click_item("tray-open").ok());
  EXPECT_EQ(shown, 2);
  EXPECT_FALSE(app.exit_code.has_value());
}

TEST_F(TrayFixture, QuitEndsTheProgramWithCodeZero) {
  build();
  ASSERT_TRUE(tray().click_item("tray-quit").ok());
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(TrayFixture, CommandsRelabelWithoutTouchingTheSetting) {
  // Before the tray exists both answer null and change nothing.
  EXPECT_EQ(std::get<Json>(call("set_tray_ai_enabled", Json{{"enabled", false}})), Json(nullptr));
  EXPECT_EQ(std::get<Json>(call("refresh_native_menus", Json::object())), Json(nullptr));
  EXPECT_FALSE(tray().installed());

  build();  // aiEnabled missing: on
  EXPECT_EQ(std::get<Json>(call("set_tray_ai_enabled", Json{{"enabled", false}})), Json(nullptr));
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, kEnglish[2]);
  EXPECT_TRUE(stored("aiEnabled").is_null());
  EXPECT_TRUE(ai_events().empty());

  // The stored setting decides the text; the check mark stays as the client set it.
  store("ui.language", Json("zh-CN"));
  EXPECT_EQ(std::get<Json>(call("refresh_native_menus", Json::object())), Json(nullptr));
  EXPECT_EQ(item(0).text, kChinese[0]);
  EXPECT_EQ(item(1).text, kChinese[1]);
  EXPECT_EQ(item(3).text, kChinese[3]);
  EXPECT_FALSE(item(1).checked);
  store("aiEnabled", Json(false));
  call("refresh_native_menus", Json::object());
  EXPECT_EQ(item(1).text, kChinese[2]);

  EXPECT_EQ(std::get<Json>(call("set_tray_ai_enabled", Json{{"enabled", true}})), Json(nullptr));
  EXPECT_TRUE(item(1).checked);
  EXPECT_EQ(item(1).text, kChinese[1]);
  EXPECT_EQ(stored("aiEnabled"), Json(false));

  for (const Json& bad : {Json::object(), Json{{"enabled", "true"}}, Json{{"enabled", 1}}, Json{{"enabled", nullptr}}}) {
    auto answer = call("set_tray_ai_enabled", bad);
    ASSERT_TRUE(std::holds_alternative<Error>(answer)) << bad.dump();
    EXPECT_NE(std::get<Error>(answer).message.find("enabled"), std::string::npos) << std::get<Error>(answer).message;
  }
  EXPECT_TRUE(item(1).checked);
}

// A server without clean-up: the item says so, unchecked, through every
// relabelling and a click, and goes back to the switch once it can again.
TEST_F(TrayFixture, AnUnavailableCleanupIsSaidSoUncheckedWhateverTheSwitch) {
  EXPECT_EQ(std::get<Json>(call("set_tray_ai_unavailable", Json{{"unavailable", true}})), Json(nullptr));
  build();  // the state of before the tray is not kept: none was built
  EXPECT_TRUE(item(1).checked);
  call("set_tray_ai_unavailable", Json{{"unavailable", true}});
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, "AI cleanup (unavailable)");
  call("set_tray_ai_enabled", Json{{"enabled", true}});
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, "AI cleanup (unavailable)");
  store("ui.language", Json("zh-CN"));
  call("refresh_native_menus", Json::object());
  EXPECT_EQ(item(1).text, "AI 整理（不可用）");
  // A click on an item that says the clean-up cannot run changes nothing,
  // and the client is told so the user hears why.
  app.emitted.clear();
  ASSERT_TRUE(tray().click_item("tray-ai").ok());
  testing::settle_writes(*storage);
  EXPECT_EQ(stored("aiEnabled"), Json(nullptr));
  EXPECT_TRUE(ai_events().empty());
  EXPECT_EQ(refusals(), (std::vector<Json>{Json{{"enabled", true}, {"unavailable", true}}}));
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, "AI 整理（不可用）");

  call("set_tray_ai_unavailable", Json{{"unavailable", false}});
  EXPECT_TRUE(item(1).checked);
  EXPECT_EQ(item(1).text, kChinese[1]);
  ASSERT_TRUE(tray().click_item("tray-ai").ok());
  testing::settle_writes(*storage);
  EXPECT_EQ(stored("aiEnabled"), Json(false));
  EXPECT_FALSE(item(1).checked);
  EXPECT_EQ(item(1).text, kChinese[2]);
  EXPECT_TRUE(std::holds_alternative<Error>(call("set_tray_ai_unavailable", Json{{"unavailable", "yes"}})));
}

// The setup hook builds the tray with the program's own main-window opener.
TEST(TraySetup, SetupBuildsTheTrayAndALeftClickShowsTheHiddenMainWindow) {
  testing::TempDataHome home;
  auto& app = *new testing::FakeApp;  // setup's threads may outlive the test
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  ASSERT_TRUE(storage::storage_set(*storage, "aiEnabled", Json(false)).ok());
  app.registry.manage<storage::Storage>(storage);
  app.registry.manage<KeyboardHookManager>(std::make_shared<KeyboardHookManager>());
  app.registry.manage<ContextDetector>(std::make_shared<ContextDetector>());
  ASSERT_TRUE(app.win.create("main", "index.html", {800, 600}, false).ok());
  auto opts = startup::parse_command_line({"--minimized"});
  ASSERT_TRUE(opts.ok());
  ASSERT_TRUE(startup::setup_app(app, *opts, startup::generate_app_context(), {"ControlRight", "AltRight", ""}).ok());

  auto snap = app.tray()->snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->menu[1].checked);
  EXPECT_FALSE(app.win.get("main")->visible);
  ASSERT_TRUE(app.tray()->icon_event(TrayIconEvent::LeftUp).ok());
  auto main = app.win.get("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->memory_target, "normal");
}

// Without a tray the setup cannot finish: the program does not start trayless.
TEST(TraySetup, ATrayThatCannotBeBuiltFailsTheSetup) {
  testing::FakeApp app;
  app.tray_holder.reset();
  EXPECT_FALSE(window::build_tray_icon(app, {}).ok());
}

// Through the setup hook itself: the tray's error is the setup's answer, and
// the steps after the tray are not run.
TEST(TraySetup, TheSetupEndsWithTheTraysErrorBeforeItsLaterSteps) {
  testing::TempDataHome home;
  auto& app = *new testing::FakeApp;  // setup's threads may outlive the test
  app.tray_holder.reset();
  auto storage = storage::open_storage_with_recovery(":memory:", {});
  app.registry.manage<storage::Storage>(storage);
  ASSERT_TRUE(app.win.create("main", "index.html", {800, 600}, false).ok());
  auto opts = startup::parse_command_line({"--minimized"});
  ASSERT_TRUE(opts.ok());
  Status st = startup::setup_app(app, *opts, startup::generate_app_context(), {"ControlRight", "AltRight", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "tray: this desktop has no tray icon");
  // Start at login, the last step, was never reached.
  EXPECT_TRUE(storage::storage_get(*storage, "autoLaunchInitialized").is_null());
}

}  // namespace
}  // namespace vokra
