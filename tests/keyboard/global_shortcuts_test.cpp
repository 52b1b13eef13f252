// The program's global shortcuts on the simulated desktop: which settings
// become system hotkeys, what their presses emit, the shortcut test against
// a combination another application holds, and shortcut capture.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "keyboard/global_shortcut_set.h"
#include "keyboard/shortcut_capture.h"
#include "scenario_fixture.h"
#include "wait_until.h"

namespace vokra::testing {
namespace {

using namespace vokra::win;
using platform::MOD_ALT;
using platform::MOD_CONTROL;
using platform::MOD_SHIFT;


// Settings live in a plain map and take effect only when a test calls `rebuild()` or another
// function that re-reads them. Checks look at both the facility's list and the desktop's own
// hotkeys, which have to agree.
class GlobalShortcuts : public KeyboardScenario {
 protected:
  std::map<std::string, Json> settings;
  std::unique_ptr<shell::GlobalShortcuts> facility;

  void SetUp() override {
    KeyboardScenario::SetUp();
    // Built after the base set-up and released before the base tear-down, so it lives inside the
    // lifetime of the app and desktop it works on.
    facility = std::make_unique<shell::GlobalShortcuts>(app, keyboard::desktop_hotkey_backend(sim));
  }
  void TearDown() override {
    facility.reset();
    KeyboardScenario::TearDown();
  }
  keyboard::SettingReader reader() {
    return [this](std::string_view k) {
      auto it = settings.find(std::string(k));
      // A missing key reads as JSON null, which leaves the choice of default to the code under
      // test. The map is searched on each call, so a reader sees later changes to the settings.
      return it == settings.end() ? Json(nullptr) : it->second;
    };
  }
  void rebuild() { keyboard::register_global_shortcuts(app, *facility, reader()); }
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (auto& a : facility->registered()) out.push_back(a.text);
    return out;
  }
  // Presses mods+key and releases all; whether the key-down reached the window.
  bool chord(std::vector<DWORD> mods, DWORD key, int repeats = 0) {
    // Modifiers go down before the key, because a hotkey matches on what is held at the moment of
    // the key-down.
    for (auto m : mods) sim->key_down(m);
    bool delivered = sim->key_down(key);
    // Imitates auto-repeat. Whether these key-downs were delivered is not recorded; the return
    // value speaks for the first one only.
    for (int i = 0; i < repeats; ++i) sim->key_down(key);
    sim->key_up(key);
    for (auto m : mods) sim->key_up(m);
    return delivered;
  }
};

TEST_F(GlobalShortcuts, DefaultsAndSingleKeysRegisterNothing) {
  rebuild();  // defaults: hands-free "AltRight", AI toggle ""
  // A key without a modifier is a valid accelerator, yet it is not made a system hotkey.
  settings["shortcutHandsFree"] = "F9";
  settings["shortcutToggleAi"] = 42;  // not text: the default
  settings["presetShortcuts"] = "{\"p1\":\"Ctrl+1\"}";  // not an object: no presets
  rebuild();
  EXPECT_TRUE(registered().empty());
  // Asks the desktop as well, since a hotkey leaked by a rebuild would not show in the facility's
  // list.
  EXPECT_TRUE(sim->program_hotkeys().empty());
}

TEST_F(GlobalShortcuts, HandsFreeCombinationTogglesOncePerPress) {
  start("ControlRight");
  settings["shortcutHandsFree"] = "CommandOrControl+Alt+H";
  rebuild();
  rebuild();  // a rebuild replaces the set, never doubles it
  ASSERT_EQ(registered(), std::vector<std::string>{"CommandOrControl+Alt+H"});
  // CommandOrControl becomes plain MOD_CONTROL here.
  EXPECT_EQ(sim->program_hotkeys(), (std::vector<std::pair<UINT, UINT>>{{MOD_CONTROL | MOD_ALT, 'H'}}));

  // Three repeats make four key-downs in one press, and exactly one toggle is expected from them.
  EXPECT_FALSE(chord({VK_LCONTROL, VK_LMENU}, 'H', 3));  // the combination is not typed
  EXPECT_TRUE(chord({VK_LCONTROL}, 'H'));                // a different combination is
  auto toggles = app.named("toggle-hands-free");
  ASSERT_EQ(toggles.size(), 1u);
  EXPECT_EQ(toggles[0].window, "*");
  EXPECT_EQ(toggles[0].payload.dump(), R"({"source":"globalShortcut"})");
}

TEST_F(GlobalShortcuts, PresetsRegisterInAscendingIdOrderAndDuplicatesWarn) {
  settings["shortcutHandsFree"] = "Ctrl+Alt+H";
  settings["shortcutToggleAi"] = "ctrl+alt+h";
  // Taken by id, not in the order written: p0 fails to parse, p1 gets Ctrl+1, p2 gets Ctrl+2, p3
  // is a single key, p4 is not text, and p5 finds Ctrl+1 already taken by p1. One bad entry does
  // not stop the ones after it.
  settings["presetShortcuts"] = Json::parse(R"({"p2":"Ctrl+2","p1":"Ctrl+1","p3":"F5","p4":5,"p0":"Ctrl+Nope","p5":"Ctrl+1"})");
  // Remembers where the log ended, so that only lines written by this rebuild are searched.
  const auto before = read_log();
  rebuild();
  EXPECT_EQ(registered(), (std::vector<std::string>{"Ctrl+Alt+H", "Ctrl+1", "Ctrl+2"}));
  const auto added = read_log().substr(before.size());
  EXPECT_NE(added.find("level=INFO target=vokra::commands::shortcuts Registered hands-free shortcut: Ctrl+Alt+H"),
            std::string::npos) << added;
  EXPECT_NE(added.find("level=WARN target=vokra::commands::shortcuts Failed to register AI cleanup shortcut "
                       "'ctrl+alt+h': HotKey already registered: ctrl+alt+h"),
            std::string::npos) << added;
  EXPECT_NE(added.find("Failed to register preset shortcut 'Ctrl+Nope' for 'p0': Invalid accelerator 'Ctrl+Nope': "
                       "unknown key 'Nope'"),
            std::string::npos) << added;
  EXPECT_NE(added.find("Failed to register preset shortcut 'Ctrl+1' for 'p5': HotKey already registered: Ctrl+1"),
            std::string::npos) << added;

  // Right-hand modifiers count the same as left-hand ones.
  EXPECT_FALSE(chord({VK_RCONTROL}, '2'));
  EXPECT_FALSE(chord({VK_LCONTROL, VK_RMENU}, 'H'));
  EXPECT_EQ(app.named("switch-preset").at(0).payload.dump(), R"({"presetId":"p2"})");
  EXPECT_EQ(app.named("toggle-hands-free").size(), 1u);
  // The AI toggle lost the shared combination to hands-free, so one press must not trigger both.
  EXPECT_TRUE(app.named("toggle-ai-cleanup").empty());
}

TEST_F(GlobalShortcuts, ShortcutTestAgainstAnotherApplicationsCombination) {
  const HWND other = sim->add_app({.process = "screenshot.exe"});
  ASSERT_TRUE(sim->hold_hotkey(other, MOD_CONTROL | MOD_SHIFT, 'K'));
  settings["shortcutHandsFree"] = "Ctrl+Alt+H";
  rebuild();

  const auto before = read_log();
  // The answer comes from really trying to register the combination, so a holder in another
  // application shows up as a failure.
  EXPECT_FALSE(keyboard::test_shortcut(app, *facility, reader(), "CommandOrControl+Shift+K"));
  EXPECT_NE(read_log().substr(before.size()).find(
                "level=INFO target=vokra::commands::shortcuts [shortcut] Failed to register "
                "'CommandOrControl+Shift+K'; another app may already use it: RegisterHotKey failed"),
            std::string::npos);
  EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+H"});  // own set back

  // With the program's own set still registered this would be refused as a duplicate, so the set
  // has to be down during the trial.
  EXPECT_TRUE(keyboard::test_shortcut(app, *facility, reader(), "Ctrl+Alt+H"));  // our own is free for us
  EXPECT_TRUE(keyboard::test_shortcut(app, *facility, reader(), "Ctrl+Shift+J"));
  EXPECT_FALSE(keyboard::test_shortcut(app, *facility, reader(), "Ctrl+Nope"));
  // A single key needs no system hotkey, so there is nothing to collide with.
  EXPECT_TRUE(keyboard::test_shortcut(app, *facility, reader(), "AltRight"));
  EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+H"});
  // Still one: the trial registration of Ctrl+Shift+J was released again.
  EXPECT_EQ(sim->program_hotkeys().size(), 1u);

  // The held combination goes to its holder, not the window in front.
  EXPECT_FALSE(chord({VK_LCONTROL, VK_LSHIFT}, 'K'));
  auto holder_keys = sim->app_keys(other);
  ASSERT_EQ(holder_keys.size(), 1u);
  EXPECT_EQ(holder_keys[0].vk, DWORD{'K'});
}

TEST_F(GlobalShortcuts, CaptureEndsThePressTakesSideButtonsAndKeepsShortcutsOffUntilItEnds) {
  start("ControlRight");
  settings["shortcutHandsFree"] = "Ctrl+Alt+H";
  rebuild();
  // There is no mouse hook in normal running; it is installed for a capture.
  EXPECT_EQ(sim->live_hooks(WH_MOUSE_LL), 0);
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down"));

  keyboard::begin_shortcut_capture(sim->input(), *facility);
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(sim->program_hotkeys().empty());
  EXPECT_TRUE(sim->key_down('A'));  // keys reach the capture page; the press ends
  ASSERT_TRUE(app.wait_for("ptt-up"));
  EXPECT_EQ(app.named("ptt-up").at(0).payload["reason"], "shortcut_capture");
  // 163 is VK_RCONTROL, the key whose press was ended, not the 'A' that was typed.
  EXPECT_EQ(app.named("ptt-up").at(0).payload["keycode"], 163);
  sim->key_up('A');
  sim->key_up(VK_RCONTROL);

  // The hook appears some time after the capture begins, and a click sent before then would go
  // straight through. The assertion after the wait reports a hook that never came.
  testing::wait_until([&] { return sim->live_hooks(WH_MOUSE_LL) != 0; });
  ASSERT_EQ(sim->live_hooks(WH_MOUSE_LL), 1);
  EXPECT_FALSE(sim->mouse(VK_XBUTTON2, true));
  EXPECT_FALSE(sim->mouse(VK_XBUTTON2, false));  // the captured click's release is taken too
  EXPECT_TRUE(sim->mouse(VK_XBUTTON2, true));    // capture is over: the next click goes through
  EXPECT_TRUE(sim->mouse(VK_XBUTTON2, false));
  ASSERT_TRUE(app.wait_for("mouse-shortcut-captured"));
  EXPECT_EQ(app.named("mouse-shortcut-captured").at(0).payload.dump(), R"({"setting":"XButton2","vk":6})");

  // Still no global shortcuts although the button ended the capture.
  EXPECT_TRUE(chord({VK_LCONTROL, VK_LMENU}, 'H'));
  // Begun again without ending the first capture, which is allowed; the shortcuts stay off
  // throughout.
  keyboard::begin_shortcut_capture(sim->input(), *facility);
  // Here the side button arrives as a keyboard key, so the keyboard path must capture it, and
  // under its own name and code (166).
  EXPECT_FALSE(sim->key_down(VK_BROWSER_BACK));
  sim->key_up(VK_BROWSER_BACK);
  // The count covers the whole test because events are not cleared: two means the first capture
  // plus this one.
  ASSERT_TRUE(app.wait_for("mouse-shortcut-captured", 2));
  EXPECT_EQ(app.named("mouse-shortcut-captured").at(1).payload.dump(), R"({"setting":"BrowserBack","vk":166})");

  // Ending the capture registers the set again from the current settings; neither captured button
  // did that.
  keyboard::end_shortcut_capture(app, *facility, reader());
  EXPECT_EQ(registered(), std::vector<std::string>{"Ctrl+Alt+H"});
  EXPECT_FALSE(chord({VK_LCONTROL, VK_LMENU}, 'H'));
  // One toggle in total also shows that the same chord, pressed between the two captures, did
  // nothing.
  EXPECT_EQ(app.named("toggle-hands-free").size(), 1u);
  // The press ended once, at the first capture; releasing Right Ctrl afterwards did not report it
  // again.
  EXPECT_EQ(app.named("ptt-up").size(), 1u);
}

}  // namespace
}  // namespace vokra::testing
