// Opens of one live provider take turns, and only the newest one matters:
// the client replaces a session by opening again, so an open still waiting
// for its turn when a newer one arrives is given up, and the open running
// then is told to stop waiting on its peer. Twenty opens queued behind a
// silent host cost one connect bound, not twenty.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "streaming/fifo_mutex.h"

namespace vokra::streaming {

class OpenTurns {
 public:
  // Held for the whole open; the next open's turn starts when it goes.
  class Turn {
   public:
    Turn(OpenTurns& turns, bool current, std::shared_ptr<std::atomic<bool>> cancel)
        : turns_(&turns), current_(current), cancel_(std::move(cancel)) {}
    ~Turn() {
      if (turns_ != nullptr) turns_->release(cancel_);
    }
    Turn(Turn&& o) noexcept : turns_(o.turns_), current_(o.current_), cancel_(std::move(o.cancel_)) { o.turns_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;

    // False: a newer open arrived while this one waited; it does nothing.
    bool current() const { return current_; }
    // Set once a newer open has arrived; socket waits of this open read it.
    std::shared_ptr<const std::atomic<bool>> cancel() const { return cancel_; }

   private:
    OpenTurns* turns_;
    bool current_;
    std::shared_ptr<std::atomic<bool>> cancel_;
  };

  Turn take() {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t mine = 0;
    {
      std::lock_guard lock(mu_);
      mine = ++arrived_;
      if (running_) running_->store(true);
    }
    serial_.lock();
    std::lock_guard lock(mu_);
    const bool current = arrived_ == mine;
    if (current) running_ = cancel;
    return Turn(*this, current, std::move(cancel));
  }

  // Opens that have asked for a turn so far (tests wait on it).
  std::uint64_t arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  void release(const std::shared_ptr<std::atomic<bool>>& cancel) {
    {
      std::lock_guard lock(mu_);
      if (running_ == cancel) running_.reset();
    }
    serial_.unlock();
  }

  mutable std::mutex mu_;
  std::uint64_t arrived_ = 0;
  std::shared_ptr<std::atomic<bool>> running_;  // the cancel flag of the open holding the turn
  FifoMutex serial_;
};

}  // namespace vokra::streaming
