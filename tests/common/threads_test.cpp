/*
 * Checks that a spawned thread reads back its full name while the kernel holds a cut one, that a
 * detached thread gets its requested stack, and that a panic reports its caller's line.
 */
#include "common/threads.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace vokra {
namespace {

std::string kernel_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadNames, OwnRecordKeepsLongNamesKernelNameIsCut) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string own, kernel;
  spawn_named("overlay-watchdog-1234567", [&] {
    own = current_thread_name();
    kernel = kernel_name();
  }).join();
  EXPECT_EQ(own, "overlay-watchdog-1234567");
  // Linux keeps 15 characters plus the terminating zero, so the 24-character name loses everything
  // from the "g" on.
  EXPECT_EQ(kernel, "overlay-watchdo");
  // A plain std::thread bypasses spawn_named, so it has no recorded name.
  std::thread([&] { own = current_thread_name(); }).join();
  EXPECT_EQ(own, "<unnamed>");
}

TEST(ThreadNames, DetachedThreadGetsNameAndStackSize) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string name;
  std::size_t stack = 0;
  spawn_named_detached(
      "context-builder",
      [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        std::lock_guard lock(mu);
        name = current_thread_name();
        stack = size;
        done = true;
        cv.notify_all();
      },
      8 * 1024 * 1024);
  std::unique_lock lock(mu);
  // The predicate covers a thread that finishes before this wait begins, when its notification
  // would otherwise be missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_EQ(name, "context-builder");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Panic, CarriesTheCallersLocation) {
  // The panic call must stay exactly two lines below; anything inserted between breaks the
  // comparison.
  const int line = __LINE__ + 2;
  try {
    panic("x");
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "x");
    EXPECT_EQ(p.where().line(), static_cast<unsigned>(line));
    EXPECT_NE(std::string(p.where().file_name()).find("threads_test.cpp"), std::string::npos);
  }
}

}  // namespace
}  // namespace vokra
