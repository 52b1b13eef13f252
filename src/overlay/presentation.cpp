/*
 * A show, an update and a hide each change the shared WindowState before they touch the window,
 * and emit_overlay_state reads the payload back from that record instead of being given it. The
 * layout is computed from a payload before the window is placed, because placing reads it from the
 * record. active_show_id ties the parts together: a present sets it before its native show and its
 * threads start, a hide sets it to 0, and the threads compare against it after each wait. Ids
 * start at 1, so 0 can stand for no running show.
 */
#include "overlay/presentation.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "common/secrets.h"
#include "common/text.h"
#include "overlay/health.h"
#include "overlay/layout.h"
#include "overlay/overlay_window.h"
#include "overlay/placement.h"

namespace vokra::overlay {

namespace {

const std::string kLabel(kOverlayLabel);

// The pill and card texts are one or two lines: a runaway message is cut here,
// so megabytes never travel to the overlay page, whose layout they would stall.
constexpr std::size_t kTextCap = 300;

// Works on its own copy, so a caller's payload stays as it was. A listed field that is absent or
// no string is skipped, and fields outside the list pass at full length.
Json with_capped_texts(Json payload) {
  if (!payload.is_object()) return payload;
  for (const char* key : {"warning", "failureTitle", "toastText", "errorMessage"}) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    // The cap counts characters, not bytes: a text of 300 passes unchanged, one of 301 goes
    // through excerpt with a limit of 298.
    if (text::char_count(text) <= kTextCap) continue;
    *it = secrets::excerpt(text, kTextCap - 2);
  }
  return payload;
}

// Used for log lines, so a payload without a usable state yields a word instead of an error.
std::string state_of(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("state");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

// Click-through for every layout but the cards, which have buttons.
void apply_click_through(shell::App& app, OverlayLayout layout) {
  (void)app.windows().set_ignore_cursor_events(kLabel, !is_card(layout));
}

}  // namespace

// A returned text means refusal, an empty optional means accepted. With state "blank" an update
// passes, while a present gets the refusal text.
std::optional<std::string> overlay_state_refusal(const Json& payload, bool presenting) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("state");
  if (it == payload.end()) return std::nullopt;
  // The message at the end spells out the same seven names, so a new state must be added in both
  // places.
  static constexpr std::string_view kDrawn[] = {"waiting", "listening", "thinking", "fallback", "failure", "toast", "error"};
  // A state that is no string falls through to the refusal: the number 7 gives "Unknown overlay
  // state 7: ...".
  if (it->is_string()) {
    const std::string& state = it->get_ref<const std::string&>();
    for (auto known : kDrawn)
      if (state == known) return std::nullopt;
    // A hide leaves "blank"; an update may say it too, but a show of nothing
    // could never be acknowledged and would only be torn down and rebuilt.
    if (state == "blank" && !presenting) return std::nullopt;
  }
  return fmt::format("Unknown overlay state {}: expected one of waiting, listening, thinking, fallback, failure, toast, error",
                     compact_dump(*it));
}

Json show_overlay_payload(WindowState& ws) {
  return ws.payload.with([](std::optional<Json>& stored) -> Json {
    // The is_object test has to come first, because value() throws on other JSON types. A stored
    // object without a state compares null with "blank", which differs, so it is returned as it
    // stands.
    if (!stored || (stored->is_object() && stored->value("state", Json()) == Json("blank")))
      return Json{{"state", "waiting"}, {"elapsedSec", 0}};
    return *stored;
  });
}

std::uint64_t present_overlay_window(WindowState& ws, shell::App& app, Json payload) {
  payload = with_capped_texts(std::move(payload));
  // Needed before native_show_overlay, which takes the layout and base width from the record.
  compute_overlay_layout(ws, payload);
  const std::optional<WorkArea> area = foreground_work_area(app);
  if (area) {
    log::write_log_line(fmt::format("[overlay-position] target_monitor source={} work=({},{},{},{})", area->source,
                                    area->left, area->top, area->right, area->bottom));
  }
  // Set even when no area was found, so that this show does not inherit the monitor of an earlier
  // one.
  ws.target_work_area.set(area);

  // Read now because the payload is moved into the record just below.
  const std::string state = state_of(payload);
  // The payload and its show id are paired under the payload lock, which
  // the emit takes too: the page never sees an older card under a newer id.
  const std::uint64_t show_id = ws.payload.with([&](std::optional<Json>& stored) {
    stored = std::move(payload);
    // The increment comes before the use, which makes the first id 1 and keeps 0 free.
    const std::uint64_t id = ++ws.next_show_id;
    ws.active_show_id = id;
    ws.active_generation = 0;
    ws.presented_at_ms = ws.now_ms();
    // The acknowledgement and recovery fields still describe the previous show. Zero matches no
    // show id, so nothing recorded for that show can count for this one.
    ws.ack_show_id = 0;
    ws.ack_generation = 0;
    ws.acked_at_ms = 0;
    ws.recovery_show_id = 0;
    return id;
  });

  // No GDI on this platform; the USER count is the windows the program holds.
  const std::size_t user_objects = app.windows().labels().size();
  std::string visible = "None";
  if (app.windows().get(kLabel)) {
    if (auto v = app.windows().query_visible(kLabel)) visible = fmt::format("Some({})", *v);
  }
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(ws.clock->monotonic() - ws.started_at);
  log::write_log_line(fmt::format("[overlay-health] present show_id={} state={} generation=0 uptimeSec={} gdi={} user={} overlayVisible={}",
                                  show_id, state, uptime.count() < 0 ? 0 : uptime.count(), 0, user_objects, visible));

  // A window that already existed gets the payload here with the probe flag set, even if placing
  // or showing it failed. One that had to be created gets no emit from this call.
  if (native_show_overlay(ws, app, show_id)) emit_overlay_state(ws, app, true);

  // Both threads start even when the window was missing. They hold references to ws and app, which
  // is sound because the record joins its threads before it goes; the id is copied, so each thread
  // keeps the show it was started for.
  ws.spawn(fmt::format("overlay-watchdog-{}", show_id), [&ws, &app, show_id] { overlay_ack_watchdog(ws, app, show_id); });
  ws.spawn(fmt::format("overlay-topmost-{}", show_id), [&ws, &app, show_id] { keep_overlay_topmost(ws, app, show_id); });
  return show_id;
}

bool native_show_overlay(WindowState& ws, shell::App& app, std::uint64_t show_id) {
  // Held to the end, so two shows cannot interleave their steps. Layout and width are read after
  // the lock is gained, so a caller that had to wait works with the latest values.
  std::lock_guard create(ws.create_lock);
  const OverlayLayout layout = ws.layout.get();
  const double base_width = ws.base_width.get();
  if (!app.windows().get(kLabel)) {
    log::write_log_line(fmt::format("[overlay-health] handle missing show_id={} \u2014 creating", show_id));
    create_overlay_window(ws, app, layout, base_width, true);
    return false;
  }
  // Placed before it is shown, so the window does not appear at its old spot and then jump. A
  // failure here is kept for the log and does not stop the show.
  const std::optional<std::string> position_error = place_overlay(ws, app, layout);
  std::optional<std::string> show_error, top_error;
  // The error strings are locals read right after the call, so this relies on on_ui returning only
  // once the lambda has run. Click-through is applied on every show because hide_overlay leaves
  // the window ignoring the mouse, and a card would otherwise have dead buttons.
  app.on_ui([&] {
    if (auto st = app.windows().show(kLabel); !st) show_error = st.error();
    if (auto st = app.windows().set_always_on_top(kLabel, true); !st) top_error = st.error();
    raise_overlay_topmost(app);
    apply_click_through(app, layout);
  });
  // Taken after all the steps, so the log line shows the state they led to.
  const std::string snapshot = overlay_window_snapshot(app).dump();
  if (!position_error && !show_error && !top_error) {
    log::write_log_line(fmt::format("[overlay-health] native show OK show_id={} snapshot={}", show_id, snapshot));
  } else {
    log::write_log_line(fmt::format(
        "[overlay-health] native show FAILED show_id={} position_error={} show_error={} top_error={} snapshot={}",
        show_id, optional_error_text(position_error), optional_error_text(show_error), optional_error_text(top_error),
        snapshot));
  }
  return true;
}

// An update keeps the current show id and leaves the acknowledgement fields alone. It does not ask
// whether a show is running.
void set_overlay_state(WindowState& ws, shell::App& app, const Json& given) {
  const Json payload = with_capped_texts(given);
  compute_overlay_layout(ws, payload);
  ws.payload.set(payload);
  // Without a window the payload and layout remain stored, ready for a later show.
  if (!app.windows().get(kLabel)) return;
  const OverlayLayout layout = ws.layout.get();
  // Empty after a hide, so it then equals no layout and the next update places the window again.
  const std::optional<OverlayLayout> placed = ws.placed_layout.get();
  // Same layout, other width: a pill whose text needs more room than before.
  const bool resized = placed == layout && overlay_layout_size(layout, ws.base_width.get()).width !=
                                               overlay_layout_size(layout, ws.placed_base_width.get()).width;
  // The widths compared are those of the finished layout sizes, so a changed base width that
  // leaves the size as it was causes no move.
  if (placed != layout || resized) {
    // Both flags serve the log line alone. The type checks matter because get<bool> throws on a
    // non-boolean, and a label of blanks counts as no hint.
    bool streaming = false, mic_hint = false;
    if (payload.is_object()) {
      auto s = payload.find("streaming");
      streaming = s != payload.end() && s->is_boolean() && s->get<bool>();
      auto m = payload.find("micSourceLabel");
      mic_hint = m != payload.end() && m->is_string() && !text::trim(m->get_ref<const std::string&>()).empty();
    }
    log::write_log_line(fmt::format("[overlay-layout] {} -> {} state={} streaming={} mic_hint={}",
                                    placed ? fmt::format("Some({})", layout_name(*placed)) : std::string("None"),
                                    layout_name(layout), state_of(payload), streaming, mic_hint));
    (void)place_overlay(ws, app, layout);
    app.on_ui([&] {
      apply_click_through(app, layout);
      // Only a card is brought up by an update; in the other layouts a hidden window is left
      // hidden.
      if (is_card(layout)) (void)app.windows().show(kLabel);
    });
  }
  emit_overlay_state(ws, app, false);
}

void hide_overlay(WindowState& ws, shell::App& app, std::optional<std::uint64_t> ending) {
  if (ending) {
    std::uint64_t showing = *ending;
    // Compare and clear are one atomic step, so a show that begins in between is not ended by
    // mistake. On failure the exchange loads the current id into showing: ending 7 while 8 is
    // active leaves 8 in place and logs both numbers.
    if (!ws.active_show_id.compare_exchange_strong(showing, 0)) {
      log::write_log_line(
          fmt::format("[overlay-health] hide skipped \u2014 it ended show_id={}, and show_id={} is current", *ending, showing));
      return;
    }
  } else {
    // With the id at 0, the topmost keeper ends at its next check.
    ws.active_show_id.exchange(0);
  }
  ws.target_work_area.set(std::nullopt);
  ws.placed_layout.set(std::nullopt);
  // Reading the old layout and resetting it happen under one lock, so no change can slip in
  // between. The old value is kept for the log lines.
  const OverlayLayout previous = ws.layout.with([](OverlayLayout& l) {
    const OverlayLayout was = l;
    l = OverlayLayout::Base;
    return was;
  });
  if (!app.windows().get(kLabel)) return;
  // Done ahead of the delay, so a card that is about to vanish no longer catches clicks.
  app.on_ui([&] { (void)app.windows().set_ignore_cursor_events(kLabel, true); });
  // Stored before the emit, which sends whatever the record holds. The same marker tells
  // show_overlay_payload to offer the waiting state.
  ws.payload.set(Json{{"state", "blank"}});
  emit_overlay_state(ws, app, false);
  log::write_log_line(fmt::format("[overlay-health] blank before hide prev_layout={} delay_ms={}", layout_name(previous),
                                  ws.timings.deferred_hide.count()));
  ws.spawn("overlay-deferred-hide", [&ws, &app, previous] {
    if (!ws.pause(ws.timings.deferred_hide)) return;
    // This hide left the id at 0, so any other value belongs to a later show.
    if (ws.active_show_id.load() != 0) {
      log::write_log_line("[overlay-health] deferred hide skipped \u2014 a new present already started");
      return;
    }
    // Checked again on the UI thread right before hiding: a native show also
    // runs there, so a show that began after the first check is never hidden
    // right after it appeared.
    bool superseded = false;
    // Starts as success, so a window that has gone by then is not logged as a failed hide.
    Status hidden = ok_status();
    // A present sets its id before its native show reaches the UI thread. So either the id is seen
    // here and the hide is dropped, or the show's own step comes later and makes the window
    // visible again.
    app.on_ui([&] {
      if (ws.active_show_id.load() != 0) {
        superseded = true;
        return;
      }
      if (!app.windows().get(kLabel)) return;
      hidden = app.windows().hide(kLabel);
    });
    if (superseded) {
      log::write_log_line("[overlay-health] deferred hide skipped \u2014 a new present already started");
    } else if (!hidden) {
      log::write_log_line(
          fmt::format("[overlay-diag] hide FAILED prev_layout={} hide_err={}", layout_name(previous), hidden.error()));
    }
  });
}

// Raises once at the start and then after each period. With 400 ms, a show hidden at 500 ms has
// been raised at 0 and 400, and the check at 800 ends the loop without another raise.
void keep_overlay_topmost(WindowState& ws, shell::App& app, std::uint64_t show_id) {
  raise_overlay_topmost(app);
  for (;;) {
    if (!ws.pause(ws.timings.topmost_period)) return;
    // The test for 0 is needed because a hidden overlay also has active id 0; without it a keeper
    // started with 0 would match and run on.
    if (show_id == 0 || ws.active_show_id.load() != show_id) return;
    raise_overlay_topmost(app);
  }
}

}  // namespace vokra::overlay
