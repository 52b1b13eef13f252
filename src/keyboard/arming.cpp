/*
 * Keeps the time-limited arming of Escape and of the card's copy key in the shared keyboard
 * status, and tells the platform input which keys to swallow and until when. Both setters arm
 * alike: they publish token and expiry between clearing and setting the mode or armed flag, then
 * hand the same deadline to swallow_armed. A separate query reports which named keys are
 * physically down.
 */
#include "keyboard/arming.h"

#include <fmt/format.h>

#include "common/log.h"
#include "keyboard/dispatcher.h"
#include "keyboard/hook_procs.h"
#include "keyboard/key_names.h"
#include "keyboard/status.h"

namespace vokra::keyboard {

namespace {

struct EscapeMode {
  std::string_view name;
  std::uint32_t code;
  std::int64_t ttl_ms;
};

// The codes are what goes into escape_mode, and escape_mode_name in dispatcher.cpp turns them back
// into these names, so both tables must change together. Code 0 is taken by "off".
constexpr EscapeMode kModes[] = {
    {"cancel_processing", 1, 120'000},
    {"dismiss_fallback", 2, 30'000},
    {"cancel_recording", 3, 660'000},
    {"abandon_late_result", 4, 60'000},
};

void disarm_card(platform::Input& in, KeyboardStatus& s) {
  s.card_armed.store(0);
  s.card_token.store(0);
  s.card_expires_ms.store(0);
  s.card_target_hwnd.store(0);
  in.swallow_armed(platform::Input::ArmedSlot::Card, {}, 0, 0);
}

}  // namespace

std::int64_t escape_mode_ttl_ms(std::string_view mode) {
  if (mode == "off") return 0;
  for (const auto& m : kModes)
    if (m.name == mode) return m.ttl_ms;
  return -1;
}

Result<Json> set_escape_action_mode(platform::Desktop& desktop, std::string_view mode, std::uint64_t token) {
  auto& s = keyboard_status();
  auto& in = desktop.input();
  if (mode == "off") {
    s.escape_mode.store(0);
    s.escape_token.store(0);
    s.escape_expires_ms.store(0);
    s.escape_mode.store(0);
    in.swallow_armed(platform::Input::ArmedSlot::Escape, {}, 0, 0);
    return Json(nullptr);
  }
  for (const auto& m : kModes) {
    if (m.name != mode) continue;
    // The deadline counts from this call, so arming again renews it: cancel_processing armed at
    // 1,000,000 ms lapses at 1,120,000.
    const std::int64_t until = desktop.clock().unix_ms() + m.ttl_ms;
    s.escape_mode.store(0);
    s.escape_token.store(token);
    s.escape_expires_ms.store(until);
    s.escape_mode.store(m.code);
    in.swallow_armed(platform::Input::ArmedSlot::Escape, {win::VK_ESCAPE}, 0, until);
    return Json(nullptr);
  }
  return err(fmt::format("Unknown Escape action mode: {}", mode));
}

Result<Json> set_card_hotkeys(platform::Desktop& desktop, const std::vector<std::string>& actions,
                              std::uint64_t token) {
  auto& s = keyboard_status();
  auto& in = desktop.input();
  // An empty list means disarm, whatever the token.
  if (actions.empty()) {
    disarm_card(in, s);
    return Json(nullptr);
  }
  for (const auto& a : actions)
    if (a != "copy") return err(fmt::format("Unknown card hotkey action: {}", a));

  // Re-arming with the same token keeps the window captured first, so a
  // switch to another window does not move the card there.
  if (token != s.card_token.load() || s.card_armed.load() == 0) {
    // Testing card_armed besides the token matters after disarm_card, which leaves token 0: a
    // request with token 0 would otherwise match and arm without a captured window.
    const win::HWND front = desktop.windows().GetForegroundWindow();
    if (front == 0) {
      // A card bound to "any window" would take Ctrl+C from every application.
      disarm_card(in, s);
      log::write_log_line(fmt::format("{} [card-hotkey] no foreground window; left disarmed token={}", kOriginTag, token));
      return Json(nullptr);
    }
    s.card_target_hwnd.store(front);
  }
  // A renewal with the same token moves the deadline but keeps the captured window.
  const std::int64_t until = desktop.clock().unix_ms() + kCardTtlMs;
  s.card_armed.store(0);
  s.card_token.store(token);
  s.card_expires_ms.store(until);
  s.card_armed.store(1);
  // Only Ctrl+C in the card's window is the card's; elsewhere it copies as usual.
  in.swallow_armed(platform::Input::ArmedSlot::Card, {win::VK_CONTROL, 'C'}, s.card_target_hwnd.load(), until);
  return Json(nullptr);
}

Json get_ptt_physical_key_states(platform::Input& input, const std::vector<std::string>& codes) {
  Json out = Json::array();
  for (const auto& name : codes) {
    auto vk = key_code_for_name(name);
    out.push_back(vk ? physically_down(input, *vk) : false);
  }
  return out;
}

}  // namespace vokra::keyboard
