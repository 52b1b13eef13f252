// The one way a test waits for something another thread or process does:
// it looks for the event itself, every few milliseconds, and gives up only
// after a limit that a broken behaviour reaches and a busy machine does not.
// A test that must show something does NOT happen waits for the event that
// would have caused it instead, never for a stretch of time.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace vokra::testing {

// Generous on purpose: beside builds and browsers at twice the cores a
// start-up can take most of a minute; only a fault waits this long.
inline constexpr std::chrono::seconds kWaitLimit{60};

// True once `done()` holds; false if it still does not after `limit`.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vokra::testing
