// Closing the loop on what the overlay page really shows: the page
// acknowledges each probed payload it rendered; a watchdog per show checks
// for that acknowledgement, probes once more, then destroys and re-creates
// the window (generation 1) and judges the outcome. Every step is logged with
// a failure class that says how far the overlay got.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "overlay/window_state.h"

namespace vokra::overlay {

// The page rendered a probed payload (stale, healthy or unhealthy).
void overlay_render_ack(WindowState& ws, shell::App& app, const Json& data);

// The page is loaded and listening: hides the pre-warmed window when no show
// is current, otherwise shows it and emits the payload with a probe.
void overlay_ready(WindowState& ws, shell::App& app, std::optional<double> device_pixel_ratio);

// Health report of one show.
Json get_overlay_health(WindowState& ws, shell::App& app, std::uint64_t show_id);

// "handle_missing", "native_create_failed", "page_load_not_started",
// "page_load_incomplete", "renderer_not_ready", "render_ack_missing" or
// "visibility_or_position".
std::string diagnose_overlay(WindowState& ws, shell::App& app);

// Body of the thread "overlay-watchdog-<id>".
void overlay_ack_watchdog(WindowState& ws, shell::App& app, std::uint64_t show_id);

}  // namespace vokra::overlay
