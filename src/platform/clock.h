// Time as subsystem code sees it: wall-clock Unix ms, a monotonic clock,
// sleeping, and the system's wrapping 32-bit tick count. Every time-out and
// poll period goes through a Clock, so tests run on a virtual one
// (platform/sim/virtual_clock.h) and prove minutes-long rules in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vokra::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual std::int64_t unix_ms() = 0;
  // Monotonic time since an arbitrary origin.
  virtual std::chrono::nanoseconds monotonic() = 0;
  // Blocks the calling thread for d.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Milliseconds since "boot", wrapping at 2^32 (GetTickCount).
  virtual std::uint32_t tick_count() = 0;
};

// The real clocks of the machine.
std::shared_ptr<Clock> system_clock();

}  // namespace vokra::platform
