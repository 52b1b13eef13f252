// The overlay's six layouts and their sizes, the rule that derives the
// layout from a payload (it never shrinks within a dictation's running
// states), the rectangle on the primary monitor, and the CSS zoom that keeps
// the window's pixel size in step with the renderer's device pixel ratio.
#pragma once

#include <optional>

#include "overlay/window_state.h"

namespace vokra::overlay {

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Updates `base_width` (when the payload asks for a valid one) and `layout`.
void compute_overlay_layout(WindowState& ws, const Json& payload);

// Logical size before zoom.
LogicalSize overlay_layout_size(OverlayLayout layout, double base_width);

// The window's rectangle on the primary monitor, in logical pixels; an
// unknown primary monitor counts as 1920 x 1080.
LogicalRect overlay_geometry(shell::App& app, OverlayLayout layout, double base_width, double zoom);

// True when `css_zoom` changed for the renderer's device pixel ratio.
bool sync_overlay_scale(WindowState& ws, shell::App& app, std::optional<double> device_pixel_ratio);

// Rounds to the nearest integer, halves away from zero.
double round_half_away(double v);

}  // namespace vokra::overlay
