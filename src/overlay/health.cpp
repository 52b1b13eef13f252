/*
 * Decides whether the overlay page rendered the current show, and rebuilds the window once if it
 * did not. The page reports through overlay_ready and overlay_render_ack, which write stamps and
 * ids into the shared WindowState; overlay_ack_watchdog reads the same fields between its waits. A
 * show is matched by id and generation together: the watchdog acts at generation 0 and raises it
 * to 1 when it rebuilds. diagnose_overlay and get_overlay_health change nothing and turn that
 * state into a failure class and a report.
 */
#include "overlay/health.h"

#include <fmt/format.h>

#include "common/log.h"
#include "overlay/layout.h"
#include "overlay/overlay_window.h"
#include "overlay/placement.h"
#include "overlay/presentation.h"

namespace vokra::overlay {

namespace {

const std::string kLabel(kOverlayLabel);

// A non-negative integer; negative, fractional or other values read as 0.
std::uint64_t id_of(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers as separate kinds, so a non-negative value
  // stored as signed needs its own test before the cast.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::optional<double> number_of(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string text_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string("unknown");
}

}  // namespace

// The ids are compared with the active show first, so a late message from an earlier show or a
// replaced window returns before it can touch the zoom or the acknowledgement fields.
void overlay_render_ack(WindowState& ws, shell::App& app, const Json& given) {
  static const Json empty = Json::object();
  // A payload that is not an object is read as an empty one: both ids become 0 and healthy becomes
  // false.
  const Json& data = given.is_object() ? given : empty;
  const std::uint64_t show_id = id_of(data, "showId");
  const std::uint64_t generation = id_of(data, "generation");
  auto healthy_it = data.find("healthy");
  const bool healthy = healthy_it != data.end() && healthy_it->is_boolean() && healthy_it->get<bool>();

  const std::uint64_t active = ws.active_show_id.load(), active_generation = ws.active_generation.load();
  if (show_id != active || generation != active_generation) {
    log::write_log_line(fmt::format("[overlay-health] stale ack show_id={} generation={} active_show_id={} active_generation={}",
                                    show_id, generation, active, active_generation));
    return;
  }

  const std::optional<double> dpr = number_of(data, "devicePixelRatio");
  // A new zoom changes the window's pixel size, so the window is placed again with the stored
  // layout. Without a window the zoom is still kept for the next creation.
  if (sync_overlay_scale(ws, app, dpr)) {
    const OverlayLayout layout = ws.layout.get();
    if (app.windows().get(kLabel)) (void)place_overlay(ws, app, layout);
  }

  const std::string state = text_of(data, "overlayState");
  const double clipped = number_of(data, "clippedTop").value_or(0);
  const double viewport_w = number_of(data, "viewportWidth").value_or(0);
  const double viewport_h = number_of(data, "viewportHeight").value_or(0);
  const double content_w = number_of(data, "contentWidth").value_or(0);
  const double content_h = number_of(data, "contentHeight").value_or(0);
  // Content needs 16 pixels beyond its own height: content 190 in a viewport of 200 falls short by
  // 190 + 16 - 200 = 6. A missing or zero viewport height gives no shortfall instead of a false
  // one.
  const double shortfall = viewport_h > 0 ? content_h + 16 - viewport_h : 0;
  if (clipped > 0.5 || shortfall > 0.5) {
    log::write_log_line(fmt::format(
        "[overlay-scale] content clipped show_id={} state={} clippedTopPx={:.2f} shortfallPx={:.2f} dpr={} cssZoom={:.4f} "
        "viewport={}x{} content={}x{}",
        show_id, state, clipped, shortfall, shortest(dpr.value_or(0)), ws.css_zoom.get(), shortest(viewport_w),
        shortest(viewport_h), shortest(content_w), shortest(content_h)));
  }

  if (healthy) {
    // These fields are what the watchdog waits for. The unhealthy branch leaves them alone, so a
    // page that reports trouble is still probed again and then rebuilt.
    ws.ack_show_id = show_id;
    ws.ack_generation = generation;
    ws.acked_at_ms = ws.now_ms();
    const std::int64_t latency = span_ms(ws.presented_at_ms.load(), ws.acked_at_ms.load());
    log::write_log_line(fmt::format(
        "[overlay-health] render ack OK show_id={} generation={} latency_ms={} state={} content={}x{} visibility={}",
        show_id, generation, latency, state, shortest(content_w), shortest(content_h), text_of(data, "documentVisibility")));
  } else {
    log::write_log_line(fmt::format("[overlay-health] unhealthy render ack show_id={} generation={} detail={}", show_id,
                                    generation, compact_dump(given)));
  }
}

// Runs for a rebuilt page as well as the pre-warmed one. After a recovery the show id is still
// set, so this is where the show is presented again in the new window, with a fresh probe under
// generation 1.
void overlay_ready(WindowState& ws, shell::App& app, std::optional<double> dpr) {
  ws.renderer_ready_ms = ws.now_ms();
  (void)sync_overlay_scale(ws, app, dpr);
  const std::uint64_t show_id = ws.active_show_id.load();
  if (show_id == 0) {
    app.on_ui([&] {
      if (app.windows().get(kLabel)) (void)app.windows().hide(kLabel);
    });
    return;
  }
  log::write_log_line(fmt::format("[overlay-health] renderer ready show_id={} generation={} diagnostic={}", show_id,
                                  ws.active_generation.load(), overlay_diagnostic_text(ws, app)));
  // The payload goes out only if the native show succeeded.
  if (native_show_overlay(ws, app, show_id)) emit_overlay_state(ws, app, true);
}

// The tests follow the order of start-up, so the result names the first stage that was not
// reached. With a window that has bounds, a start stamp of 500 and a finish stamp of 0, the answer
// is "page_load_incomplete". Reordering them would blame a later stage for an earlier failure.
std::string diagnose_overlay(WindowState& ws, shell::App& app) {
  const Json snap = overlay_window_snapshot(app);
  const std::int64_t started = ws.page_load_started_ms.load();
  const std::int64_t finished = ws.page_load_finished_ms.load();
  const std::int64_t ready = ws.renderer_ready_ms.load();
  if (!snap.is_object() || snap.value("handleExists", Json()) != Json(true)) return "handle_missing";
  if (!snap.contains("position") || snap["position"].is_null() || !snap.contains("size") || snap["size"].is_null())
    return "native_create_failed";
  // Creation resets the three stamps to 0, so a value below 1 means the stage has not happened in
  // the present window.
  if (started < 1) return "page_load_not_started";
  if (finished < 1) return "page_load_incomplete";
  if (ready < 1) return "renderer_not_ready";
  const bool visible = snap.contains("visible") && snap["visible"].is_boolean() && snap["visible"].get<bool>();
  if (!snap.contains("intersectsAnyMonitor") || !snap["intersectsAnyMonitor"].is_boolean()) return "visibility_or_position";
  // Acknowledgements are not consulted here, so this class has to be read together with the
  // report's "acked" field.
  return visible && snap["intersectsAnyMonitor"].get<bool>() ? "render_ack_missing" : "visibility_or_position";
}

Json get_overlay_health(WindowState& ws, shell::App& app, std::uint64_t show_id) {
  const std::uint64_t active = ws.active_show_id.load();
  const std::uint64_t active_generation = ws.active_generation.load();
  const std::uint64_t ack_show = ws.ack_show_id.load();
  const std::uint64_t ack_generation = ws.ack_generation.load();
  const std::int64_t acked_at = ws.acked_at_ms.load();
  const std::int64_t presented_at = ws.presented_at_ms.load();
  const std::uint64_t recovery = ws.recovery_show_id.load();
  Json report = Json::object();
  report["showId"] = show_id;
  report["activeShowId"] = active;
  report["activeGeneration"] = active_generation;
  // Compared with the active generation, so an acknowledgement from generation 0 stops counting
  // once recovery has raised it to 1.
  report["acked"] = ack_show == show_id && ack_generation == active_generation;
  report["ackGeneration"] = ack_generation;
  // -1 stands for no acknowledgement from this show; the stamps would then belong to another one.
  report["ackLatencyMs"] = ack_show != show_id ? -1 : span_ms(presented_at, acked_at);
  report["recoveryStarted"] = recovery == show_id;
  // The first window acknowledges with generation 0, so a non-zero generation is what proves that
  // the rebuilt window answered.
  report["recoverySucceeded"] = recovery == show_id && ack_show == show_id && ack_generation != 0;
  report["failureClass"] = diagnose_overlay(ws, app);
  report["window"] = overlay_window_snapshot(app);
  report["diagnostic"] = overlay_page_load_report(ws, app);
  return sorted_keys(report);
}

// Waits three times and looks again after each wait: the first miss emits the state again, the
// second rebuilds the window, and the third wait ends in a verdict. A pause that returns false, or
// a show that is no longer current, ends the run without a further log line.
void overlay_ack_watchdog(WindowState& ws, shell::App& app, std::uint64_t s) {
  // True while show s is current, unrecovered and not yet acknowledged.
  auto still_waiting = [&] {
    // A generation other than 0 means this show has already had its rebuild, so a second one is
    // never started.
    if (ws.active_show_id.load() != s || ws.active_generation.load() != 0) return false;
    return !(ws.ack_show_id.load() == s && ws.ack_generation.load() == 0);
  };
  if (!ws.pause(ws.timings.ack_first_check) || !still_waiting()) return;
  log::write_log_line(fmt::format("[overlay-health] ack timeout phase=1 show_id={} failure_class={} diagnostic={}", s,
                                  diagnose_overlay(ws, app), overlay_diagnostic_text(ws, app)));
  // Sends the payload with a new probe, giving the existing page one more chance before its window
  // is destroyed.
  emit_overlay_state(ws, app, true);

  if (!ws.pause(ws.timings.ack_second_check) || !still_waiting()) return;
  log::write_log_line(fmt::format(
      "[overlay-health] ack timeout phase=2 show_id={} failure_class={} \u2014 confirmed unhealthy diagnostic={}", s,
      diagnose_overlay(ws, app), overlay_diagnostic_text(ws, app)));

  {
    // The pre-warm thread creates under the same lock, so the two cannot build a window with this
    // label at the same time.
    std::lock_guard create(ws.create_lock);
    // Checked again because the show may have changed while this thread waited for the lock.
    if (ws.active_show_id.load() == s && ws.active_generation.load() == 0) {
      // The generation rises before the old window goes: an acknowledgement still on its way from
      // that window carries 0 and is then dropped as stale, so it cannot pass for the new window's
      // answer.
      ws.active_generation = 1;
      ws.ack_show_id = 0;
      ws.ack_generation = 0;
      ws.recovery_show_id = s;
      log::write_log_line(fmt::format("[overlay-health] recovery begin show_id={} failure_class={} diagnostic={}", s,
                                      diagnose_overlay(ws, app), overlay_diagnostic_text(ws, app)));
      Status destroyed = ok_status();
      bool existed = false;
      app.on_ui([&] {
        existed = app.windows().get(kLabel).has_value();
        if (existed) destroyed = app.windows().destroy(kLabel);
      });
      // Both variables are set inside the closure, so on_ui has to finish it before returning.
      if (existed && !destroyed) {
        log::write_log_line(fmt::format("[overlay-health] destroy FAILED show_id={} error={}", s, destroyed.error()));
      }
      // The lookup decides, not the destroy status: the label must be free before a new window is
      // built under it. The loop gives up after destroy_polls pauses, and a handle that remains is
      // logged as a failed recovery.
      for (int i = 0; i < ws.timings.destroy_polls; ++i) {
        if (!app.windows().get(kLabel)) break;
        if (!ws.pause(ws.timings.destroy_poll)) return;
      }
      if (app.windows().get(kLabel)) {
        log::write_log_line(fmt::format("[overlay-health] recovery FAILED show_id={} reason=stale_handle diagnostic={}", s,
                                        overlay_diagnostic_text(ws, app)));
      } else {
        const OverlayLayout layout = ws.layout.get();
        const double base_width = ws.base_width.get();
        // Unlike the pre-warm this passes true, so the window is shown as soon as it has been
        // placed.
        create_overlay_window(ws, app, layout, base_width, true);
      }
    }
  }

  // The lock is released before this wait, so other creators are not held up while the new page
  // loads.
  if (!ws.pause(ws.timings.recovery_verdict)) return;
  if (ws.active_show_id.load() != s || ws.active_generation.load() != 1) return;
  if (ws.ack_show_id.load() == s && ws.ack_generation.load() == 1) {
    log::write_log_line(fmt::format("[overlay-health] recovery OK show_id={} latency_ms={} diagnostic={}", s,
                                    span_ms(ws.presented_at_ms.load(), ws.acked_at_ms.load()),
                                    overlay_diagnostic_text(ws, app)));
  } else {
    log::write_log_line(fmt::format("[overlay-health] recovery FAILED show_id={} reason=no_render_ack failure_class={} diagnostic={}",
                                    s, diagnose_overlay(ws, app), overlay_diagnostic_text(ws, app)));
  }
}

}  // namespace vokra::overlay
