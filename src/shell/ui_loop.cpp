#include "shell/ui_loop.h"

#include <future>
#include <memory>

namespace vokra::shell {

void UiLoop::enter() {
  std::lock_guard lock(mu_);
  thread_ = std::this_thread::get_id();
  if (state_ == State::NotStarted) state_ = State::Running;
}

int UiLoop::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return exit_requested_ || !tasks_.empty(); });
      if (exit_requested_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  state_ = State::Stopped;
  dropped.swap(tasks_);
  return exit_code_;
}

void UiLoop::exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

void UiLoop::stop() {
  // Dropped tasks are destroyed outside the lock: a task owning an on_ui
  // promise releases its waiter as it goes.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    state_ = State::Stopped;
    dropped.swap(tasks_);
  }
}

void UiLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Stopped) return;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void UiLoop::on_ui(const std::function<void()>& fn) {
  if (is_ui_thread()) {
    fn();
    return;
  }
  // The task alone owns the promise: a task dropped unrun breaks it, which
  // releases this wait.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([&fn, done = std::move(done)] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    finished.get();
  } catch (const std::future_error&) {
    // The loop ended before the task ran; there is no UI thread left to wait for.
  }
}

bool UiLoop::is_ui_thread() const { return thread_.load() == std::this_thread::get_id(); }

}  // namespace vokra::shell
