// Puts the overlay where the user is looking: centred near the bottom of the
// work area of the monitor that held the foreground application when the
// show began, sized in physical pixels for that monitor's scale; without
// such a work area, a logical position on the primary monitor. Also the
// small window services the overlay shares: the foreground work area, the
// raise to the top of the always-on-top band and the window snapshot.
#pragma once

#include <optional>
#include <string>

#include "overlay/window_state.h"

namespace vokra::overlay {

// None on success, else "position={} size={}" naming the failed step(s).
std::optional<std::string> place_overlay(WindowState& ws, shell::App& app, OverlayLayout layout);

// The work area of the monitor nearest to the foreground window.
std::optional<WorkArea> foreground_work_area(shell::App& app);

// Never fails: a missing window or a refused raise does nothing.
void raise_overlay_topmost(shell::App& app);

// {handleExists, visible, position, size, intersectsAnyMonitor, primaryMonitor}.
Json overlay_window_snapshot(shell::App& app);

}  // namespace vokra::overlay
