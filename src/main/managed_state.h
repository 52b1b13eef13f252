// Managed state objects that start-up creates and hands to the shell, for
// the subsystems that are not built yet (keyboard hook, context, update
// notification). Each owner replaces its object here with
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
#include "overlay/window_state.h"
#include "system/update_notification.h"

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

// The overlay's managed record lives with the overlay.
using WindowState = overlay::WindowState;

// Marker object of the context commands; its flag makes sure the foreground
// watcher is started once.
struct ContextDetector {
  std::atomic<bool> foreground_watcher_started{false};
};

// The update notification's managed record lives with the update code.
using UpdateNotificationState = update::UpdateNotificationState;

}  // namespace vokra
