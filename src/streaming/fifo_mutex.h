// A mutex that serves its waiters in arrival order, and a value guarded by
// one. Live sessions are driven by commands that the client queues: a send
// that arrives before a finish must reach the socket first, which a plain
// mutex does not promise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vokra::streaming {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    const std::uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// A value reached only through a lock of its FifoMutex.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g) { g_->mu_.lock(); }
    ~Lock() {
      if (g_ != nullptr) g_->mu_.unlock();
    }
    Lock(Lock&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;

    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }

   private:
    Guarded* g_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Lock lock() { return Lock(*this); }

 private:
  FifoMutex mu_;
  T value_{};
};

// The shared, reference-counted handle every holder of a guarded object keeps.
template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

}  // namespace vokra::streaming
