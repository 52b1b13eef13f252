// Raises the overlay back to the top shortly after another application
// comes to the foreground, while a show is current: a window that takes the
// foreground can end up above a topmost overlay. Complements the per-show
// topmost keeper, reacting within about 50 ms of a switch instead of 400.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/desktop.h"
#include "window/app_lifeline.h"

namespace vokra::window {

struct ForegroundWatcher {
  std::shared_ptr<platform::Desktop> desktop;
  // The current overlay show; 0 while none is.
  const std::atomic<std::uint64_t>* active_show_id = nullptr;
  std::function<void()> raise_overlay;
  std::chrono::milliseconds delay{50};
  // `active_show_id` is read and the overlay raised only while this holds
  // (none: always). The thread never owns the show id's record: that record
  // stops the overlay's own threads when the application's state drops it.
  std::shared_ptr<AppLifeline> lifeline;
};

// The watcher thread's body: installs the foreground hook and runs the
// thread's message loop until it ends (for the life of the process).
void watch_foreground_window(const ForegroundWatcher& watcher);

// Starts the body on a thread of its own; a failed start ends the process.
void start_foreground_watcher(ForegroundWatcher watcher);

}  // namespace vokra::window
