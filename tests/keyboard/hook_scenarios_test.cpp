// Key presses on the simulated desktop: what the pages hear and what the
// focused application receives.
#include <gtest/gtest.h>

#include "keyboard/hook_procs.h"
#include "scenario_fixture.h"

namespace vokra::testing {
namespace {

using namespace vokra::win;

void expect_ptt_event(const Emitted& e, const std::string& event, const std::string& reason, std::uint32_t keycode,
                      const std::string& setting) {
  EXPECT_EQ(e.window, "*");  // key events reach every window
  EXPECT_EQ(e.event, event);
  std::vector<std::string> keys;
  for (auto& [k, v] : e.payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "reason", "keycode", "pttSetting", "timestamp", "altKey",
                                            "ctrlKey", "shiftKey", "metaKey"}));
  EXPECT_EQ(e.payload["source"], "native_hook");
  EXPECT_EQ(e.payload["reason"], reason);
  EXPECT_EQ(e.payload["keycode"], keycode);
  EXPECT_EQ(e.payload["pttSetting"], setting);
}

TEST_F(KeyboardScenario, RightCtrlHoldAndRelease) {
  start("ControlRight");
  EXPECT_FALSE(sim->key_down(VK_RCONTROL));  // swallowed
  ASSERT_TRUE(app.wait_for("ptt-down"));
  await_watchdogs();
  sim->hold(VK_RCONTROL, 3s);  // auto-repeat keeps both watchdogs quiet
  EXPECT_TRUE(app.named("ptt-up").empty());
  EXPECT_TRUE(sim->key_up(VK_RCONTROL));  // the key-up reaches the application
  ASSERT_TRUE(app.wait_for("ptt-up"));

  auto downs = app.named("ptt-down");
  auto ups = app.named("ptt-up");
  ASSERT_EQ(downs.size(), 1u);
  ASSERT_EQ(ups.size(), 1u);
  expect_ptt_event(downs[0], "ptt-down", "keydown", 163, "ControlRight");
  expect_ptt_event(ups[0], "ptt-up", "member_keyup", 163, "ControlRight");
  EXPECT_EQ(ups[0].payload["ctrlKey"], true);
  EXPECT_EQ(ups[0].payload["altKey"], false);
  EXPECT_EQ(ups[0].payload["timestamp"], clock->unix_ms());
  EXPECT_EQ(received(), (std::vector<KeyRecord>{{VK_RCONTROL, false, false, LLKHF_UP}}));
}

TEST_F(KeyboardScenario, RightAltSwallowsBothDownAndUp) {
  start("AltRight", "F9");
  EXPECT_FALSE(sim->key_down(VK_RMENU));
  EXPECT_FALSE(sim->key_up(VK_RMENU));
  ASSERT_TRUE(app.wait_for("ptt-up"));
  expect_ptt_event(app.named("ptt-down").at(0), "ptt-down", "keydown", 165, "AltRight");
  EXPECT_EQ(app.named("ptt-up").at(0).payload["altKey"], true);
  EXPECT_TRUE(received().empty());
}

TEST_F(KeyboardScenario, CtrlF5ReachesTheApplicationButF5AloneIsPushToTalk) {
  start("F5");
  EXPECT_TRUE(sim->key_down(VK_LCONTROL));
  EXPECT_TRUE(sim->key_down(VK_F5));
  EXPECT_TRUE(sim->key_up(VK_F5));
  EXPECT_TRUE(sim->key_up(VK_LCONTROL));
  EXPECT_FALSE(sim->key_down(VK_F5));
  ASSERT_TRUE(app.wait_for("ptt-down"));
  EXPECT_TRUE(sim->key_up(VK_F5));
  ASSERT_TRUE(app.wait_for("ptt-up"));
  EXPECT_EQ(app.named("ptt-down").size(), 1u);
  auto keys = received();
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[1].vk, VK_F5);
  EXPECT_TRUE(keys[1].down);  // Ctrl+F5 was delivered
  EXPECT_EQ(keys[4].vk, VK_F5);
  EXPECT_FALSE(keys[4].down);  // only the lone F5's key-up, never its key-down
}

TEST_F(KeyboardScenario, LeftCtrlPlusQInBothOrders) {
  start("ControlLeft+KeyQ");
  // Ctrl first: Ctrl reaches the app, Q is swallowed down and up.
  EXPECT_TRUE(sim->key_down(VK_LCONTROL));
  EXPECT_FALSE(sim->key_down('Q'));
  ASSERT_TRUE(app.wait_for("ptt-down"));
  EXPECT_FALSE(sim->key_up('Q'));
  ASSERT_TRUE(app.wait_for("ptt-up"));
  EXPECT_TRUE(sim->key_up(VK_LCONTROL));
  expect_ptt_event(app.named("ptt-down").at(0), "ptt-down", "keydown", 81, "ControlLeft+KeyQ");
  expect_ptt_event(app.named("ptt-up").at(0), "ptt-up", "member_keyup", 81, "ControlLeft+KeyQ");
  EXPECT_EQ(received().size(), 2u);

  // Q first: Q reaches the app, the press still starts when Ctrl goes down.
  EXPECT_TRUE(sim->key_down('Q'));
  EXPECT_TRUE(sim->key_down(VK_LCONTROL));
  ASSERT_TRUE(app.wait_for("ptt-down", 2));
  EXPECT_TRUE(sim->key_up(VK_LCONTROL));
  ASSERT_TRUE(app.wait_for("ptt-up", 2));
  EXPECT_TRUE(sim->key_up('Q'));
  expect_ptt_event(app.named("ptt-down").at(1), "ptt-down", "keydown", 162, "ControlLeft+KeyQ");
  expect_ptt_event(app.named("ptt-up").at(1), "ptt-up", "member_keyup", 162, "ControlLeft+KeyQ");
  EXPECT_EQ(received().size(), 6u);
}

TEST_F(KeyboardScenario, MiddleButtonIsSwallowedAndNeedsTheMouseHook) {
  start("MButton");
  EXPECT_EQ(sim->live_hooks(WH_MOUSE_LL), 1);
  EXPECT_FALSE(sim->mouse(VK_MBUTTON, true));
  EXPECT_FALSE(sim->mouse(VK_MBUTTON, false));
  ASSERT_TRUE(app.wait_for("ptt-up"));
  expect_ptt_event(app.named("ptt-down").at(0), "ptt-down", "keydown", 4, "MButton");
  expect_ptt_event(app.named("ptt-up").at(0), "ptt-up", "keyup", 4, "MButton");
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(sim->mouse(VK_XBUTTON1, true));  // an unbound button passes
}

TEST_F(KeyboardScenario, NoMouseHookWithoutABoundButton) {
  start("ControlRight", "AltRight");
  EXPECT_EQ(sim->live_hooks(WH_KEYBOARD_LL), 1);
  EXPECT_EQ(sim->live_hooks(WH_MOUSE_LL), 0);
}

void inject(platform::Input& in, DWORD vk, bool down, std::uintptr_t tag = 0) {
  INPUT i;
  i.type = INPUT_KEYBOARD;
  i.ki.wVk = static_cast<std::uint16_t>(vk);
  i.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  i.ki.dwExtraInfo = tag;
  ASSERT_EQ(in.SendInput(std::span<const INPUT>(&i, 1)), 1u);
}

TEST_F(KeyboardScenario, InjectedF13ActsLikeAPhysicalOneButOurOwnKeysPassUntouched) {
  start("F13");
  inject(sim->input(), VK_F13, true);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  inject(sim->input(), VK_F13, false);
  ASSERT_TRUE(app.wait_for("ptt-up"));
  expect_ptt_event(app.named("ptt-up").at(0), "ptt-up", "member_keyup", VK_F13, "F13");

  // The program's own F13 (tagged) is never a press and reaches the application.
  app.clear();
  inject(sim->input(), VK_F13, true, platform::kOwnInputTag);
  inject(sim->input(), VK_F13, false, platform::kOwnInputTag);
  EXPECT_EQ(active_generation(), 0);
  auto keys = received();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], (KeyRecord{VK_F13, true, true, LLKHF_INJECTED}));
  // Events arrive in order, so the next real press's ptt-down comes first.
  sim->key_down(VK_F13);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].payload["reason"], "keydown");
}

TEST_F(KeyboardScenario, InjectedKeyUpEndsThePressOnlyWhenTheKeyIsPhysicallyUp) {
  start("ControlRight");
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down"));
  inject(sim->input(), VK_RCONTROL, false);  // someone else's synthetic key-up while the user holds it
  EXPECT_GT(active_generation(), 0);
  sim->key_down(VK_RCONTROL);  // auto-repeat continues
  EXPECT_TRUE(app.named("ptt-up").empty());
  EXPECT_EQ(received().back(), (KeyRecord{VK_RCONTROL, false, true, LLKHF_INJECTED | LLKHF_UP}));

  sim->lose_key_up(VK_RCONTROL);
  inject(sim->input(), VK_RCONTROL, false);
  ASSERT_TRUE(app.wait_for("ptt-up"));
  expect_ptt_event(app.named("ptt-up").at(0), "ptt-up", "synthetic_keyup", 163, "ControlRight");
  EXPECT_EQ(app.named("ptt-down").size(), 1u);
}

TEST_F(KeyboardScenario, HandsFreeKeyTogglesOncePerPress) {
  start("ControlRight", "AltRight");
  EXPECT_FALSE(sim->key_down(VK_RMENU));
  EXPECT_FALSE(sim->key_down(VK_RMENU));  // repeat
  EXPECT_FALSE(sim->key_up(VK_RMENU));
  sim->key_down(VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down"));  // events are in order: every toggle came before it
  auto toggles = app.named("toggle-hands-free");
  ASSERT_EQ(toggles.size(), 1u);
  EXPECT_EQ(toggles[0].payload.dump(), R"({"source":"native_hook","vk":165})");
}

TEST_F(KeyboardScenario, EscapeArmedIsSwallowedOnceWithItsToken) {
  start("ControlRight");
  auto& st = keyboard::keyboard_status();
  st.escape_token = 9007199254740993ull;
  st.escape_expires_ms = clock->unix_ms() + 660000;
  st.escape_mode = 3;
  EXPECT_FALSE(sim->key_down(VK_ESCAPE));
  EXPECT_FALSE(sim->key_down(VK_ESCAPE));
  EXPECT_FALSE(sim->key_up(VK_ESCAPE));
  st.escape_mode = 0;
  EXPECT_TRUE(sim->key_down(VK_ESCAPE));
  EXPECT_TRUE(sim->key_up(VK_ESCAPE));
  // Events leave the dispatcher in order: once this press's ptt-down is
  // heard, any second escape-action would have been heard before it.
  EXPECT_FALSE(sim->key_down(VK_RCONTROL));
  ASSERT_TRUE(app.wait_for("ptt-down"));
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "escape-action");
  EXPECT_EQ(events[0].payload.dump(), R"({"mode":"cancel_recording","token":9007199254740993})");
  EXPECT_EQ(events[1].event, "ptt-down");
}

// The low-level event's own Alt flag is enough to tell that a modifier is
// held, even where the key-state query has not caught up: F8 is then no
// push-to-talk press and F9 no hands-free toggle.
TEST(HookProc, AltFlagAloneMeansAModifierIsHeld) {
  FakeApp app;
  auto sim = platform::sim::SimDesktop::create(std::make_shared<platform::sim::VirtualClock>());
  auto binding = keyboard::make_binding(&app, sim, {}, "F8", "F9", "");
  auto [tx, rx] = keyboard::make_hook_channel();
  auto& slots = keyboard::hook_thread_slots();  // this thread plays the hook thread
  slots.desktop = sim.get();
  slots.binding = binding;
  slots.sender = tx;
  auto event = [](DWORD vk, bool down, DWORD flags) {
    KBDLLHOOKSTRUCT kb{vk, 0x42, flags | (down ? 0u : LLKHF_UP), 0, 0};
    return keyboard::keyboard_hook_proc(HC_ACTION, down ? WM_SYSKEYDOWN : WM_SYSKEYUP, reinterpret_cast<LPARAM>(&kb));
  };
  for (DWORD vk : {DWORD{VK_F8}, DWORD{VK_F8 + 1}}) {  // F8, F9
    SCOPED_TRACE(vk);
    EXPECT_EQ(event(vk, true, LLKHF_ALTDOWN), 0) << "swallowed";
    EXPECT_EQ(event(vk, false, LLKHF_ALTDOWN), 0) << "swallowed";
  }
  EXPECT_EQ(event(VK_F8, true, 0), 1);  // without the flag F8 is a press
  EXPECT_EQ(event(VK_F8, false, 0), 0);
  slots.binding.reset();
  slots.sender = keyboard::HookSender();
  slots.desktop = nullptr;
  keyboard::send_counted(tx, keyboard::HookEvent{keyboard::HookEvent::Shutdown});
  std::vector<keyboard::HookEvent::Kind> kinds;
  while (auto e = rx.recv()) {
    if (e->kind == keyboard::HookEvent::Shutdown) break;
    if (e->kind != keyboard::HookEvent::HookDiag) kinds.push_back(e->kind);
  }
  EXPECT_EQ(kinds, (std::vector<keyboard::HookEvent::Kind>{keyboard::HookEvent::PttDown, keyboard::HookEvent::PttRelease}));
}

}  // namespace
}  // namespace vokra::testing
