// A clock that moves only when a test says so.
//
// `advance(d)` walks virtual time forward from one sleeper's deadline to the
// next; at each deadline it wakes the sleepers that are due and waits until
// every thread it woke has either gone back to sleep or ended, so each
// poll of a watchdog runs to completion at the instant it is due. Work a
// thread does outside sleeping (a dispatcher reacting to a channel) is not
// tracked: tests wait for its visible effect.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace vokra::platform::sim {

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t start_unix_ms = 1'700'000'000'000, std::uint32_t start_tick = 5'000'000);

  std::int64_t unix_ms() override;
  std::chrono::nanoseconds monotonic() override;
  void sleep_for(std::chrono::milliseconds d) override;
  std::uint32_t tick_count() override;

  // Moves time forward by d, running every sleeper that falls due on the way.
  void advance(std::chrono::milliseconds d);
  // Virtual milliseconds since construction.
  std::int64_t elapsed_ms();
  // Threads asleep now.
  int sleepers();
  // Waits (real time) until at least n threads sleep; false on time-out.
  bool wait_for_sleepers(int n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5));

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::int64_t start_unix_ms_;
  std::uint32_t start_tick_;
};

}  // namespace vokra::platform::sim
