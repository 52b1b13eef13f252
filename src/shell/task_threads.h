// The shell's worker threads: one named thread that runs posted tasks in
// order (the command thread), and pools of named threads (the async runtime
// and the blocking pool).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
  // Lets running tasks finish; queued ones never run.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokra::shell
