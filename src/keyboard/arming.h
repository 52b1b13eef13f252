// Escape and card-hotkey arming, and the physical key-state query.
//
// While a dictation runs, Escape and Ctrl+C get a second meaning for a
// limited time: the client arms them with a token of its own, the keyboard
// hook reports the key with that token, and every arming lapses by itself
// unless renewed. Each field is its own atomic; the mode (or `card_armed`)
// is cleared first and set last, so the hook never pairs a new mode with an
// old token or expiry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/desktop.h"

namespace vokra::keyboard {

// Time to live in ms of an Escape mode name, 0 for "off"; -1 when unknown.
std::int64_t escape_mode_ttl_ms(std::string_view mode);
inline constexpr std::int64_t kCardTtlMs = 20'000;

// null, or "Unknown Escape action mode: {}" with nothing changed.
// The armed key is kept from applications for as long as the arming holds.
Result<Json> set_escape_action_mode(platform::Desktop& desktop, std::string_view mode, std::uint64_t token);
// null, or "Unknown card hotkey action: {}" (the first unknown action) with
// nothing changed. Arming with a new token binds the card to the window in
// front; with no window in front it stays disarmed, so Ctrl+C keeps working
// everywhere.
Result<Json> set_card_hotkeys(platform::Desktop& desktop, const std::vector<std::string>& actions,
                              std::uint64_t token);
// One boolean per key name, in order; an unknown name is false.
Json get_ptt_physical_key_states(platform::Input& input, const std::vector<std::string>& codes);

}  // namespace vokra::keyboard
