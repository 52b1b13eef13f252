// The overlay on the headless window backend, a simulated desktop and a
// virtual clock: every wait of the overlay's threads is virtual, and what
// the page would receive is kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "overlay/health.h"
#include "overlay/overlay_window.h"
#include "overlay/window_state.h"
#include "platform/desktop.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/virtual_clock.h"
#include "shell/window_registry.h"

namespace vokra::testing {

using namespace std::chrono_literals;

struct Emitted {
  std::string target;
  std::string event;
  Json payload;
};

// A stand-in for the shell around the real headless window registry. Work
// for the UI thread runs inline, one task at a time as on a UI thread;
// `before_next_ui_task` lets a test slip something in just before the next
// one (what another thread could do on a real desktop).
class OverlayApp : public shell::App {
 public:
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override {
    std::lock_guard l(mu_);
    emitted_.push_back({std::string(window), std::string(event), payload});
  }
  void emit_all(std::string_view event, const Json& payload) override { emit_to("*", event, payload); }
  void on_ui(const std::function<void()>& fn) override {
    std::function<void()> first;
    {
      std::lock_guard l(mu_);
      first = std::move(before_next_ui_task_);
      before_next_ui_task_ = nullptr;
    }
    if (first) first();
    std::lock_guard ui(ui_mu_);
    fn();
  }
  void post_ui(std::function<void()> fn) override { on_ui(fn); }
  bool is_ui_thread() const override { return true; }
  void post_async(std::function<void()> task) override { task(); }
  void post_blocking(std::function<void()> task) override { task(); }
  shell::StateRegistry& state() override { return registry; }
  shell::Windows& windows() override { return win; }
  shell::Facilities& facilities() override { std::abort(); }
  void exit(int) override {}

  void before_next_ui_task(std::function<void()> fn) {
    std::lock_guard l(mu_);
    before_next_ui_task_ = std::move(fn);
  }
  // Payloads of "overlay-state" sent to the overlay page, oldest first.
  std::vector<Json> overlay_states() {
    std::lock_guard l(mu_);
    std::vector<Json> out;
    for (const auto& e : emitted_)
      if (e.target == "overlay" && e.event == "overlay-state") out.push_back(e.payload);
    return out;
  }
  void clear_emitted() {
    std::lock_guard l(mu_);
    emitted_.clear();
  }

  shell::StateRegistry registry;
  shell::WindowRegistry win;

 private:
  std::mutex mu_;
  std::recursive_mutex ui_mu_;
  std::vector<Emitted> emitted_;
  std::function<void()> before_next_ui_task_;
};

// The overlay's log lines so far, without their time stamps.
inline std::vector<std::string> overlay_log() {
  std::ifstream f(paths::logs_dir() / "vokra.log");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    auto at = line.find("] ");
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + 2);
    if (text.starts_with("[overlay-")) out.push_back(text);
  }
  return out;
}

// Lines that start with a prefix.
inline std::vector<std::string> lines_starting(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : overlay_log())
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// The last of the lines, or a marker when there is none, so a missing line
// fails its expectation instead of ending the run.
inline std::string last_of(const std::vector<std::string>& lines) {
  return lines.empty() ? "(no line)" : lines.back();
}

class OverlayFixture : public ::testing::Test {
 protected:
  std::shared_ptr<platform::sim::VirtualClock> clock = std::make_shared<platform::sim::VirtualClock>();
  std::shared_ptr<platform::sim::SimDesktop> sim = platform::sim::SimDesktop::create(clock);
  std::shared_ptr<platform::Desktop> previous_desktop;
  OverlayApp app;
  overlay::WindowState ws{clock};

  void SetUp() override {
    std::filesystem::remove_all(paths::logs_dir());
    log::close_log_file();
    previous_desktop = platform::desktop();
    platform::install_desktop(sim);
  }

  void TearDown() override {
    // Ends every show so the per-show threads retire, then lets virtual time
    // run until they all have.
    ws.active_show_id = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ws.live_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
      clock->advance(500ms);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ws.live_threads(), 0) << "overlay threads still running at the end of the test";
    platform::install_desktop(previous_desktop);
  }

  // Waits (real time, bounded) until n threads sleep on the virtual clock.
  void settle(int sleepers) { ASSERT_TRUE(clock->wait_for_sleepers(sleepers)) << "expected " << sleepers << " sleepers"; }

  // The overlay window, created hidden as the pre-warm leaves it, with its
  // page loaded and ready.
  void prewarmed_window() {
    {
      std::lock_guard create(ws.create_lock);
      overlay::create_overlay_window(ws, app, ws.layout.get(), ws.base_width.get(), false);
    }
    app.win.page_load("overlay", shell::PageLoad::Started);
    app.win.page_load("overlay", shell::PageLoad::Finished);
    overlay::overlay_ready(ws, app, 1.0);
  }
  // One monitor at (x, y) of w x h physical pixels with a work area.
  static shell::Monitor monitor(int x, int y, int w, int h, double scale, shell::Rect work, bool primary = true) {
    shell::Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    m.work_area = work;
    m.scale_factor = scale;
    m.primary = primary;
    return m;
  }
  // Puts a simulated application in front, with its window at `rect`.
  void foreground_at(platform::RECT rect) {
    auto h = sim->add_app({});
    sim->move_app(h, rect);
    sim->set_foreground(h);
  }
  std::optional<shell::WindowInfo> window() { return app.win.get("overlay"); }
};

}  // namespace vokra::testing
