/*
 * Puts the overlay window on a monitor and reads back where it is. place_overlay takes layout,
 * width, zoom and target work area from the caller and the shared WindowState; with a usable
 * target it computes physical pixels there, otherwise it uses the logical rectangle from
 * overlay_geometry on the primary monitor. foreground_work_area finds the work area of the monitor
 * nearest the window in front. overlay_window_snapshot feeds the diagnosis, which relies on its
 * null values to tell failed queries from real ones.
 */
#include "overlay/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "overlay/layout.h"
#include "platform/desktop.h"

namespace vokra::overlay {

namespace {

const std::string kLabel(kOverlayLabel);

std::string step_error(const Status& st) { return st ? "None" : fmt::format("Some({})", st.error()); }

bool usable_scale(double s) { return std::isfinite(s) && s > 0; }

std::int64_t overlap_area(const shell::Rect& a, const shell::Monitor& m) {
  const std::int64_t w = std::min<std::int64_t>(a.right, m.position.x + m.size.width) - std::max(a.left, m.position.x);
  const std::int64_t h = std::min<std::int64_t>(a.bottom, m.position.y + m.size.height) - std::max(a.top, m.position.y);
  // Both sides must be positive: with two negative ones, the product would look like an overlap.
  return w > 0 && h > 0 ? w * h : 0;
}

std::int64_t distance_to(const shell::Rect& a, const shell::Monitor& m) {
  auto gap = [](std::int64_t lo1, std::int64_t hi1, std::int64_t lo2, std::int64_t hi2) {
    // The gap is 0 when the intervals overlap or touch: 0 to 100 against 150 to 300 gives 50. The
    // caller only compares distances, so the sum of squares needs no root.
    return std::max<std::int64_t>({0, lo2 - hi1, lo1 - hi2});
  };
  const std::int64_t dx = gap(a.left, a.right, m.position.x, m.position.x + m.size.width);
  const std::int64_t dy = gap(a.top, a.bottom, m.position.y, m.position.y + m.size.height);
  return dx * dx + dy * dy;
}

}  // namespace

std::optional<std::string> place_overlay(WindowState& ws, shell::App& app, OverlayLayout layout) {
  // Stored before the window calls, so these fields hold the last layout and width attempted, even
  // if placing fails.
  ws.placed_layout.set(layout);
  const double base_width = ws.base_width.get();
  ws.placed_base_width.set(base_width);
  const double z = ws.css_zoom.get();
  const std::optional<WorkArea> target = ws.target_work_area.get();

  std::optional<double> scale;
  if (target) {
    if (auto monitors = app.windows().monitors()) {
      // The centre of the target picks the monitor: edges 1920 and 3840 give 2880. Widening to 64
      // bits first keeps the subtraction from overflowing.
      const std::int64_t cx = target->left + (static_cast<std::int64_t>(target->right) - target->left) / 2;
      const std::int64_t cy = target->top + (static_cast<std::int64_t>(target->bottom) - target->top) / 2;
      for (const auto& m : *monitors) {
        // The far edges are excluded, so a centre on the border between two adjacent monitors
        // belongs to one of them.
        if (m.position.x <= cx && cx < m.position.x + m.size.width && m.position.y <= cy &&
            cy < m.position.y + m.size.height) {
          if (usable_scale(m.scale_factor)) scale = m.scale_factor;
          // The search ends at the matching monitor even if its scale is unusable; scale then
          // stays empty and the logical branch below is taken.
          break;
        }
      }
    }
  }

  Status position = ok_status(), size = ok_status();
  if (scale) {
    const double s = *scale;
    const WorkArea& a = *target;
    // An empty or reversed work area counts as one pixel, which keeps the sizes below positive.
    const std::int64_t W = std::max<std::int64_t>(static_cast<std::int64_t>(a.right) - a.left, 1);
    const std::int64_t H = std::max<std::int64_t>(static_cast<std::int64_t>(a.bottom) - a.top, 1);
    const LogicalSize ls = overlay_layout_size(layout, base_width);
    // At scale 1.5 and zoom 1, Base with width 360 in a work area from (0, 0) to (1920, 1040)
    // gives margin 12, height 96, gap 108 and width 540, hence x = 690 and y = 1040 - 108 - 96 =
    // 836.
    const std::int64_t m = std::max<std::int64_t>(static_cast<std::int64_t>(round_half_away(8 * s)), 1);
    // Rounded up so that no fraction of a pixel is cut from the content, then limited to the work
    // area less a margin at both ends.
    const std::int64_t height =
        std::min(std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(ls.height * z * s)), 1), std::max<std::int64_t>(H - 2 * m, 1));
    const std::int64_t g = std::max<std::int64_t>(static_cast<std::int64_t>(round_half_away(72 * s)), m);
    const std::int64_t width =
        std::min(std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(ls.width * z * s)), 1), std::max<std::int64_t>(W - 2 * m, 1));
    const std::int64_t x = a.left + (W - width) / 2;
    const std::int64_t highest = a.top + m, lowest = a.bottom - m - height;
    std::int64_t y = a.bottom - g - height;
    // A work area lower than the two margins leaves no valid position: the
    // overlay then sits at the top margin rather than anywhere above it.
    if (lowest < highest || y < highest) {
      y = highest;
    } else {
      y = std::min(y, lowest);
    }
    // Position and size are both attempted even if the first fails, so the error text can report
    // each result.
    app.on_ui([&] {
      position = app.windows().set_position(kLabel, shell::Point{static_cast<int>(x), static_cast<int>(y)});
      size = app.windows().set_size(kLabel, shell::Size{static_cast<int>(width), static_cast<int>(height)});
      (void)app.windows().set_always_on_top(kLabel, true);
    });
  } else {
    // No monitor scale is known here, so the rectangle stays in logical pixels and goes through
    // the logical setters.
    const LogicalRect r = overlay_geometry(app, layout, base_width, z);
    app.on_ui([&] {
      position = app.windows().set_logical_position(kLabel, r.x, r.y);
      size = app.windows().set_logical_size(kLabel, r.width, r.height);
      (void)app.windows().set_always_on_top(kLabel, true);
    });
  }
  if (position && size) return std::nullopt;
  return fmt::format("position={} size={}", step_error(position), step_error(size));
}

// An empty result means there is no usable area: no window in front, no readable rectangle, no
// monitors, or an empty work area.
std::optional<WorkArea> foreground_work_area(shell::App& app) {
  auto desktop = platform::desktop();
  const platform::HWND front = desktop->windows().GetForegroundWindow();
  if (front == 0) return std::nullopt;
  platform::RECT rect;
  if (!desktop->windows().GetWindowRect(front, &rect)) return std::nullopt;
  auto monitors = app.windows().monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  // The monitor nearest to the window: the largest overlap, else the closest.
  const shell::Rect r{rect.left, rect.top, rect.right, rect.bottom};
  const shell::Monitor* best = nullptr;
  std::int64_t best_overlap = 0, best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& m : *monitors) {
    const std::int64_t overlap = overlap_area(r, m);
    const std::int64_t distance = distance_to(r, m);
    // Distance counts only until some monitor overlaps the window; the first overlap replaces a
    // nearer candidate, and after that only a larger overlap wins. Ties keep the earlier monitor.
    if (overlap > best_overlap || (best_overlap == 0 && overlap == 0 && distance < best_distance)) {
      best = &m;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  const shell::Rect& w = best->work_area;
  if (w.right <= w.left || w.bottom <= w.top) return std::nullopt;
  return WorkArea{"foreground_window", w.left, w.top, w.right, w.bottom};
}

void raise_overlay_topmost(shell::App& app) { (void)app.windows().raise_topmost(kLabel); }

Json overlay_window_snapshot(shell::App& app) {
  auto& windows = app.windows();
  // diagnose_overlay turns this short form into "handle_missing".
  if (!windows.get(kLabel)) return sorted_keys(Json{{"handleExists", false}});
  Json snap = Json::object();
  snap["handleExists"] = true;
  auto visible = windows.query_visible(kLabel);
  // Null means the query failed, which differs from a window known to be hidden. For position or
  // size, diagnose_overlay reads null as "native_create_failed".
  snap["visible"] = visible ? Json(*visible) : Json(nullptr);
  auto position = windows.outer_position(kLabel);
  auto size = windows.outer_size(kLabel);
  snap["position"] = position ? Json{{"x", position->x}, {"y", position->y}} : Json(nullptr);
  snap["size"] = size ? Json{{"width", size->width}, {"height", size->height}} : Json(nullptr);
  bool intersects = false;
  auto monitors = windows.monitors();
  if (position && size && monitors) {
    for (const auto& m : *monitors) {
      const std::int64_t x = position->x, y = position->y, w = size->width, h = size->height;
      // Strict comparisons: a window starting at x = 1920 beside a monitor that covers 0 to 1920
      // only touches it and does not count.
      if (m.position.x < x + w && m.position.y < y + h && x < m.position.x + m.size.width && y < m.position.y + m.size.height)
        intersects = true;
    }
  }
  snap["intersectsAnyMonitor"] = intersects;
  if (auto primary = windows.primary_monitor()) {
    // JSON has no form for NaN or infinity, so such a scale is written as null. Without a primary
    // monitor the whole key is absent.
    snap["primaryMonitor"] = Json{{"x", primary->position.x},
                                  {"y", primary->position.y},
                                  {"width", primary->size.width},
                                  {"height", primary->size.height},
                                  {"scaleFactor", std::isfinite(primary->scale_factor) ? Json(primary->scale_factor) : Json(nullptr)}};
  }
  return sorted_keys(snap);
}

}  // namespace vokra::overlay
