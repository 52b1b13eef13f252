#include "platform/sim/virtual_clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vokra::platform::sim {

namespace {
struct Sleeper {
  std::int64_t deadline_ns;
  bool woken = false;
};
}  // namespace

struct VirtualClock::State {
  std::mutex mu;
  std::condition_variable wake;     // sleepers wait here
  std::condition_variable settled;  // advance waits here for woken threads
  std::int64_t now_ns = 0;
  std::vector<Sleeper*> sleepers;
  int busy = 0;  // threads woken by advance that have not slept again or ended

  void release_busy() {
    --busy;
    settled.notify_all();
  }
};

namespace {
// Whether this thread was woken by a clock and still counts as busy there.
// Ending the thread releases it, so advance never waits for a thread that
// finished its last poll.
struct ThreadMark {
  std::shared_ptr<VirtualClock::State> state;
  bool busy = false;
  ~ThreadMark() {
    if (state && busy) {
      std::lock_guard lock(state->mu);
      state->release_busy();
    }
  }
};
thread_local ThreadMark t_mark;
}  // namespace

VirtualClock::VirtualClock(std::int64_t start_unix_ms, std::uint32_t start_tick)
    : state_(std::make_shared<State>()), start_unix_ms_(start_unix_ms), start_tick_(start_tick) {}

std::int64_t VirtualClock::unix_ms() {
  std::lock_guard lock(state_->mu);
  return start_unix_ms_ + state_->now_ns / 1'000'000;
}

std::chrono::nanoseconds VirtualClock::monotonic() {
  std::lock_guard lock(state_->mu);
  return std::chrono::nanoseconds(state_->now_ns);
}

std::uint32_t VirtualClock::tick_count() {
  std::lock_guard lock(state_->mu);
  return static_cast<std::uint32_t>(start_tick_ + static_cast<std::uint64_t>(state_->now_ns / 1'000'000));
}

std::int64_t VirtualClock::elapsed_ms() {
  std::lock_guard lock(state_->mu);
  return state_->now_ns / 1'000'000;
}

void VirtualClock::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(state_->mu);
  if (t_mark.busy) {
    if (t_mark.state) {
      if (t_mark.state == state_) {
        state_->release_busy();
      } else {
        std::lock_guard other(t_mark.state->mu);
        t_mark.state->release_busy();
      }
    }
    t_mark.busy = false;
  }
  if (d.count() <= 0) return;
  Sleeper me{state_->now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
  state_->sleepers.push_back(&me);
  state_->wake.notify_all();  // wait_for_sleepers listens here too
  state_->wake.wait(lock, [&] { return me.woken; });
  t_mark.state = state_;
  t_mark.busy = true;  // advance counted us when it woke us
}

void VirtualClock::advance(std::chrono::milliseconds d) {
  std::unique_lock lock(state_->mu);
  const std::int64_t target = state_->now_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  for (;;) {
    std::int64_t next = target + 1;
    for (auto* s : state_->sleepers) next = std::min(next, s->deadline_ns);
    if (next > target) {
      state_->now_ns = target;
      return;
    }
    state_->now_ns = std::max(state_->now_ns, next);
    auto due = std::stable_partition(state_->sleepers.begin(), state_->sleepers.end(),
                                     [&](Sleeper* s) { return s->deadline_ns > state_->now_ns; });
    for (auto it = due; it != state_->sleepers.end(); ++it) {
      (*it)->woken = true;
      ++state_->busy;
    }
    state_->sleepers.erase(due, state_->sleepers.end());
    state_->wake.notify_all();
    // A thread that never sleeps again nor ends (stuck elsewhere) must not
    // hang the test forever; the time-out turns it into a visible failure.
    state_->settled.wait_for(lock, std::chrono::seconds(10), [&] { return state_->busy <= 0; });
  }
}

int VirtualClock::sleepers() {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->sleepers.size());
}

bool VirtualClock::wait_for_sleepers(int n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(state_->mu);
  return state_->wake.wait_for(lock, real_timeout,
                               [&] { return static_cast<int>(state_->sleepers.size()) >= n; });
}

}  // namespace vokra::platform::sim
