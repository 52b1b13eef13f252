// A show of the overlay: a presentation stores the client's payload, gives
// the show a new id, places the overlay on the monitor in front, shows it
// natively (re-creating the window when it has gone), hands the payload to
// the page with a render probe and starts the show's watchdog and topmost
// keeper. Updates change the running show; a hide ends it, blanks the page
// and hides the window a moment later unless a new show has begun.
//
// The per-show threads carry their show id and stop acting once it is no
// longer the current one, so a new show retires them without a signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "overlay/window_state.h"

namespace vokra::overlay {

// Why a payload is refused by the commands that show or update the
// overlay: a `state` the page does not draw (a misspelt one would leave the
// window blank). None for a payload without `state` or one that is no object.
std::optional<std::string> overlay_state_refusal(const Json& payload, bool presenting);

// The new show id.
std::uint64_t present_overlay_window(WindowState& ws, shell::App& app, Json payload);

// What `show_overlay` presents: the stored payload, or the waiting state
// when there is none or the overlay was hidden.
Json show_overlay_payload(WindowState& ws);

// True when the window existed (also when placing or showing it failed);
// false when it was missing and had to be created.
bool native_show_overlay(WindowState& ws, shell::App& app, std::uint64_t show_id);

// Replaces the payload of the running (or hidden) overlay and re-emits it;
// the window is only re-placed when the layout changed.
void set_overlay_state(WindowState& ws, shell::App& app, const Json& payload);

// Ends the show at once; the window is hidden after the deferred-hide delay.
// A hide that names the show it ends does nothing once another show began:
// the overlay page's card may be dismissed while the next dictation already
// presents, and its hide must not blank that one.
void hide_overlay(WindowState& ws, shell::App& app, std::optional<std::uint64_t> ending = std::nullopt);

// Body of the thread "overlay-topmost-<id>".
void keep_overlay_topmost(WindowState& ws, shell::App& app, std::uint64_t show_id);

}  // namespace vokra::overlay
