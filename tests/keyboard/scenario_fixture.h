// A hook manager on a simulated desktop with a virtual clock and a fake App.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "common/paths.h"
#include "fake_app.h"
#include "keyboard/hook_manager.h"
#include "keyboard/status.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::testing {

using namespace std::chrono_literals;
using platform::sim::KeyRecord;

// The whole log the tests' data folder holds so far.
inline std::string read_log() {
  std::ifstream f(paths::logs_dir() / "vokra.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class KeyboardScenario : public ::testing::Test {
 protected:
  std::shared_ptr<platform::sim::VirtualClock> clock = std::make_shared<platform::sim::VirtualClock>();
  std::shared_ptr<platform::sim::SimDesktop> sim = platform::sim::SimDesktop::create(clock);
  FakeApp app;
  keyboard::ThreadStarter starter;  // empty: the real one
  std::unique_ptr<keyboard::KeyboardHookManager> mgr;
  win::HWND editor = 0;

  void SetUp() override {
    auto& st = keyboard::keyboard_status();
    st.capture_active = false;
    st.captured_mouse_button = 0;
    st.escape_mode = 0;
    st.escape_latch = false;
    st.card_armed = 0;
    st.card_latch = false;
    editor = sim->add_app({});
    sim->set_foreground(editor);
  }

  void TearDown() override { stop(); }

  // Starts the hook and waits until the member watchdog sleeps, so virtual
  // time only moves once every periodic thread is in place.
  void start(const std::string& ptt, const std::string& hf = "", const std::string& ai = "") {
    if (!mgr) mgr = std::make_unique<keyboard::KeyboardHookManager>(sim, starter);
    mgr->start(app, ptt, hf, ai);
    if (mgr->running()) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
    }
  }

  // Runs fn (which stops the hook thread) while virtual time moves, because
  // the member watchdog only notices the stop at its next poll.
  template <class F>
  void with_time_moving(F fn) {
    auto done = std::async(std::launch::async, fn);
    while (done.wait_for(1ms) != std::future_status::ready) clock->advance(100ms);
    done.get();
  }

  keyboard::KeyboardHookManager* mgr_or_new() {
    if (!mgr) mgr = std::make_unique<keyboard::KeyboardHookManager>(sim, starter);
    return mgr.get();
  }

  void stop() {
    if (mgr) with_time_moving([this] { mgr->stop(); });
  }

  // Waits for the press's release watchdog to be asleep beside the member watchdog.
  void await_watchdogs(int n = 2) { ASSERT_TRUE(clock->wait_for_sleepers(n)); }

  std::vector<KeyRecord> received() { return sim->app_keys(editor); }

  std::int64_t active_generation() { return mgr->binding()->active_generation.load(); }
};

}  // namespace vokra::testing
