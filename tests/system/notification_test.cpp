/*
 * Checks the placement arithmetic of the update notification, then drives its commands through the
 * real command table against headless windows. A test publishes a snapshot with a revision as the
 * main window, then sends a fit with that revision as the notification window, which sizes, places
 * and shows it. Publishing null data hides it again. The snapshot state, the windows and the list
 * of emitted events live in one NotifApp per test, and the simulated desktop supplies the
 * foreground app.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "main/command_table.h"
#include "main/managed_state.h"
#include "main/startup.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"
#include "shell/window_registry.h"
#include "system/update_notification.h"

namespace vokra::update {
namespace {

// The shell's headless window backend with monitors of the test's choice;
// UI work runs inline, events are kept.
class NotifApp : public shell::App {
 public:
  // The notification state has to be registered before a command runs, since the tests and
  // commands look it up in this registry. The hook routes close requests to the startup handler,
  // whose result decides what becomes of the window.
  NotifApp() {
    registry.manage<UpdateNotificationState>(std::make_shared<UpdateNotificationState>());
    shell::WindowRegistry::Hooks hooks;
    hooks.close_requested = [this](const std::string& label) { return startup::on_main_window_event(*this, label); };
    win.set_hooks(hooks);
  }
  void emit_to(std::string_view w, std::string_view e, const Json& p) override {
    emitted.push_back({std::string(w), std::string(e), p});
  }
  void emit_all(std::string_view e, const Json& p) override { emit_to("*", e, p); }
  // Running the work at once means a command has finished, answer and events included, by the time
  // dispatch returns. The fixture's call() relies on this.
  void on_ui(const std::function<void()>& fn) override { fn(); }
  void post_ui(std::function<void()> fn) override { fn(); }
  bool is_ui_thread() const override { return true; }
  void post_async(std::function<void()> t) override { t(); }
  void post_blocking(std::function<void()> t) override { t(); }
  shell::StateRegistry& state() override { return registry; }
  shell::Windows& windows() override { return win; }
  // No command exercised here may need the facilities; one that did would end the test process.
  shell::Facilities& facilities() override { std::abort(); }
  void exit(int) override {}

  struct Sent {
    std::string target, event;
    Json payload;
  };
  std::vector<Sent> emitted;
  shell::StateRegistry registry;
  shell::WindowRegistry win;
};

// The work rectangle holds left, top, right and bottom edges, not a width and height: a 2560 wide
// monitor at x 1920 has its right edge at 4480.
shell::Monitor monitor(int x, int y, int w, int h, double scale, shell::Rect work, bool primary) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = work;
  m.scale_factor = scale;
  m.primary = primary;
  return m;
}

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed desktop is shared by the whole process, so the earlier one is kept here and
    // put back in TearDown.
    previous = platform::desktop();
    platform::install_desktop(sim);
    app.win.set_monitors({monitor(0, 0, 1920, 1080, 1.0, {0, 0, 1920, 1040}, true)});
  }
  void TearDown() override { platform::install_desktop(previous); }

  // One command through the real table, answered inline.
  shell::Answer call(const std::string& name, Json args, const std::string& window) {
    // The responder writes to this local by reference, which works because the answer arrives
    // before this function returns.
    std::optional<shell::Answer> answer;
    shell::CommandCall c;
    c.name = name;
    c.payload = std::move(args);
    c.window = window;
    c.respond = shell::Responder([&answer](shell::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(commands::dispatch_command(app, c));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Error{"no answer"});
  }
  // Folds both outcomes into one string so tests can compare them directly: a success without a
  // result reads "null", a failure starts with "error: ".
  static std::string text(const shell::Answer& a) {
    if (auto* e = std::get_if<Error>(&a)) return "error: " + e->message;
    return std::get<Json>(a).dump();
  }
  static Json data(const std::string& version = "2.0.0") {
    return Json{{"version", version}, {"currentVersion", "1.0.0"}, {"theme", "dark"},
                {"locale", "en"},     {"installing", false},        {"installFailed", false}};
  }
  // Sends as "main", the window that is allowed to publish. Passing nullptr for the data clears
  // the notification.
  std::string publish(std::uint64_t revision, const Json& d) {
    return text(call("sync_update_notification", Json{{"snapshot", Json{{"revision", revision}, {"data", d}}}}, "main"));
  }
  std::string fit(std::uint64_t revision, double w, double h, double dpr = 1.0) {
    return text(call("fit_update_notification",
                     Json{{"revision", revision}, {"width", w}, {"height", h}, {"devicePixelRatio", dpr}},
                     kNotificationLabel));
  }
  int events(const std::string& name) const {
    int n = 0;
    for (const auto& e : app.emitted) n += e.event == name;
    return n;
  }

  std::shared_ptr<platform::sim::SimDesktop> sim =
      platform::sim::SimDesktop::create(std::make_shared<platform::sim::VirtualClock>());
  std::shared_ptr<platform::Desktop> previous;
  NotifApp app;
};

// The box is centred across the work area and sits 72 logical pixels above its bottom. In the
// first row x is (1920 - 204) / 2 = 858 and y is 1040 - 120 - 72 = 848. At scale 1.5 the box is
// 306 by 180 and the gap 108, giving y 1400 - 180 - 108 = 1112.
TEST(NotificationRect, PlacementArithmetic) {
  // Sizes are rounded but the centring drops the half. In the third row 133.5 * 1.25 = 166.875
  // becomes 167, and (1280 - 255) / 2 = 512.5 becomes 512, so x is 1920 + 512 = 2432.
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    double scale, lw, lh;
    PlacedRect want;
  } cases[] = {
      {0, 0, 1920, 1040, 1.0, 204, 120, {858, 848, 204, 120}},
      {0, 0, 2560, 1400, 1.5, 204, 120, {1127, 1112, 306, 180}},
      {1920, 0, 1280, 984, 1.25, 204, 133.5, {2432, 727, 255, 167}},
      {0, 0, 1920, 150, 1.0, 204, 120, {858, 8, 204, 120}},
      {0, 0, 100, 1040, 1.0, 204, 120, {8, 848, 84, 120}},
      // gap = round(76.5) = 77: halves round away from zero.
      {0, 0, 1920, 1040, 1.0625, 204, 120, {851, 1040 - 77 - 128, 217, 128}},
      {0, 0, 10, 10, 1.0, 204, 120, {4, 8, 1, 1}},
  };
  // The small work areas test the limits at scale 1. A height of 150 would put y at -42, so it is
  // held at 8. A width of 100 leaves 84 after 8 pixels on either side, and a 10 by 10 area still
  // yields a box of 1 by 1.
  for (const auto& c : cases) {
    EXPECT_EQ(notification_rect(c.x, c.y, c.w, c.h, c.scale, c.lw, c.lh), c.want)
        << c.w << "x" << c.h << " @" << c.scale;
  }
}

TEST_F(NotificationTest, SnapshotsFollowRevisionsAndReadBackInOrder) {
  EXPECT_EQ(text(call("get_update_notification", Json::object(), "main")), R"({"revision":0,"data":null})");
  // A field the snapshot does not know is accepted, then dropped: it is absent from the text read
  // back below.
  Json extra = data();
  extra["unknown"] = 1;
  EXPECT_EQ(publish(5, extra), "null");
  EXPECT_EQ(publish(5, data("3.0.0")), "null");  // not newer: ignored
  EXPECT_EQ(text(call("get_update_notification", Json::object(), kNotificationLabel)),
            R"({"revision":5,"data":{"version":"2.0.0","currentVersion":"1.0.0","theme":"dark","locale":"en",)"
            R"("installing":false,"installFailed":false}})");
  EXPECT_EQ(publish(6, data("3.0.0")), "null");
  // Three publishes succeeded but only revisions 5 and 6 sent an event; the stale one answered
  // null without telling anyone.
  EXPECT_EQ(events("update-notification-state"), 2);
  EXPECT_EQ(app.emitted.back().target, "*");
  EXPECT_EQ(app.emitted.back().payload["data"]["version"], "3.0.0");

  // The revision must be present and a whole number of zero or more. The last row lacks both theme
  // and installing, and the error names theme.
  const std::pair<Json, const char*> bad[] = {
      {Json{{"data", nullptr}}, "missing field `revision`"},
      {Json{{"revision", -1}}, "snapshot"},
      {Json{{"revision", 1.5}}, "snapshot"},
      {Json{{"revision", 9}, {"data", Json{{"version", "x"}, {"currentVersion", "y"}, {"locale", "l"}, {"installFailed", false}}}},
       "missing field `theme`"},
  };
  for (const auto& [snap, needle] : bad) {
    std::string answer = text(call("sync_update_notification", Json{{"snapshot", snap}}, "main"));
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    EXPECT_NE(answer.find(needle), std::string::npos) << answer;
  }
  // The largest 64-bit value is beyond a signed integer and would be rounded as a double, so it
  // comes back intact only if it stays unsigned throughout. It also shows that the rejected
  // snapshots did not block later ones.
  EXPECT_EQ(publish(std::numeric_limits<std::uint64_t>::max(), nullptr), "null");
  EXPECT_EQ(text(call("get_update_notification", Json::object(), "main")), R"({"revision":18446744073709551615,"data":null})");
}

TEST_F(NotificationTest, WindowIsBuiltHiddenShownByPlacementAndHiddenByNull) {
  EXPECT_EQ(publish(1, nullptr), "null");  // nothing to hide: no window, no event
  EXPECT_FALSE(app.win.get(kNotificationLabel));
  EXPECT_EQ(events("update-notification-state"), 0);

  EXPECT_EQ(publish(2, data()), "null");
  auto w = app.win.get(kNotificationLabel);
  ASSERT_TRUE(w);
  // Publishing creates the window but leaves it hidden until a fit with the same revision has
  // placed it.
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->skip_taskbar);
  EXPECT_FALSE(w->decorations);
  EXPECT_EQ(w->page, "update-notification.html");

  EXPECT_EQ(fit(1, 204, 120), "null");  // another revision: dropped
  EXPECT_FALSE(app.win.get(kNotificationLabel)->visible);
  EXPECT_EQ(fit(2, 204, 120), "null");
  w = app.win.get(kNotificationLabel);
  EXPECT_TRUE(w->visible);
  // The window is shown without taking the focus.
  EXPECT_FALSE(w->focused);
  EXPECT_EQ(w->position.x, 858);
  EXPECT_EQ(w->position.y, 848);
  EXPECT_EQ(w->size.width, 204);
  EXPECT_EQ(w->size.height, 120);

  // The cap applies before the zoom: 2000 * 3 = 6000, which is then limited to the work area less
  // 8 pixels on each side, 1904.
  EXPECT_EQ(fit(2, 5000, 120, 3.0), "null");  // capped at 2000, zoom 3
  EXPECT_EQ(app.win.get(kNotificationLabel)->size.width, 1920 - 16);
  // The ratio of 6 counts as 4, so 100 becomes 400. In the next call 0.25 counts as 0.5, so 204
  // becomes 102.
  EXPECT_EQ(fit(2, 100, 40, 6.0), "null");  // zoom clamped to 4
  EXPECT_EQ(app.win.get(kNotificationLabel)->size.width, 400);
  EXPECT_EQ(fit(2, 204, 120, 0.25), "null");  // and to 0.5
  EXPECT_EQ(app.win.get(kNotificationLabel)->size.width, 102);

  EXPECT_EQ(publish(3, nullptr), "null");
  // The window is hidden, not destroyed, so it can still be looked up.
  EXPECT_FALSE(app.win.get(kNotificationLabel)->visible);
  // Revisions 2 and 3 sent one event each; the first null publish and the fits sent none.
  EXPECT_EQ(events("update-notification-state"), 2);
}

TEST_F(NotificationTest, CallersAndDimensionsAreChecked) {
  // The label of the calling window decides who may do what, so each command is tried here from
  // the wrong window.
  EXPECT_EQ(text(call("sync_update_notification", Json{{"snapshot", Json{{"revision", 1}, {"data", data()}}}},
                      kNotificationLabel)),
            "error: Only the main window can publish update state");
  EXPECT_EQ(text(call("fit_update_notification",
                      Json{{"revision", 1}, {"width", 1}, {"height", 1}, {"devicePixelRatio", 1}}, "main")),
            "error: Only the update notification can size itself");
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // One bad value per row: zero width, negative height, a NaN ratio and an infinite ratio. No
  // snapshot has been accepted yet, so the dimension check comes before the revision is compared.
  for (auto [w, h, d] : {std::tuple{0.0, 1.0, 1.0}, {1.0, -1.0, 1.0}, {1.0, 1.0, nan}, {1.0, 1.0, inf}}) {
    // NaN and infinity do not survive JSON, so they are checked below the bridge.
    auto st = fit_update_notification(app, *app.registry.try_get<UpdateNotificationState>(), kNotificationLabel, 1, w,
                                      h, d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Invalid notification dimensions");
  }
  // The smallest positive double is still finite and above zero, so it passes the check. Revision
  // 1 was never accepted here, so the fit is then dropped with a plain null.
  EXPECT_EQ(fit(1, 204, 120, 4.9e-324), "null");
}

TEST_F(NotificationTest, PlacedOnTheForegroundMonitorOrThePrimary) {
  app.win.set_monitors({monitor(0, 0, 1920, 1080, 1.0, {0, 0, 1920, 1040}, true),
                        monitor(1920, 0, 2560, 1440, 1.5, {1920, 0, 4480, 1400}, false)});
  auto spec = platform::sim::app_preset("edit");
  ASSERT_TRUE(spec);
  const auto hwnd = sim->add_app(*spec);
  // The app's window spans x 2200 to 3000, wholly on the second monitor, which starts at 1920.
  sim->move_app(hwnd, {2200, 100, 3000, 800});
  sim->set_foreground(hwnd);
  EXPECT_EQ(publish(1, data()), "null");
  EXPECT_EQ(fit(1, 204, 120), "null");
  auto w = app.win.get(kNotificationLabel);
  // The same result as the 2560 by 1400 row of the arithmetic test, moved right by the monitor's
  // left edge.
  EXPECT_EQ(w->position.x, 1920 + 1127);
  EXPECT_EQ(w->position.y, 1112);
  EXPECT_EQ(w->size.width, 306);

  // The anchored monitor went away: the primary takes it.
  app.win.set_monitors({monitor(0, 0, 1920, 1080, 1.0, {0, 0, 1920, 1040}, true)});
  EXPECT_EQ(fit(1, 204, 120), "null");
  EXPECT_EQ(app.win.get(kNotificationLabel)->position.x, 858);
  app.win.set_monitors({});
  // With no monitor left there is nowhere to place the window, and the caller gets an error
  // instead of a silent null.
  EXPECT_EQ(fit(1, 204, 120), "error: No monitor available");
}

TEST_F(NotificationTest, CloseRequestBecomesLater) {
  EXPECT_EQ(publish(1, data("2.5.0")), "null");
  EXPECT_EQ(fit(1, 204, 120), "null");
  // The close is handled but does not take the window away. It stays visible, and the main window
  // receives the "later" action with the version of the current snapshot.
  EXPECT_TRUE(app.win.close(kNotificationLabel));
  auto w = app.win.get(kNotificationLabel);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  ASSERT_EQ(app.emitted.back().event, "update-notification-action");
  EXPECT_EQ(app.emitted.back().target, "main");
  EXPECT_EQ(app.emitted.back().payload.dump(), R"({"action":"later","version":"2.5.0"})");

  EXPECT_EQ(publish(2, nullptr), "null");
  // Counted after the null publish, which sends an event of its own. With no data there is no
  // version to postpone, so this close adds no event, yet the window still survives it.
  const auto before = app.emitted.size();
  EXPECT_TRUE(app.win.close(kNotificationLabel));
  EXPECT_TRUE(app.win.get(kNotificationLabel));
  EXPECT_EQ(app.emitted.size(), before);
}

}  // namespace
}  // namespace vokra::update
