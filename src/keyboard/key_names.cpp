/*
 * Translates key names into virtual-key codes and checks the shortcut settings built from them.
 * parse_key_binding splits a setting at each plus sign, looks up every part and falls back to the
 * default binding at the first rule broken, while toggle_hook_keys accepts just a lone primary
 * key. Two small tables hold the names, and being in the first is what lets a key stand alone.
 */
#include "keyboard/key_names.h"

#include <array>
#include <utility>

namespace vokra::keyboard {

namespace {

using Row = std::pair<std::string_view, std::uint32_t>;

// Names that may stand alone as a push-to-talk, hands-free or AI-toggle key.
constexpr std::array<Row, 41> kPrimary{{
    {"AltLeft", 164},      {"AltRight", 165},      {"ControlLeft", 162}, {"ControlRight", 163},
    {"ShiftLeft", 160},    {"ShiftRight", 161},    {"CapsLock", 20},     {"Space", 32},
    {"ContextMenu", 93},   {"Pause", 19},          {"ScrollLock", 145},  {"Insert", 45},
    {"XButton1", 5},       {"XButton2", 6},        {"MButton", 4},       {"BrowserBack", 166},
    {"BrowserForward", 167},
    {"F1", 112},  {"F2", 113},  {"F3", 114},  {"F4", 115},  {"F5", 116},  {"F6", 117},
    {"F7", 118},  {"F8", 119},  {"F9", 120},  {"F10", 121}, {"F11", 122}, {"F12", 123},
    {"F13", 124}, {"F14", 125}, {"F15", 126}, {"F16", 127}, {"F17", 128}, {"F18", 129},
    {"F19", 130}, {"F20", 131}, {"F21", 132}, {"F22", 133}, {"F23", 134}, {"F24", 135},
}};

// Names accepted only inside a combination (besides KeyA..KeyZ, Digit0..Digit9).
constexpr std::array<Row, 15> kComboOnly{{
    {"Backspace", 8}, {"Tab", 9},        {"Enter", 13},      {"Escape", 27},     {"PageUp", 33},
    {"PageDown", 34}, {"End", 35},       {"Home", 36},       {"ArrowLeft", 37},  {"ArrowUp", 38},
    {"ArrowRight", 39}, {"ArrowDown", 40}, {"Delete", 46},   {"MetaLeft", 91},   {"MetaRight", 92},
}};

std::optional<std::uint32_t> primary_code(std::string_view name) {
  for (const auto& [n, vk] : kPrimary)
    if (n == name) return vk;
  return std::nullopt;
}

enum class Family { None, Alt, Control, Shift, Meta };

Family family_of(std::string_view name) {
  if (name.starts_with("Alt")) return Family::Alt;
  if (name.starts_with("Control")) return Family::Control;
  if (name.starts_with("Shift")) return Family::Shift;
  if (name.starts_with("Meta")) return Family::Meta;
  return Family::None;
}

bool is_mouse_code(std::uint32_t vk) { return vk == 4 || vk == 5 || vk == 6; }

bool down(platform::Input& in, int vk) { return (in.GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

std::optional<std::uint32_t> key_code_for_name(std::string_view name) {
  if (auto vk = primary_code(name)) return vk;
  // Letter and digit codes equal their ASCII values, so KeyQ gives 81 and Digit5 gives 53. Lower
  // case, as in "Keyq", is not accepted.
  if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
    return static_cast<std::uint32_t>(name[3]);
  if (name.size() == 6 && name.starts_with("Digit") && name[5] >= '0' && name[5] <= '9')
    return static_cast<std::uint32_t>(name[5]);
  for (const auto& [n, vk] : kComboOnly)
    if (n == name) return vk;
  return std::nullopt;
}

KeyCombo default_ptt_binding() { return KeyCombo{"ControlRight", {163}, 1}; }

KeyCombo parse_key_binding(std::string_view setting) {
  if (setting.empty()) return KeyCombo{};
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto plus = setting.find('+', start);
    // A doubled, leading or trailing plus leaves an empty part: "ControlLeft+" yields
    // "ControlLeft" and "", which the check below turns into the default.
    parts.push_back(setting.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Each member needs its own bit in a 64-bit mask, so the limit keeps the shift below in range.
  if (parts.empty() || parts.size() > 63) return default_ptt_binding();
  for (auto p : parts)
    if (p.empty()) return default_ptt_binding();

  KeyCombo combo;
  combo.setting = std::string(setting);
  bool seen_family[5] = {};
  int main_keys = 0;
  bool has_mouse = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto vk = key_code_for_name(parts[i]);
    if (!vk) return default_ptt_binding();
    for (auto earlier : combo.vks)
      if (earlier == *vk) return default_ptt_binding();
    combo.vks.push_back(*vk);
    if (auto fam = family_of(parts[i]); fam != Family::None) {
      // One member per modifier family: ControlLeft+ControlRight+KeyQ is refused although its
      // codes 162 and 163 differ.
      if (seen_family[static_cast<int>(fam)]) return default_ptt_binding();
      seen_family[static_cast<int>(fam)] = true;
      // Bits follow the order of the text: ShiftLeft+KeyQ+AltLeft sets bits 0 and 2, a mask of
      // 101.
      combo.modifier_mask |= std::uint64_t{1} << i;
    } else {
      ++main_keys;
    }
    has_mouse = has_mouse || is_mouse_code(*vk);
  }
  // A lone key must be a primary one, so "KeyQ" gives the default instead of taking a letter away
  // from typing. A combination may have one main key or none, so ControlLeft+ShiftLeft is
  // accepted, but no mouse button.
  if (parts.size() == 1) {
    if (!primary_code(parts[0])) return default_ptt_binding();
  } else if (main_keys > 1 || has_mouse) {
    return default_ptt_binding();
  }
  return combo;
}

std::vector<std::uint32_t> toggle_hook_keys(std::string_view setting) {
  // The whole text is looked up, so a combination such as ControlLeft+F5 matches no name and gives
  // an empty list.
  if (auto vk = primary_code(setting)) return {*vk};
  return {};
}

bool is_ctrl_only(platform::Input& in, std::uint32_t flags) {
  using namespace vokra::win;
  // VK_CONTROL, VK_SHIFT and VK_MENU cover the left and right keys alike; the Windows key has no
  // such common code, so both sides are asked.
  if (!down(in, VK_CONTROL)) return false;
  if (flags & LLKHF_ALTDOWN) return false;
  return !down(in, VK_SHIFT) && !down(in, VK_MENU) && !down(in, VK_LWIN) && !down(in, VK_RWIN);
}

// Looks only at how each part begins and checks nothing else, so left and right keys set the same
// flag. ControlLeft+ShiftRight+KeyQ sets ctrl and shift; an empty setting sets none.
ModifierFlags modifier_flags_for_setting(std::string_view setting) {
  ModifierFlags f;
  std::size_t start = 0;
  for (;;) {
    auto plus = setting.find('+', start);
    auto part = setting.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.starts_with("Alt")) f.alt = true;
    if (part.starts_with("Control")) f.ctrl = true;
    if (part.starts_with("Shift")) f.shift = true;
    if (part.starts_with("Meta")) f.meta = true;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return f;
}

}  // namespace vokra::keyboard
