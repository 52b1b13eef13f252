// A clock for single-threaded runs of code that sleeps: every sleep moves
// virtual time forward at once, so a call that waits seconds by its own
// rules returns in microseconds and the time it would have taken can be
// read back exactly.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace vokra::platform::sim {

class SteppingClock final : public Clock {
 public:
  std::int64_t unix_ms() override { return 1'700'000'000'000 + ns_.load() / 1'000'000; }
  std::chrono::nanoseconds monotonic() override { return std::chrono::nanoseconds(ns_.load()); }
  void sleep_for(std::chrono::milliseconds d) override { ns_ += std::chrono::nanoseconds(d).count(); }
  std::uint32_t tick_count() override { return static_cast<std::uint32_t>(5'000'000 + ns_.load() / 1'000'000); }
  std::int64_t elapsed_ms() const { return ns_.load() / 1'000'000; }

 private:
  std::atomic<std::int64_t> ns_{0};
};

}  // namespace vokra::platform::sim
