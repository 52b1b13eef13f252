/*
 * Derives a layout from a payload and a window rectangle from a layout. compute_overlay_layout
 * stores the layout and base width in the shared WindowState; overlay_layout_size turns these into
 * a size before zoom, and overlay_geometry scales that and fits it to the primary monitor.
 * sync_overlay_scale maintains the stored zoom; when it returns true, the window has to be placed
 * again for the new size to take effect.
 */
#include "overlay/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "common/text.h"

namespace vokra::overlay {

namespace {

// Position in the growth order, or none for the cards.
std::optional<int> growth_rank(OverlayLayout l) {
  switch (l) {
    case OverlayLayout::Base: return 0;
    case OverlayLayout::BaseWithMicHint: return 1;
    case OverlayLayout::Streaming: return 2;
    case OverlayLayout::StreamingWithMicHint: return 3;
    default: return std::nullopt;
  }
}

bool non_blank_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty();
}

}  // namespace

double round_half_away(double v) { return std::round(v); }

void compute_overlay_layout(WindowState& ws, const Json& payload) {
  const bool object = payload.is_object();
  if (object) {
    auto it = payload.find("baseWidth");
    if (it != payload.end() && it->is_number()) {
      const double w = it->get<double>();
      // Both ends are allowed. A width outside the range is ignored, not clamped, so the previous
      // width stays in force.
      if (w >= 160.0 && w <= 600.0) ws.base_width.set(w);
    }
  }
  bool live = false, hint = false;
  std::optional<std::string> state;
  if (object) {
    auto streaming = payload.find("streaming");
    live = (streaming != payload.end() && streaming->is_boolean() && streaming->get<bool>()) ||
           non_blank_text(payload, "streamingText");
    hint = non_blank_text(payload, "micSourceLabel");
    auto s = payload.find("state");
    if (s != payload.end() && s->is_string()) state = s->get<std::string>();
  }

  OverlayLayout computed = OverlayLayout::Base;
  if (state == "fallback") {
    computed = OverlayLayout::Fallback;
  } else if (state == "failure") {
    computed = OverlayLayout::Failure;
  } else if (state == "listening") {
    computed = live ? (hint ? OverlayLayout::StreamingWithMicHint : OverlayLayout::Streaming)
                    : (hint ? OverlayLayout::BaseWithMicHint : OverlayLayout::Base);
  } else if (state == "thinking") {
    computed = hint ? OverlayLayout::BaseWithMicHint : OverlayLayout::Base;
  }

  // A toast or error computes Base but keeps a larger running layout: Streaming (rank 2) against
  // Base (rank 0) stays Streaming. Cards have no rank, so entering or leaving one takes the
  // computed layout, as does a state not listed here.
  const bool keeps_size = state == "listening" || state == "thinking" || state == "toast" || state == "error";
  ws.layout.with([&](OverlayLayout& current) {
    auto have = growth_rank(current), want = growth_rank(computed);
    current = keeps_size && have && want && *have > *want ? current : computed;
  });
}

LogicalSize overlay_layout_size(OverlayLayout layout, double base_width) {
  switch (layout) {
    case OverlayLayout::Base: return {base_width, 64};
    // The hint needs at least 480: a base width of 360 becomes 480, while 560 stays 560.
    case OverlayLayout::BaseWithMicHint: return {std::max(base_width, 480.0), 104};
    case OverlayLayout::Fallback: return {520, 224};
    case OverlayLayout::Failure: return {480, 176};
    case OverlayLayout::Streaming: return {480, 200};
    case OverlayLayout::StreamingWithMicHint: return {480, 244};
  }
  // Reached only by a value outside the enumeration.
  return {base_width, 64};
}

LogicalRect overlay_geometry(shell::App& app, OverlayLayout layout, double base_width, double zoom) {
  const LogicalSize size = overlay_layout_size(layout, base_width);
  double mw = 1920, mh = 1080;
  // The fallback size also applies when the monitor reports a scale that is zero, negative or not
  // finite, which would spoil the division.
  if (auto primary = app.windows().primary_monitor();
      primary && std::isfinite(primary->scale_factor) && primary->scale_factor > 0) {
    mw = primary->size.width / primary->scale_factor;
    mh = primary->size.height / primary->scale_factor;
  }
  LogicalRect r;
  // At zoom 1, Base with width 360 on 1920 x 1080 gives x = (1920 - 360) / 2 = 780 and y = 1080 -
  // 64 - 72 = 944. The minimum is applied last, so on a tiny monitor it wins over the fit.
  r.width = std::max(160.0, std::min(size.width * zoom, mw - 40));
  r.height = std::max(64.0 * zoom, std::min(size.height * zoom, mh - 40));
  r.x = round_half_away((mw - r.width) / 2);
  r.y = std::max(mh - r.height - 72, 8.0);
  return r;
}

bool sync_overlay_scale(WindowState& ws, shell::App& app, std::optional<double> dpr) {
  if (!dpr || !std::isfinite(*dpr) || *dpr <= 0) return false;
  double monitor_scale = 1.0;
  if (auto s = app.windows().scale_factor(std::string(kOverlayLabel))) {
    monitor_scale = *s;
  } else if (auto primary = app.windows().primary_monitor()) {
    monitor_scale = primary->scale_factor;
  }
  if (!std::isfinite(monitor_scale) || monitor_scale <= 0) monitor_scale = 1.0;
  // A renderer ratio of 1.5 on a monitor scaled 1.25 gives a zoom of 1.2.
  const double zoom = std::clamp(*dpr / monitor_scale, 0.5, 4.0);
  std::optional<double> old = ws.css_zoom.with([&](double& stored) -> std::optional<double> {
    // Differences below 0.01 are dropped, so tiny variations between acknowledgements do not move
    // the window again.
    if (std::abs(zoom - stored) < 0.01) return std::nullopt;
    double previous = stored;
    stored = zoom;
    return previous;
  });
  if (!old) return false;
  log::write_log_line(fmt::format("[overlay-scale] css zoom {:.4f} -> {:.4f} dpr={} monitor_scale={}", *old, zoom,
                                  shortest(*dpr), shortest(monitor_scale)));
  return true;
}

}  // namespace vokra::overlay
