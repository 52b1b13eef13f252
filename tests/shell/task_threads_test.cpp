// The shell's pools: a lane of the async pool runs its tasks one at a time in
// posting order; the blocking pool gives every waiting task a thread up to
// its bound, and lets idle threads go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "shell/task_threads.h"
#include "wait_until.h"

namespace vokra::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds tasks until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WorkerPoolLanes, ALaneRunsOneTaskAtATimeInPostingOrderBesideOtherWork) {
  WorkerPool pool;
  pool.start("async", 4);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most_inside{0};
  std::atomic<int> other_done{0};
  Gate gate;
  // Work outside the lane is held: it must not hold the lane up.
  pool.post([&] { gate.wait(); });
  for (int i = 0; i < 500; ++i) {
    pool.post_ordered("windowState", [&, i] {
      const int now = ++inside;
      int seen = most_inside.load();
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      --inside;
    });
    pool.post([&] { ++other_done; });
  }
  ASSERT_TRUE(vokra::testing::wait_until([&] {
    std::lock_guard lock(mu);
    return order.size() == 500;
  }));
  gate.release();
  pool.stop();
  EXPECT_EQ(most_inside.load(), 1);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ElasticPool, EveryWaitingTaskGetsAThreadUpToTheBoundThenIdleThreadsEnd) {
  ElasticPool pool;
  pool.start("blocking", 40, 100ms);
  Gate gate;
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < 41; ++i) {
    pool.post([&] {
      {
        std::lock_guard lock(mu);
        names.insert(current_thread_name());
      }
      ++started;
      gate.wait();
    });
  }
  // Forty run at once; the one past the bound waits for a free thread.
  ASSERT_TRUE(vokra::testing::wait_until([&] { return started.load() == 40; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 40);
  EXPECT_EQ(pool.threads(), 40u);
  gate.release();
  ASSERT_TRUE(vokra::testing::wait_until([&] { return started.load() == 41; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(names.size(), 40u);
    EXPECT_TRUE(names.count("blocking-0") == 1 && names.count("blocking-39") == 1);
  }

  // Idle threads end; work posted afterwards still runs.
  EXPECT_TRUE(vokra::testing::wait_until([&] { return pool.threads() == 0; }));
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  EXPECT_TRUE(vokra::testing::wait_until([&] { return ran.load(); }));
  pool.stop();
}

TEST(ElasticPool, StopLetsRunningTasksFinishAndDropsQueuedOnes) {
  ElasticPool pool;
  pool.start("blocking", 1);
  Gate gate;
  std::atomic<bool> first_started{false}, first_done{false}, second_ran{false};
  pool.post([&] {
    first_started = true;
    gate.wait();
    first_done = true;
  });
  pool.post([&] { second_ran = true; });
  ASSERT_TRUE(vokra::testing::wait_until([&] { return first_started.load(); }));
  std::thread stopper([&] { pool.stop(); });
  // The stop has dropped the queue once it has taken the threads to join.
  EXPECT_TRUE(vokra::testing::wait_until([&] { return pool.threads() == 0; }));
  gate.release();
  stopper.join();
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(second_ran.load());
  pool.post([&] { second_ran = true; });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_ran.load());
}

}  // namespace
}  // namespace vokra::shell
