// Escape and card-hotkey arming through real key presses on the simulated
// desktop, on virtual time; and the physical key-state query.
#include <gtest/gtest.h>

#include "keyboard/arming.h"
#include "scenario_fixture.h"

namespace vokra::testing {
namespace {

using namespace vokra::win;

class Arming : public KeyboardScenario {
 protected:
  // Ctrl+C (with extra modifiers held around it); whether C's key-down reached the window.
  bool ctrl_c(std::vector<DWORD> extra = {}) {
    sim->key_down(VK_LCONTROL);
    for (auto m : extra) sim->key_down(m);
    bool delivered = sim->key_down('C');
    sim->key_up('C');
    for (auto m : extra) sim->key_up(m);
    sim->key_up(VK_LCONTROL);
    return delivered;
  }
  // Events are in order: a ptt-down after the key proves whatever it caused has arrived.
  std::size_t settle(std::size_t presses_so_far) {
    sim->key_down(VK_RCONTROL);
    sim->key_up(VK_RCONTROL);
    EXPECT_TRUE(app.wait_for("ptt-up", presses_so_far + 1));
    return presses_so_far + 1;
  }
  Result<Json> arm_escape(std::string_view mode, std::uint64_t token) {
    return keyboard::set_escape_action_mode(*sim, mode, token);
  }
  Result<Json> arm_card(std::vector<std::string> actions, std::uint64_t token) {
    return keyboard::set_card_hotkeys(*sim, actions, token);
  }
};

TEST_F(Arming, EachArmingIsValidAtItsExpiryInstantAndLapsesJustAfter) {
  start("ControlRight");
  struct Case {
    std::string mode;  // "copy": the card hotkey
    std::int64_t ttl_ms;
  };
  const Case cases[] = {{"cancel_processing", 120'000}, {"dismiss_fallback", 30'000},
                        {"cancel_recording", 660'000},  {"abandon_late_result", 60'000},
                        {"copy", 20'000}};
  std::size_t presses = 0;
  std::uint64_t token = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool card = c.mode == "copy";
    auto fire = [&] { return card ? !ctrl_c() : !sim->key_down(VK_ESCAPE); };
    const char* event = card ? "card-hotkey" : "escape-action";
    for (std::int64_t late : {0, 1}) {
      app.clear();
      presses = 0;
      ++token;
      ASSERT_TRUE((card ? arm_card({"copy"}, token) : arm_escape(c.mode, token)).ok());
      clock->advance(std::chrono::milliseconds(c.ttl_ms + late));
      const bool swallowed = fire();
      if (!card) {
        EXPECT_EQ(!sim->key_up(VK_ESCAPE), swallowed);  // the key-up goes where the key-down went
      }
      presses = settle(presses);
      EXPECT_EQ(swallowed, late == 0);
      auto heard = app.named(event);
      if (late == 0) {
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].payload["token"], token);
        EXPECT_EQ(heard[0].payload[card ? "action" : "mode"], c.mode);
      } else {
        EXPECT_TRUE(heard.empty());
        // The lapse was noticed and cleared by the hook.
        EXPECT_EQ(card ? keyboard::keyboard_status().card_armed.load() : keyboard::keyboard_status().escape_mode.load(), 0u);
      }
    }
  }
}

TEST_F(Arming, EscapeFiresOncePerPressUntilReplacedOrTurnedOff) {
  start("ControlRight");
  ASSERT_TRUE(arm_escape("cancel_processing", 7).ok());
  ASSERT_TRUE(arm_escape("dismiss_fallback", 8).ok());  // replaces mode and token
  for (int press = 0; press < 2; ++press) {
    EXPECT_FALSE(sim->key_down(VK_ESCAPE));
    EXPECT_FALSE(sim->key_down(VK_ESCAPE));  // repeat
    EXPECT_FALSE(sim->key_up(VK_ESCAPE));
  }
  auto bad = arm_escape("Cancel_Processing", 9);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Unknown Escape action mode: Cancel_Processing");
  EXPECT_FALSE(sim->key_down(VK_ESCAPE));  // still armed with token 8
  sim->key_up(VK_ESCAPE);
  ASSERT_TRUE(arm_escape("off", 0).ok());
  EXPECT_TRUE(sim->key_down(VK_ESCAPE));
  EXPECT_TRUE(sim->key_up(VK_ESCAPE));
  settle(0);
  auto heard = app.named("escape-action");
  ASSERT_EQ(heard.size(), 3u);
  for (auto& e : heard) EXPECT_EQ(e.payload.dump(), R"({"mode":"dismiss_fallback","token":8})");
  EXPECT_EQ(received().size(), 2u + 1u);  // the Escape after "off" (down, up) and Right Ctrl's key-up
}

TEST_F(Arming, CardStaysWithItsWindowAndOnlyPlainCtrlCFires) {
  start("ControlRight");
  const HWND other = sim->add_app({.process = "mail.exe"});
  ASSERT_TRUE(arm_card({"copy", "copy"}, 5).ok());
  EXPECT_TRUE(ctrl_c({VK_LSHIFT}));
  EXPECT_TRUE(ctrl_c({VK_LMENU}));
  EXPECT_FALSE(ctrl_c());  // plain Ctrl+C in the armed window: taken, key-up too
  EXPECT_EQ(received().back(), (KeyRecord{VK_LCONTROL, false, false, LLKHF_UP}));

  sim->set_foreground(other);
  ASSERT_TRUE(arm_card({"copy"}, 5).ok());  // same token: still bound to the editor
  EXPECT_TRUE(ctrl_c());
  auto bad = arm_card({"copy", "paste", "cut"}, 6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Unknown card hotkey action: paste");
  EXPECT_TRUE(ctrl_c());  // the bad call changed nothing
  ASSERT_TRUE(arm_card({"copy"}, 6).ok());  // a new token takes the window in front
  EXPECT_FALSE(ctrl_c());
  ASSERT_TRUE(arm_card({}, 0).ok());
  EXPECT_TRUE(ctrl_c());
  settle(0);
  auto heard = app.named("card-hotkey");
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].payload.dump(), R"({"action":"copy","token":5})");
  EXPECT_EQ(heard[1].payload.dump(), R"({"action":"copy","token":6})");
}

TEST_F(Arming, WithNoWindowInFrontTheCardStaysDisarmed) {
  start("ControlRight");
  sim->set_foreground(0);
  ASSERT_TRUE(arm_card({"copy"}, 5).ok());
  EXPECT_EQ(keyboard::keyboard_status().card_armed.load(), 0u);
  EXPECT_TRUE(ctrl_c());
  sim->set_foreground(editor);  // and no later window inherits an "any window" arming
  EXPECT_TRUE(ctrl_c());
  settle(0);
  EXPECT_TRUE(app.named("card-hotkey").empty());
}

TEST_F(Arming, PhysicalKeyStatesFollowTheHardware) {
  sim->key_down(VK_RCONTROL);
  sim->mouse(VK_XBUTTON1, true);  // side buttons often arrive as Browser Back
  auto states = keyboard::get_ptt_physical_key_states(
      sim->input(), {"ControlRight", "controlright", "ControlLeft", "BrowserBack", "BrowserForward", "KeyQ"});
  EXPECT_EQ(states, (Json{true, false, false, true, false, false}));
  EXPECT_EQ(keyboard::get_ptt_physical_key_states(sim->input(), {}), Json::array());
}

}  // namespace
}  // namespace vokra::testing
