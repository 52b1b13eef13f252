// What every desktop backend gives the threads that call it as Win32 threads
// are called: an id, the last error, and a message queue from which hook
// procedures and other callbacks run while the thread waits in GetMessageW.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/desktop.h"

namespace vokra::platform {

// A process-wide id, given to a thread on its first call.
DWORD this_thread_id();
// An id no real thread holds, for a thread a backend only pretends to run.
DWORD new_thread_id();
void set_last_error(DWORD err);
DWORD last_error();

// Runs `fn` when the calling thread ends; for per-thread state a backend
// keeps beyond the thread (its queue, its hooks).
void at_thread_exit(std::function<void()> fn);

// GetAsyncKeyState's answer from the keys down: the generic Shift, Ctrl and
// Alt stand for either side.
std::int16_t async_key_state(const std::array<bool, 256>& down, int vk);

// Each thread's queue of posted messages and of `Call`s to run on it. The
// backend's own mutex guards every member; `next` releases it only while a
// call runs.
template <class Call>
class ThreadQueues {
 public:
  using Item = std::variant<MSG, Call>;

  // Opens the thread's queue; true when this made it.
  bool open(DWORD tid) { return queues_.try_emplace(tid).second; }

  bool is_open(DWORD tid) const {
    auto it = queues_.find(tid);
    return it != queues_.end() && !it->second.closed;
  }

  // PostThreadMessageW: a thread with no open queue gets nothing, and the
  // caller ERROR_INVALID_THREAD_ID.
  bool post(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!is_open(tid)) {
      set_last_error(ERROR_INVALID_THREAD_ID);
      return false;
    }
    queues_[tid].items.emplace_back(MSG{0, msg, wParam, lParam, 0});
    return true;
  }

  // False when the thread has no open queue: the call is dropped.
  bool push(DWORD tid, Call call) {
    if (!is_open(tid)) return false;
    queues_[tid].items.emplace_back(std::move(call));
    return true;
  }

  // The thread ended: nothing more is queued for it. Answers the calls that
  // were still waiting, for the caller to release whoever waits on them.
  std::deque<Item> close(DWORD tid) {
    auto it = queues_.find(tid);
    if (it == queues_.end()) return {};
    it->second.closed = true;
    return std::exchange(it->second.items, {});
  }

  // GetMessageW for thread `tid`, whose queue is open: runs the calls ahead
  // of the next message through `run`, without the lock. 1 for a message,
  // 0 for WM_QUIT, -1 once the queue is closed.
  template <class Run>
  int next(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD tid, MSG* msg, Run&& run) {
    auto& q = queues_[tid];
    for (;;) {
      cv.wait(lock, [&] { return !q.items.empty() || q.closed; });
      if (q.closed) return -1;
      Item item = std::move(q.items.front());
      q.items.pop_front();
      if (auto* call = std::get_if<Call>(&item)) {
        Call c = std::move(*call);
        lock.unlock();
        run(c);
        lock.lock();
        continue;
      }
      *msg = std::get<MSG>(item);
      return msg->message == WM_QUIT ? 0 : 1;
    }
  }

 private:
  struct Queue {
    std::deque<Item> items;
    bool closed = false;
  };
  std::map<DWORD, Queue> queues_;
};

}  // namespace vokra::platform
