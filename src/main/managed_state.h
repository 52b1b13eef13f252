// Managed state objects that start-up creates and hands to the shell, for
// the subsystems that are not built yet (overlay windows, keyboard hook,
// context, update notification). Each owner replaces its object here with
// the real one when it lands; the fields and initial values are the ones
// start-up promises.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "keyboard/hook_manager.h"  // KeyboardHookManager

namespace vokra {

// A value behind its own lock, so unrelated fields never share one.
template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value;
  explicit Guarded(T v = T{}) : value(std::move(v)) {}
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu);
    return f(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu);
    return f(value);
  }
};

// The overlay window's current show, health and layout.
struct WindowState {
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  Guarded<double> overlay_base_width{360.0};
  Guarded<double> overlay_scale{1.0};  // CSS zoom
  Guarded<std::optional<std::int64_t>> last_target_monitor;
  Guarded<std::optional<Json>> last_overlay_payload;
  // Current show; times in ms since the Unix epoch, 0 = none.
  std::atomic<std::uint64_t> active_show_id{0};
  std::atomic<std::uint64_t> active_generation{0};
  std::atomic<std::uint64_t> present_time_ms{0};
  std::atomic<std::uint64_t> acked_show_id{0};
  std::atomic<std::uint64_t> acked_generation{0};
  std::atomic<std::uint64_t> ack_time_ms{0};
  std::atomic<std::uint64_t> recovery_show_id{0};
  std::atomic<std::uint64_t> page_load_started_ms{0};
  std::atomic<std::uint64_t> page_load_finished_ms{0};
  std::atomic<std::uint64_t> renderer_ready_ms{0};
  std::mutex native_show;  // serialises native shows; holds no data
  Guarded<std::uint8_t> current_layout{0};
  Guarded<std::uint8_t> last_placed_layout{255};  // 255: nothing placed yet
};

// Marker object of the context commands; its flag makes sure the foreground
// watcher is started once.
struct ContextDetector {
  std::atomic<bool> foreground_watcher_started{false};
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The latest update-notification snapshot published by the main window.
struct UpdateNotificationState {
  struct Inner {
    std::optional<Json> data;  // NotificationData; absent: nothing to show
    std::uint64_t revision = 0;
    std::optional<ScreenPoint> anchor;
  };
  Guarded<Inner> inner;
};

}  // namespace vokra
