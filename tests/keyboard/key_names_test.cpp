/*
 * Checks how setting text such as "ControlLeft+KeyQ" becomes virtual-key codes, a modifier mask
 * and modifier flags, and how the live key state is tested for Ctrl held alone. Most tests are
 * plain tables or direct calls on text and need no fixture. The last one reads keys from a
 * simulated desktop, where each step builds on the keys still held from the step before.
 */
#include <gtest/gtest.h>

#include <string>

#include "keyboard/key_names.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

using namespace vokra::keyboard;

namespace {

struct BindingRow {
  std::string setting;
  std::vector<std::uint32_t> vks;
  // Bit i is set when vks[i] is a modifier, so the mask follows member order: KeyQ+ControlLeft
  // gives 0b10 because Ctrl is member 1.
  std::uint64_t mask;
  // When true, the whole result must equal the default binding, and vks and mask in the row are
  // not read.
  bool is_default;
};

TEST(KeyBindings, ParsesOrFallsBackToTheDefault) {
  std::string sixty_four_parts;
  // i = 0 adds "ControlLeft" and the other 63 passes add "+F1", giving 64 members.
  for (int i = 0; i < 64; ++i) sixty_four_parts += i ? "+F1" : "ControlLeft";
  const std::vector<BindingRow> rows = {
      {"ControlRight", {163}, 1, false},
      {"F13", {124}, 0, false},
      {"XButton1", {5}, 0, false},
      {"ControlLeft+KeyQ", {162, 81}, 0b01, false},
      {"KeyQ+ControlLeft", {81, 162}, 0b10, false},  // members keep text order
      {"ControlLeft+ShiftLeft", {162, 160}, 0b11, false},
      {"ControlLeft+BrowserBack", {162, 166}, 0b01, false},
      {"MetaLeft+Digit5", {91, 53}, 0b01, false},
      {"ControlLeft+ControlRight", {}, 0, true},
      {"ControlLeft+ControlLeft", {}, 0, true},
      {"ControlLeft+KeyA+KeyB", {}, 0, true},
      {"ControlLeft+XButton1", {}, 0, true},
      {"KeyA", {}, 0, true},
      {"Escape", {}, 0, true},
      {"MetaLeft", {}, 0, true},
      {"controlright", {}, 0, true},
      {" ControlLeft", {}, 0, true},
      {"ControlLeft+", {}, 0, true},
      {"+ControlLeft", {}, 0, true},
      {"ControlLeft++KeyQ", {}, 0, true},
      {"Keya", {}, 0, true},
      {sixty_four_parts, {}, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    KeyCombo c = parse_key_binding(row.setting);
    if (row.is_default) {
      EXPECT_EQ(c, default_ptt_binding());
    } else {
      EXPECT_EQ(c.setting, row.setting);
      EXPECT_EQ(c.vks, row.vks);
      EXPECT_EQ(c.modifier_mask, row.mask);
    }
  }
  // The fallback rows compare against whatever the default is, so its actual value is pinned here.
  EXPECT_EQ(default_ptt_binding(), (KeyCombo{"ControlRight", {163}, 1}));
}

// Empty text is a valid choice, unlike malformed text, so it must not fall back to ControlRight.
TEST(KeyBindings, EmptySettingDisablesPushToTalk) {
  KeyCombo c = parse_key_binding("");
  EXPECT_EQ(c.setting, "");
  EXPECT_TRUE(c.vks.empty());
  EXPECT_EQ(c.modifier_mask, 0u);
}

// KeyZ has a code here although a lone letter is refused as a binding; lookup alone does not
// decide what may be bound.
TEST(KeyNames, LooksUpPrimaryAndCombinationOnlyNames) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> rows = {
      {"F1", 112}, {"F24", 135}, {"MButton", 4}, {"BrowserForward", 167}, {"KeyZ", 90}, {"Digit0", 48},
      {"ArrowDown", 40}, {"MetaRight", 92}, {"Keyz", std::nullopt}, {"Key1", std::nullopt},
      {"Numpad1", std::nullopt}, {"Fn", std::nullopt}, {"F25", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, code] : rows) EXPECT_EQ(key_code_for_name(name), code) << name;
}

// Unusable text yields an empty list, with no default key put in its place.
TEST(KeyNames, ToggleKeysServeOnlyLonePrimaryNames) {
  EXPECT_EQ(toggle_hook_keys("AltRight"), std::vector<std::uint32_t>{165});
  EXPECT_TRUE(toggle_hook_keys("ControlLeft+KeyH").empty());
  EXPECT_TRUE(toggle_hook_keys("KeyH").empty());
  EXPECT_TRUE(toggle_hook_keys("").empty());
}

TEST(KeyNames, ModifierFlagsDescribeTheSettingText) {
  EXPECT_EQ(modifier_flags_for_setting("ControlLeft+KeyQ"), (ModifierFlags{false, true, false, false}));
  EXPECT_EQ(modifier_flags_for_setting("AltRight"), (ModifierFlags{true, false, false, false}));
  EXPECT_EQ(modifier_flags_for_setting("Alt+Q"), (ModifierFlags{true, false, false, false}));
  EXPECT_EQ(modifier_flags_for_setting(""), ModifierFlags{});
  EXPECT_EQ(modifier_flags_for_setting("Al+Contro"), ModifierFlags{});  // too short to be a family
}

TEST(KeyNames, CtrlOnlyNeedsCtrlAloneAndNoAltFlag) {
  auto sim = vokra::platform::sim::SimDesktop::create(std::make_shared<vokra::platform::sim::VirtualClock>());
  auto& in = sim->input();
  EXPECT_FALSE(is_ctrl_only(in, 0));
  sim->key_down(vokra::win::VK_LCONTROL);
  EXPECT_TRUE(is_ctrl_only(in, 0));
  EXPECT_FALSE(is_ctrl_only(in, vokra::win::LLKHF_ALTDOWN));
  sim->key_down(vokra::win::VK_LSHIFT);
  EXPECT_FALSE(is_ctrl_only(in, 0));
  sim->key_up(vokra::win::VK_LSHIFT);
  // Shift was released first, so the Windows key alone must make this fail.
  sim->key_down(vokra::win::VK_LWIN);
  EXPECT_FALSE(is_ctrl_only(in, 0));
}

}  // namespace
