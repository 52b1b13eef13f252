/*
 * Runs posted tasks on named threads in three ways. TaskThread and ElasticPool keep a deque under
 * a mutex: post queues a task, and loop takes one under the lock but runs it unlocked, so a
 * running task may post more. WorkerPool leaves queueing to a Boost.Asio io_context and orders its
 * lanes with strands. In all three, stop discards waiting work and joins the threads, so it must
 * be called from outside the threads it joins.
 */
#include "shell/task_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "common/threads.h"

namespace vokra::shell {

namespace net = boost::asio;

void TaskThread::start(std::string name) {
  // Call stop before this object goes: destroying a std::thread that is still joinable terminates
  // the process.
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
  // Outlives the locked block, so dropped tasks are destroyed without mu_ held; one whose
  // destructor posts again would otherwise deadlock.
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
  using Strand = net::strand<net::io_context::executor_type>;
  net::io_context ioc;
  // Keeps run() from returning while nothing is queued; without it, threads started before the
  // first post would end at once.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::mutex lanes_mu;
  std::map<std::string, Strand, std::less<>> lanes;  // guarded by lanes_mu
};

WorkerPool::WorkerPool() : impl_(std::make_unique<Impl>()) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start(const std::string& prefix, int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    impl_->threads.push_back(spawn_named(fmt::format("{}-{}", prefix, i), [this] { impl_->ioc.run(); }));
  }
}

void WorkerPool::post(std::function<void()> task) { net::post(impl_->ioc, std::move(task)); }

void WorkerPool::post_ordered(std::string_view lane, std::function<void()> task) {
  std::unique_lock lock(impl_->lanes_mu);
  auto it = impl_->lanes.find(lane);
  if (it == impl_->lanes.end()) it = impl_->lanes.emplace(std::string(lane), net::make_strand(impl_->ioc)).first;
  // A copied strand shares the original's queue, so the lane keeps its order although the post
  // happens after the unlock.
  Impl::Strand strand = it->second;
  lock.unlock();
  net::post(strand, std::move(task));
}

void WorkerPool::stop() {
  impl_->work.reset();
  // Dropping the work guard alone would let run() work through the queue first; stopping the
  // context makes it return after the handlers now running.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

ElasticPool::~ElasticPool() { stop(); }

void ElasticPool::start(std::string prefix, std::size_t max_threads, std::chrono::milliseconds idle_keep) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
  max_threads_ = std::max<std::size_t>(1, max_threads);
  idle_keep_ = idle_keep;
}

void ElasticPool::post(std::function<void()> task) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ended.swap(retired_);
    tasks_.push_back(std::move(task));
    // Threads already waiting (or about to) take the queued tasks; only
    // the tasks none of them will take need a thread of their own.
    if (tasks_.size() > idle_ + starting_ && running_.size() < max_threads_) {
      // With two idle threads and none starting, a third queued task gives 3 > 2 and gets a
      // thread. Counting starting_ keeps a burst of posts from spawning twice for a task that a
      // new thread is about to take.
      ++starting_;
      running_.emplace_back();
      auto self = std::prev(running_.end());
      // The new thread takes mu_ first, so it sees its handle assigned.
      *self = spawn_named(fmt::format("{}-{}", prefix_, started_++), [this, self] { loop(self); });
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : ended) t.join();
}

void ElasticPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    const bool woken = cv_.wait_for(lock, idle_keep_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    // wait_for returns the predicate's value, so a task that arrives right at the deadline is
    // still run; a thread retires only with the queue empty.
    if (!woken) {
      // The handle moves to the retired list; whoever posts or stops next joins it.
      retired_.splice(retired_.end(), running_, self);
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the thread waits again
    lock.lock();
  }
}

void ElasticPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    // Splicing moves the handles out of both lists without invalidating iterators. The joins below
    // need mu_ released, because each waiting loop must retake it to see stopping_.
    all.splice(all.end(), running_);
    all.splice(all.end(), retired_);
  }
  cv_.notify_all();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace vokra::shell
