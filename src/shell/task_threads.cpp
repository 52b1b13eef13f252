#include "shell/task_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/threads.h"

namespace vokra::shell {

namespace net = boost::asio;

void TaskThread::start(std::string name) {
  thread_ = spawn_named(std::move(name), [this] { loop(); });
}

void TaskThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TaskThread::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

struct WorkerPool::Impl {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
  std::vector<std::thread> threads;
};

WorkerPool::WorkerPool() : impl_(std::make_unique<Impl>()) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start(const std::string& prefix, int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    impl_->threads.push_back(spawn_named(fmt::format("{}-{}", prefix, i), [this] { impl_->ioc.run(); }));
  }
}

void WorkerPool::post(std::function<void()> task) { net::post(impl_->ioc, std::move(task)); }

void WorkerPool::stop() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace vokra::shell
