#include "shell/bridge/window_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vokra::shell {

namespace {

// What the overlay page calls: the render handshake and liveness answer, the
// card's Escape and copy hotkeys, hiding itself, copying the card text, and
// the reads of the in-window key fallback and the debug log.
constexpr std::array<std::string_view, 10> kOverlay{
    "overlay_ready",     "overlay_render_ack", "overlay_pong",
    "set_escape_action_mode", "set_card_hotkeys", "hide_overlay",
    "copy_text",         "store_get",          "get_ptt_physical_key_states",
    "append_debug_log",
};

// What the update-notification page calls: its snapshot, its size, and the log.
constexpr std::array<std::string_view, 3> kUpdateNotification{
    "get_update_notification",
    "fit_update_notification",
    "append_debug_log",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view cmd) {
  return std::find(list.begin(), list.end(), cmd) != list.end();
}

}  // namespace

std::optional<std::string> check_program_command(std::string_view caller, std::string_view cmd) {
  bool allowed = false;
  if (caller == "main") allowed = true;
  else if (caller == "overlay") allowed = listed(kOverlay, cmd);
  else if (caller == "update-notification") allowed = listed(kUpdateNotification, cmd);
  if (allowed) return std::nullopt;
  return fmt::format("window '{}' is not allowed to call '{}'", caller, cmd);
}

}  // namespace vokra::shell
