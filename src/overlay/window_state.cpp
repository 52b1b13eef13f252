/*
 * Runs the overlay's threads and hands the stored payload to its page. spawn, pause and
 * stop_threads share the worker list and the stopping flag under threads_mu_. A finished thread
 * marks itself done and is joined by a later spawn or by stop_threads, which also ends the waits
 * of the others.
 */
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

// Members are initialised in the order of their declaration, so clock is already set when
// started_at reads it, while c has been moved from. The real clock is recognised by pointer, which
// works because system_clock() hands out one shared instance.
WindowState::WindowState(std::shared_ptr<platform::Clock> c, OverlayTimings t)
    : clock(std::move(c)),
      timings(t),
      started_at(clock->monotonic()),
      real_clock_(clock == platform::system_clock()) {}

WindowState::~WindowState() { stop_threads(); }

void WindowState::spawn(std::string name, std::function<void()> body) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  // Threads that have ended are joined here, so the list stays short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is the last thing a thread sets, so this join waits only for its exit, although
    // threads_mu_ is held.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Counted before the start, so the count cannot read 0 between this call and the thread's first
  // step; the catch takes it back.
  ++live_threads_;
  try {
    workers_.push_back({spawn_named(std::move(name),
                                    [this, done, body = std::move(body)] {
                                      body();
                                      --live_threads_;
                                      done->store(true);
                                    }),
                        done});
  } catch (...) {
    // A thread that cannot be started is given up without a trace.
    --live_threads_;
  }
}

bool WindowState::pause(std::chrono::milliseconds d) {
  // The predicate is tested before waiting too, so a stop that came earlier returns false at once,
  // and a spurious wake-up does not end the wait.
  if (real_clock_) {
    std::unique_lock lock(threads_mu_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
  }
  if (stopping()) return false;
  clock->sleep_for(d);
  return !stopping();
}

bool WindowState::stopping() const {
  std::lock_guard lock(threads_mu_);
  return stopping_;
}

void WindowState::stop_threads() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(threads_mu_);
    stopping_ = true;
    // The list is taken out and joined without the lock, because threads in pause need it to wake
    // up; joining under it would deadlock. A second call finds an empty list.
    workers.swap(workers_);
  }
  stop_cv_.notify_all();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void emit_overlay_state(WindowState& ws, shell::App& app, bool probe) {
  if (!app.windows().get(std::string(kOverlayLabel))) return;
  // The payload and the show it belongs to are read under the one lock that
  // a presentation holds while it pairs them.
  std::optional<Json> copy;
  std::uint64_t show_id = 0, generation = 0;
  ws.payload.with([&](std::optional<Json>& stored) {
    // Only the copy is made under the lock; the additions and the emit work on it afterwards, so a
    // slow page does not hold up a new present.
    copy = stored;
    show_id = ws.active_show_id.load();
    generation = ws.active_generation.load();
  });
  if (!copy || !copy->is_object()) return;
  (*copy)["_overlayShowId"] = show_id;
  (*copy)["_overlayGeneration"] = generation;
  (*copy)["_overlayProbe"] = probe;
  // A failed emit ends in the log, so the caller carries on with its show or hide.
  try {
    app.emit_to(kOverlayLabel, "overlay-state", *copy);
  } catch (const std::exception& e) {
    log::write_log_line(
        fmt::format("[overlay-health] emit FAILED show_id={} generation={} error={}", show_id, generation, e.what()));
  }
}

std::int64_t span_ms(std::int64_t from, std::int64_t to) {
  // Stamps start at 0 for unset: 1000 to 1250 gives 250, 0 to 1250 gives -1.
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
