#include "overlay/window_state.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/threads.h"

namespace vokra::overlay {

std::string_view layout_name(OverlayLayout layout) {
  switch (layout) {
    case OverlayLayout::Base: return "Base";
    case OverlayLayout::BaseWithMicHint: return "BaseWithMicHint";
    case OverlayLayout::Fallback: return "Fallback";
    case OverlayLayout::Failure: return "Failure";
    case OverlayLayout::Streaming: return "Streaming";
    case OverlayLayout::StreamingWithMicHint: return "StreamingWithMicHint";
  }
  return "Base";
}

WindowState::WindowState(std::shared_ptr<platform::Clock> c, OverlayTimings t)
    : clock(std::move(c)), timings(t), started_at(clock->monotonic()) {}

void WindowState::spawn(std::string name, std::function<void()> body) {
  ++live_threads_;
  try {
    spawn_named_detached(std::move(name), [this, body = std::move(body)] {
      body();
      --live_threads_;
    });
  } catch (...) {
    // A thread that cannot be started is given up without a trace.
    --live_threads_;
  }
}

void emit_overlay_state(WindowState& ws, shell::App& app, bool probe) {
  if (!app.windows().get(std::string(kOverlayLabel))) return;
  // The payload and the show it belongs to are read under the one lock that
  // a presentation holds while it pairs them.
  std::optional<Json> copy;
  std::uint64_t show_id = 0, generation = 0;
  ws.payload.with([&](std::optional<Json>& stored) {
    copy = stored;
    show_id = ws.active_show_id.load();
    generation = ws.active_generation.load();
  });
  if (!copy || !copy->is_object()) return;
  (*copy)["_overlayShowId"] = show_id;
  (*copy)["_overlayGeneration"] = generation;
  (*copy)["_overlayProbe"] = probe;
  try {
    app.emit_to(kOverlayLabel, "overlay-state", *copy);
  } catch (const std::exception& e) {
    log::write_log_line(
        fmt::format("[overlay-health] emit FAILED show_id={} generation={} error={}", show_id, generation, e.what()));
  }
}

std::int64_t span_ms(std::int64_t from, std::int64_t to) {
  if (from < 1 || to < 1) return -1;
  return to - from;  // both positive: cannot overflow
}

std::string optional_error_text(const std::optional<std::string>& error) {
  if (!error) return "None";
  std::string out = "Some(\"";
  for (char c : *error) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::string shortest(double v) { return fmt::format("{}", v); }

}  // namespace vokra::overlay
