// The overlay's one managed record: the current show (id and emit
// generation), the time stamps of presentation, acknowledgement, recovery
// and page load, the client's last payload, the layout and the inputs of the
// overlay's geometry, and the work area the overlay is placed on.
//
// Lock order: `create_lock` is the outermost lock. Every other lock of the
// record guards one field and is taken alone, never while holding another
// field's lock and never across a window operation; the one exception is the
// `payload` lock, which also covers the assignment of a new show id, so the
// page is never handed an older payload under a newer id. Atomics are read
// one by one, never as a consistent group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "platform/clock.h"
#include "shell/app.h"

namespace vokra::overlay {

inline constexpr std::string_view kOverlayLabel = "overlay";

enum class OverlayLayout : std::uint8_t {
  Base = 0,
  BaseWithMicHint = 1,
  Fallback = 2,
  Failure = 3,
  Streaming = 4,
  StreamingWithMicHint = 5,
};
std::string_view layout_name(OverlayLayout layout);
// The cards carry buttons, so only they take the mouse.
inline bool is_card(OverlayLayout l) { return l == OverlayLayout::Fallback || l == OverlayLayout::Failure; }

// A monitor's work area in physical pixels of the virtual screen.
struct WorkArea {
  std::string source;  // "foreground_window"
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Every wait of the overlay's threads, so tests run them on a virtual clock.
struct OverlayTimings {
  std::chrono::milliseconds prewarm_delay{1500};
  std::chrono::milliseconds ack_first_check{1200};
  std::chrono::milliseconds ack_second_check{700};
  std::chrono::milliseconds destroy_poll{25};
  int destroy_polls = 20;
  std::chrono::milliseconds recovery_verdict{2000};
  std::chrono::milliseconds deferred_hide{80};
  std::chrono::milliseconds topmost_period{400};
};

// A value behind a lock of its own.
template <class T>
class Locked {
 public:
  explicit Locked(T v = T{}) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

struct WindowState {
  explicit WindowState(std::shared_ptr<platform::Clock> clock = platform::system_clock(), OverlayTimings timings = {});
  // Stops and joins the overlay's threads: they use this record and the
  // shell, and the shell drops its managed state before anything else of it
  // goes, so no thread outlives what it touches.
  ~WindowState();
  WindowState(const WindowState&) = delete;
  WindowState& operator=(const WindowState&) = delete;

  const std::shared_ptr<platform::Clock> clock;
  const OverlayTimings timings;
  const std::chrono::nanoseconds started_at;  // monotonic

  Locked<double> base_width{360.0};
  Locked<double> css_zoom{1.0};
  Locked<std::optional<WorkArea>> target_work_area;
  Locked<std::optional<Json>> payload;
  Locked<OverlayLayout> layout{OverlayLayout::Base};
  Locked<std::optional<OverlayLayout>> placed_layout;
  // The base width the last placement used: a text-carrying pill widens the
  // window within its layout, which an update must apply too.
  Locked<double> placed_base_width{0.0};

  std::atomic<std::uint64_t> next_show_id{0};
  std::atomic<std::uint64_t> active_show_id{0};
  std::atomic<std::uint64_t> active_generation{0};
  std::atomic<std::int64_t> presented_at_ms{0};
  std::atomic<std::uint64_t> ack_show_id{0};
  std::atomic<std::uint64_t> ack_generation{0};
  std::atomic<std::int64_t> acked_at_ms{0};
  std::atomic<std::uint64_t> recovery_show_id{0};
  std::atomic<std::int64_t> page_load_started_ms{0};
  std::atomic<std::int64_t> page_load_finished_ms{0};
  std::atomic<std::int64_t> renderer_ready_ms{0};

  // Serialises creating, re-creating and natively showing the window.
  std::mutex create_lock;

  std::int64_t now_ms() const { return clock->unix_ms(); }

  // Starts a named thread of the overlay; it is counted while it runs, so
  // a test can wait for every thread of a scenario to end. Once the threads
  // are being stopped, nothing new starts.
  void spawn(std::string name, std::function<void()> body);
  int live_threads() const { return live_threads_.load(); }

  // A thread's wait: false when the overlay is stopping, and the thread
  // must then end without touching the window. On the real clock a stop cuts
  // the wait short; a test clock's waits run to their virtual end.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const;
  // Refuses new threads, wakes the waiting ones and joins them all.
  void stop_threads();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<int> live_threads_{0};
  const bool real_clock_;
  mutable std::mutex threads_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::list<Worker> workers_;
};

// Hands the stored payload to the overlay page as the event "overlay-state",
// with `_overlayShowId`, `_overlayGeneration` and `_overlayProbe` added to a
// copy. Nothing is emitted when the window is missing, no payload is stored
// or the payload is not an object.
void emit_overlay_state(WindowState& ws, shell::App& app, bool probe);

// Age or latency in ms between two Unix ms stamps; -1 when either is unset.
std::int64_t span_ms(std::int64_t from, std::int64_t to);

// Log-line pieces: None / Some("text") with quotes and backslashes escaped.
std::string optional_error_text(const std::optional<std::string>& error);
// A float in its shortest exact form, without a fraction when whole (1.5, 2).
std::string shortest(double v);

}  // namespace vokra::overlay
