// Many parties noticing the end of the same press at once must still give
// exactly one ptt-up per press. Built with ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "fake_app.h"
#include "keyboard/hook_manager.h"
#include "keyboard/status.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::testing {
namespace {

using namespace std::chrono_literals;

// The real claimants of one press at the same virtual instant: a key-up on
// the hook thread (physical or injected), the member watchdog and the press's
// release watchdog, all three finding the key up at their third check.
TEST(PressStress, ConcurrentClaimantsGiveOneReleasePerPress) {
  FakeApp app;
  auto clock = std::make_shared<platform::sim::VirtualClock>();
  auto sim = platform::sim::SimDesktop::create(clock);
  sim->set_foreground(sim->add_app({}));
  keyboard::KeyboardHookManager mgr(sim);
  mgr.start(app, "ControlRight", "", "");
  ASSERT_TRUE(mgr.running());
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the member watchdog

  constexpr int kPresses = 60;
  std::set<std::string> reasons;
  for (int p = 0; p < kPresses; ++p) {
    // Presses begin on the member watchdog's 100 ms beat, so both watchdogs
    // check at the same instants.
    sim->key_down(win::VK_RCONTROL);
    ASSERT_TRUE(app.wait_for("ptt-down", p + 1));
    ASSERT_TRUE(clock->wait_for_sleepers(2)) << "the release watchdog never started";
    sim->lose_key_up(win::VK_RCONTROL);
    clock->advance(1600ms);  // two checks past 1.5 s of silence: one more releases
    std::barrier gate(2);
    std::thread hook_side([&] {
      gate.arrive_and_wait();
      if (p % 2) {
        sim->key_up(win::VK_RCONTROL);
      } else {
        win::INPUT up;
        up.type = win::INPUT_KEYBOARD;
        up.ki.wVk = win::VK_RCONTROL;
        up.ki.dwFlags = win::KEYEVENTF_KEYUP;
        sim->input().SendInput(std::span<const win::INPUT>(&up, 1));
      }
    });
    gate.arrive_and_wait();
    clock->advance(100ms);
    hook_side.join();
    ASSERT_TRUE(app.wait_for("ptt-up", p + 1)) << "press " << p << " was never released";
    EXPECT_EQ(mgr.binding()->active_generation.load(), 0);
    reasons.insert(app.named("ptt-up").back().payload["reason"].get<std::string>());
    clock->advance(100ms);  // back on the beat
  }
  // One more press: every ptt-up the races could have sent has arrived before its ptt-down.
  sim->key_down(win::VK_RCONTROL);
  ASSERT_TRUE(app.wait_for("ptt-down", kPresses + 1));
  EXPECT_EQ(app.named("ptt-up").size(), static_cast<std::size_t>(kPresses));
  EXPECT_GE(reasons.size(), 2u) << "the claimants never really raced";
  // The member watchdog notices the stop at its next poll, so time must move.
  auto stopped = std::async(std::launch::async, [&] { mgr.stop(); });
  for (int i = 0; i < 5000 && stopped.wait_for(1ms) != std::future_status::ready; ++i) clock->advance(100ms);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "stop never ended";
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
  // A starved toggler may not have had a turn yet: let it run until one tap is seen.
  app.wait_for("toggle-hands-free", 1, 30s);
  done = true;
  toggler.join();
  std::this_thread::sleep_for(300ms);
  mgr.stop();
  ASSERT_TRUE(app.wait_for("ptt-down", 1));
  auto downs = app.named("ptt-down").size();
  // Every press ends exactly once; the last may end through the stop.
  app.wait_for("ptt-up", downs, 30s);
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
