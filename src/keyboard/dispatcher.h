// The press dispatcher and the two watchdogs that end lost presses.
//
// The dispatcher is the only thread that turns hook messages into client
// events, in arrival order; every slow step (log lines, JSON, emitting,
// starting threads) happens here so the hook procedures return at once.
// The release watchdog (one per press) and the member watchdog (one per hook
// start) end presses whose key-up was lost, and the release watchdog gives
// the four-minute warning and enforces the five-minute limit.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/json.h"
#include "common/log.h"
#include "keyboard/status.h"

namespace vokra::keyboard {

// The `source` of every event that comes from our hooks.
inline constexpr std::string_view kNativeHookSource = "native_hook";
// The origin tag in front of this layer's "[ptt]"-style log lines.
inline constexpr std::string_view kOriginTag = vokra::log::kOriginTag;

// PttKeyEvent, keys in the order the client reads them.
Json ptt_key_event(const PttBinding& b, std::string_view reason, std::uint32_t keycode);

// Called on the dispatcher thread for a push-to-talk or hands-free press
// while no main page holds its bridge connection (its browser is starting
// again, say): the press would otherwise go nowhere without a sign.
void set_unheard_press_handler(std::function<void(shell::App&)> handler);

void run_dispatcher(HookReceiver receiver, HookSender sender, std::shared_ptr<PttBinding> binding);
void emit_ptt_up(const PttBinding& b, std::uint32_t vk, std::uint64_t generation, const char* reason);
void run_release_watchdog(HookSender sender, std::shared_ptr<PttBinding> binding, std::uint64_t generation,
                          std::uint32_t vk);
void run_member_watchdog(HookSender sender, std::shared_ptr<PttBinding> binding);

}  // namespace vokra::keyboard
