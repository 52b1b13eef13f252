// Key names and push-to-talk bindings.
//
// Key names are the codes a page's keyboard events report ("ControlRight",
// "KeyQ", "F13") plus MButton/XButton1/XButton2; both layers map them to the
// same Windows virtual-key codes. Parsing never fails: anything unacceptable
// gives the default binding, so a bad setting can never leave the user
// without a push-to-talk key (the empty setting alone turns it off).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace vokra::keyboard {

struct KeyCombo {
  std::string setting;             // as written ("ControlRight" for the default)
  std::vector<std::uint32_t> vks;  // one code per member, in text order
  std::uint64_t modifier_mask = 0; // bit i: member i is Alt/Control/Shift/Meta
  bool operator==(const KeyCombo&) const = default;
};

struct ModifierFlags {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool operator==(const ModifierFlags&) const = default;
};

std::optional<std::uint32_t> key_code_for_name(std::string_view name);
KeyCombo parse_key_binding(std::string_view setting);
KeyCombo default_ptt_binding();
// The hands-free / AI-toggle keys the hook serves itself: a lone primary key,
// else none (combinations are global shortcuts).
std::vector<std::uint32_t> toggle_hook_keys(std::string_view setting);
// Ctrl is the only modifier down; runs inside the hook, allocates nothing.
bool is_ctrl_only(platform::Input& input, std::uint32_t event_flags);
ModifierFlags modifier_flags_for_setting(std::string_view setting);

}  // namespace vokra::keyboard
