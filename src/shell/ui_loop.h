// The UI loop: tasks posted from any thread run one at a time on the thread
// that called run(). The UI thread never waits for another thread; others
// may wait for it (on_ui), and are released when the loop ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vokra::shell {

class UiLoop {
 public:
  // Makes the calling thread the UI thread; tasks posted so far wait for loop().
  void enter();
  // Runs posted tasks until exit(); returns its code. Tasks still queued
  // then are dropped.
  int loop();
  // Ends the loop; the first code given wins.
  void exit(int code);
  // Drops queued tasks and refuses new ones (waiters in on_ui return).
  void stop();

  // Ignored once the loop has stopped.
  void post(std::function<void()> fn);
  // Runs fn on the UI thread and waits; inline when already there. Returns
  // without fn having run when the loop ends first.
  void on_ui(const std::function<void()>& fn);
  bool is_ui_thread() const;

 private:
  enum class State { NotStarted, Running, Stopped };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  State state_ = State::NotStarted;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::atomic<std::thread::id> thread_{};
};

}  // namespace vokra::shell
