/*
 * Implements Clock on the standard library and hands out one instance for the whole process.
 */
#include "platform/clock.h"

#include <thread>

namespace vokra::platform {

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t unix_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::nanoseconds monotonic() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::uint32_t tick_count() override {
    // The cast keeps the low 32 bits, which gives the wrap: 4294967301 ms becomes 5.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(monotonic()).count());
  }
};
}  // namespace

// Each call returns the same pointer, so callers can compare against it to recognise the real
// clock.
std::shared_ptr<Clock> system_clock() {
  // Never destroyed, for the same detached threads as the process-wide desktop.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace vokra::platform
