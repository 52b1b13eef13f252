/*
 * Creates the overlay window and records how far its page has loaded. The pre-warm and the
 * recovery both call create_overlay_window while holding create_lock, one leaving the window
 * hidden and the other showing it. The page-load handler then stamps times into the shared
 * WindowState, and overlay_page_load_report turns them into flags and ages for the log lines and
 * the health report.
 */
#include "overlay/overlay_window.h"

#include <fmt/format.h>

#include "common/log.h"
#include "overlay/layout.h"
#include "overlay/placement.h"

namespace vokra::overlay {

namespace {

const std::string kLabel(kOverlayLabel);

// Each number with at least one decimal digit: (780.0, 944.0, 360.0, 64.0).
std::string bounds_text(const LogicalRect& r) {
  auto num = [](double v) {
    std::string s = shortest(v);
    // A whole number such as 780 gets ".0"; the letters in the set leave exponents, nan and inf as
    // they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
  };
  return fmt::format("({}, {}, {}, {})", num(r.x), num(r.y), num(r.width), num(r.height));
}

}  // namespace

void create_overlay_window(WindowState& ws, shell::App& app, OverlayLayout layout, double base_width, bool show) {
  // Cleared before the build, because the new page's load events may arrive as soon as the window
  // exists and a later reset would erase them.
  ws.page_load_started_ms = 0;
  ws.page_load_finished_ms = 0;
  ws.renderer_ready_ms = 0;
  const double zoom = ws.css_zoom.get();
  // This rectangle is for the primary monitor and serves only to build the window; place_overlay
  // below moves it to the target work area if there is one.
  const LogicalRect rect = overlay_geometry(app, layout, base_width, zoom);

  shell::WindowSpec spec;
  spec.label = kLabel;
  spec.page = "overlay.html";
  spec.title = "Vokra Overlay";
  spec.x = rect.x;
  spec.y = rect.y;
  spec.width = rect.width;
  spec.height = rect.height;
  spec.resizable = false;
  // Built hidden even when a show is wanted, so it does not appear before it has been placed.
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.focused = false;
  spec.skip_taskbar = true;
  spec.shadow = false;
  // The handler keeps a reference, so the WindowState must outlive the window.
  spec.on_page_load = [&ws](shell::PageLoad phase, const std::string& url) { on_overlay_page_load(ws, phase, url); };

  Status built = ok_status();
  app.on_ui([&] { built = app.windows().build(spec); });
  if (!built) {
    log::write_log_line(fmt::format("[overlay-health] create FAILED show_id={} generation={} bounds={} error={}",
                                    ws.active_show_id.load(), ws.active_generation.load(), bounds_text(rect),
                                    built.error()));
    // Nothing is returned to the caller; a failed build shows in the log and in a later lookup of
    // the label.
    return;
  }
  const std::optional<std::string> position_error = place_overlay(ws, app, layout);
  std::optional<std::string> show_error;
  bool visible = false;
  // Mouse input passes through the window unless the layout is a card. This is set before showing,
  // so a visible overlay does not briefly catch clicks meant for the window below.
  app.on_ui([&] {
    (void)app.windows().set_ignore_cursor_events(kLabel, !is_card(layout));
    if (show) {
      if (auto st = app.windows().show(kLabel); !st) show_error = st.error();
    }
    auto v = app.windows().query_visible(kLabel);
    // A failed query counts as not visible.
    visible = v && *v;
  });
  log::write_log_line(fmt::format(
      "[overlay-health] create dispatched show_id={} generation={} prewarm={} initial_bounds={} position_error={} "
      "show_error={} shell_visible={} diagnostic={}",
      ws.active_show_id.load(), ws.active_generation.load(), !show, bounds_text(rect),
      optional_error_text(position_error), optional_error_text(show_error), visible, overlay_diagnostic_text(ws, app)));
}

void start_overlay_prewarm(WindowState& ws, shell::App& app) {
  // The thread holds references to both objects, so they must live until it ends.
  ws.spawn("overlay-prewarm", [&ws, &app] {
    if (!ws.pause(ws.timings.prewarm_delay)) return;
    std::lock_guard create(ws.create_lock);
    // Tested after the delay and under the lock: a show that began in the meantime takes
    // precedence, and a window that already exists is not built twice.
    if (ws.active_show_id.load() != 0) return;
    if (app.windows().get(kLabel)) return;
    const OverlayLayout layout = ws.layout.get();
    const double base_width = ws.base_width.get();
    log::write_log_line("[overlay-health] idle prewarm begin");
    create_overlay_window(ws, app, layout, base_width, false);
  });
}

void on_overlay_page_load(WindowState& ws, shell::PageLoad phase, const std::string& url) {
  const std::int64_t now = ws.now_ms();
  // A phase other than Started is stamped as finished.
  const bool started = phase == shell::PageLoad::Started;
  (started ? ws.page_load_started_ms : ws.page_load_finished_ms) = now;
  log::write_log_line(fmt::format("[overlay-health] page load {} show_id={} generation={} url={}",
                                  started ? "started" : "finished", ws.active_show_id.load(),
                                  ws.active_generation.load(), url));
}

Json overlay_page_load_report(WindowState& ws, shell::App& app) {
  const std::int64_t started = ws.page_load_started_ms.load();
  const std::int64_t finished = ws.page_load_finished_ms.load();
  const std::int64_t ready = ws.renderer_ready_ms.load();
  const std::int64_t now = ws.now_ms();
  // A stamp of 0 means the stage has not been reached since the last creation, hence the tests
  // against 0.
  return sorted_keys(Json{{"pageLoadFinished", finished > 0},
              {"pageLoadFinishedAgeMs", span_ms(finished, now)},
              {"pageLoadStarted", started > 0},
              {"pageLoadStartedAgeMs", span_ms(started, now)},
              {"rendererReady", ready > 0},
              {"rendererReadyAgeMs", span_ms(ready, now)},
              {"window", overlay_window_snapshot(app)}});
}

std::string overlay_diagnostic_text(WindowState& ws, shell::App& app) {
  return compact_dump(overlay_page_load_report(ws, app));
}

}  // namespace vokra::overlay
