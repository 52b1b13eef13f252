// The shell's worker threads: one named thread that runs posted tasks in
// order (the command thread), a fixed pool of named threads (the async
// runtime) and a pool that grows with its load (the blocking pool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vokra::shell {

// One named thread running posted tasks in order.
class TaskThread {
 public:
  void start(std::string name);
  // Ignored once stopped.
  void post(std::function<void()> task);
  // Lets the running task finish, drops the rest.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// Named threads sharing one queue; tasks may run in parallel.
class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads are named "<prefix>-<n>"; at least one.
  void start(const std::string& prefix, int threads);
  void post(std::function<void()> task);
  // Tasks posted under one lane name run one at a time, in the order they
  // were posted, on any of the pool's threads; other work runs beside them.
  void post_ordered(std::string_view lane, std::function<void()> task);
  // Lets running tasks finish; queued ones never run.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Named threads started on demand for work that waits (network, disk): a
// task never queues behind busy threads while fewer than `max_threads` run,
// so a peer that never answers holds only the threads of its own calls.
// Threads idle for `idle_keep` end; past `max_threads` tasks wait their turn.
class ElasticPool {
 public:
  ElasticPool() = default;
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Threads are named "<prefix>-<n>", n counting every thread ever started.
  void start(std::string prefix, std::size_t max_threads,
             std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  // Ignored once stopped.
  void post(std::function<void()> task);
  // Lets running tasks finish; queued ones never run.
  void stop();

  // Threads alive now (running a task or idle).
  std::size_t threads() const;

 private:
  void loop(std::list<std::thread>::iterator self);
  void join_retired(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> running_;  // each thread's own handle
  std::list<std::thread> retired_;  // ended threads, joined by the next post or stop
  std::string prefix_;
  std::size_t max_threads_ = 1;
  std::chrono::milliseconds idle_keep_{10'000};
  std::size_t idle_ = 0;      // threads waiting for a task
  std::size_t starting_ = 0;  // threads spawned that have not yet waited
  std::size_t started_ = 0;
  bool stopping_ = false;
};

}  // namespace vokra::shell
