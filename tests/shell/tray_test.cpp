// The headless tray: records what it shows and runs its handlers on the UI
// thread, the way a desktop tray delivers clicks.
#include <gtest/gtest.h>

#include <thread>

#include "shell/shell.h"
#include "shell/tray/tray.h"

namespace vokra::shell {
namespace {

// The handlers keep references to the caller's two vectors, the app and the flag, so all four must
// outlive the installed tray. The flag has to start true: each handler ands its own thread check
// into it, so one call off the UI thread leaves it false for good.
TrayConfig menu_config(std::vector<std::string>& clicked, std::vector<TrayIconEvent>& icon_events, App& app,
                       bool& handlers_on_ui) {
  TrayConfig c;
  // Four bytes a pixel: 16 * 16 * 4 = 1024, all 0xff.
  c.image = TrayImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0xff)};
  c.tooltip = "Vokra";
  // The last value of an entry is its check mark: tray-ai, at index 1, starts checked.
  c.menu = {{"tray-open", TrayMenuItem::Kind::Plain, "Open", true, false},
            {"tray-ai", TrayMenuItem::Kind::Check, "AI cleanup (on)", true, true},
            {"sep", TrayMenuItem::Kind::Separator, "", true, false},
            {"tray-quit", TrayMenuItem::Kind::Plain, "Quit", true, false}};
  c.menu_on_left_click = false;
  c.on_menu = [&](const std::string& id) {
    handlers_on_ui = handlers_on_ui && app.is_ui_thread();
    clicked.push_back(id);
  };
  c.on_icon = [&](TrayIconEvent e) {
    handlers_on_ui = handlers_on_ui && app.is_ui_thread();
    icon_events.push_back(e);
  };
  return c;
}

TEST(Tray, ShowsItsMenuAndRunsHandlersOnTheUiThread) {
  ShellOptions opts;
  opts.print_window_lines = false;
  opts.desktop_tray = false;
  Shell shell(opts);
  ASSERT_TRUE(shell.start().ok());
  // run() keeps its thread busy until exit(), so it gets one of its own and the test can click
  // from here.
  std::thread loop([&] { shell.run(); });

  Tray& tray = *shell.tray();
  std::vector<std::string> clicked;
  std::vector<TrayIconEvent> icon_events;
  bool handlers_on_ui = true;
  EXPECT_FALSE(tray.click_item("tray-open").ok());  // nothing installed yet
  ASSERT_TRUE(tray.install(menu_config(clicked, icon_events, shell, handlers_on_ui)).ok());
  // A second install is refused and leaves the first menu in place, as the clicks below show.
  EXPECT_FALSE(tray.install(TrayConfig{}).ok());

  ASSERT_TRUE(tray.click_item("tray-ai").ok());
  ASSERT_TRUE(tray.click_item("tray-quit").ok());
  EXPECT_FALSE(tray.click_item("sep").ok());
  EXPECT_FALSE(tray.click_item("nope").ok());
  ASSERT_TRUE(tray.icon_event(TrayIconEvent::LeftUp).ok());
  // Read with no lock or wait: this relies on click_item and icon_event returning after the
  // handler has run.
  EXPECT_EQ(clicked, (std::vector<std::string>{"tray-ai", "tray-quit"}));
  EXPECT_EQ(icon_events, std::vector<TrayIconEvent>{TrayIconEvent::LeftUp});
  EXPECT_TRUE(handlers_on_ui);

  // A click flips a check item as a desktop menu does; the program may set it back.
  auto snap = tray.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->menu[1].checked);
  ASSERT_TRUE(tray.set_checked("tray-ai", true).ok());
  ASSERT_TRUE(tray.set_text("tray-ai", "AI cleanup (off)").ok());
  EXPECT_FALSE(tray.set_checked("tray-open", true).ok());  // not a check item
  EXPECT_FALSE(tray.set_text("missing", "x").ok());
  snap = tray.snapshot();
  EXPECT_TRUE(snap->menu[1].checked);
  EXPECT_EQ(snap->menu[1].text, "AI cleanup (off)");
  EXPECT_EQ(snap->tooltip, "Vokra");

  // exit() has to come before join(), which would otherwise wait on a running loop.
  shell.exit(0);
  loop.join();
}

}  // namespace
}  // namespace vokra::shell
