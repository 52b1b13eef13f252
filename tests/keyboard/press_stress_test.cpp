// Many parties noticing the end of the same press at once must still give
// exactly one ptt-up per press. Built with ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "fake_app.h"
#include "keyboard/dispatcher.h"
#include "keyboard/hook_manager.h"
#include "keyboard/status.h"
#include "platform/sim/sim_desktop.h"

namespace vokra::testing {
namespace {

using namespace std::chrono_literals;

TEST(PressStress, ConcurrentClaimantsGiveOneReleasePerPress) {
  FakeApp app;
  auto sim = platform::sim::SimDesktop::create(platform::system_clock());
  auto binding = keyboard::make_binding(&app, sim, keyboard::default_thread_starter(), "ControlRight", "", "");
  auto [tx, rx] = keyboard::make_hook_channel();
  std::thread dispatcher([rx = std::move(rx), tx = tx, binding]() mutable {
    keyboard::run_dispatcher(std::move(rx), tx, binding);
  });

  constexpr int kPresses = 300;
  constexpr int kClaimants = 6;
  const char* reasons[kClaimants] = {"member_keyup", "synthetic_keyup", "member_watchdog_release",
                                     "missing_keyup_release", "hard_timeout_release", "manager_stop"};
  std::atomic<int> wins{0};
  for (int p = 0; p < kPresses; ++p) {
    const std::uint64_t g = keyboard::draw_generation(*binding);
    std::int64_t idle = 0;
    ASSERT_TRUE(binding->active_generation.compare_exchange_strong(idle, static_cast<std::int64_t>(g)));
    binding->pressed_mask.fetch_or(1);
    std::barrier gate(kClaimants);
    std::vector<std::thread> parties;
    for (int c = 0; c < kClaimants; ++c) {
      parties.emplace_back([&, c] {
        gate.arrive_and_wait();
        binding->pressed_mask.fetch_and(~1ull);
        bool claimed = (c % 2) ? keyboard::claim_exact(*binding, g) : keyboard::claim_any(*binding) == g;
        if (!claimed) return;
        wins.fetch_add(1);
        keyboard::send_counted(tx, keyboard::HookEvent{keyboard::HookEvent::PttRelease, 163, g, reasons[c]});
        keyboard::finish_release(*binding, g);
      });
    }
    for (auto& t : parties) t.join();
    EXPECT_EQ(binding->active_generation.load(), 0);
  }
  keyboard::send_counted(tx, keyboard::HookEvent{keyboard::HookEvent::Shutdown});
  dispatcher.join();
  EXPECT_EQ(wins.load(), kPresses);
  EXPECT_EQ(app.named("ptt-up").size(), static_cast<std::size_t>(kPresses));
}

// The whole machinery on real time: keys, hook thread, dispatcher, member and
// release watchdogs and a restart, all running at once.
TEST(PressStress, RealThreadsKeepPressesPaired) {
  FakeApp app;
  auto sim = platform::sim::SimDesktop::create(platform::system_clock());
  sim->set_foreground(sim->add_app({}));
  keyboard::KeyboardHookManager mgr(sim);
  mgr.start(app, "ControlLeft+KeyQ", "AltRight", "F9");
  ASSERT_TRUE(mgr.running());
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    while (!done) {
      sim->key_down(win::VK_RMENU);
      sim->key_up(win::VK_RMENU);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 150; ++i) {
    sim->key_down(win::VK_LCONTROL);
    sim->key_down('Q');
    if (i % 3 == 0) sim->lose_key_up('Q');
    else sim->key_up('Q');
    sim->key_up(win::VK_LCONTROL);
    if (i == 75) mgr.start(app, "ControlLeft+KeyQ", "AltRight", "F9");
  }
  done = true;
  toggler.join();
  std::this_thread::sleep_for(300ms);
  mgr.stop();
  ASSERT_TRUE(app.wait_for("ptt-down", 1));
  auto downs = app.named("ptt-down").size();
  // Every press ends exactly once; the last may end through the stop.
  for (int i = 0; i < 200 && app.named("ptt-up").size() < downs; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.named("ptt-up").size(), downs);
  EXPECT_GT(app.named("toggle-hands-free").size(), 0u);
}

// A restart that lands while setup's start is still waiting for its hook
// thread must neither replace a running thread nor wait for one it never told
// to quit: every round ends, with one live hook that still works.
TEST(PressStress, RestartOverlappingStartEndsWithOneWorkingHook) {
  FakeApp app;
  auto sim = platform::sim::SimDesktop::create(platform::system_clock());
  sim->set_foreground(sim->add_app({}));
  keyboard::KeyboardHookManager mgr(sim);
  std::mt19937 rng(17);
  auto rounds = std::async(std::launch::async, [&] {
    for (int round = 0; round < 12; ++round) {
      const auto delay = std::chrono::microseconds(rng() % 1000);
      std::thread setup([&] { mgr.start(app, "ControlRight", "AltRight", ""); });
      std::this_thread::sleep_for(delay);
      keyboard::shortcuts_changed(mgr, app, Json("F8"), Json("AltRight"), Json(""));
      setup.join();
      // Whichever came last, exactly one hook is in and the thread serving it answers.
      if (!mgr.running() || sim->live_hooks(win::WH_KEYBOARD_LL) != 1) return round;
    }
    return -1;
  });
  if (rounds.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a start or stop still waits for a hook thread it cannot reach";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_EQ(rounds.get(), -1) << "a round ended without exactly one running hook";
  const auto pressed = mgr.binding()->ptt_vks.at(0);
  EXPECT_FALSE(sim->key_down(pressed));
  EXPECT_TRUE(app.wait_for("ptt-down"));
  mgr.stop();
  EXPECT_EQ(sim->live_hooks(win::WH_KEYBOARD_LL), 0);
}

}  // namespace
}  // namespace vokra::testing
