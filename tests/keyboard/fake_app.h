// A shell::App that records every event, for asserting what the pages got.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"

namespace vokra::testing {

struct Emitted {
  std::string window;  // "*" for an application-wide emit
  std::string event;
  Json payload;
};

class FakeApp final : public shell::App {
 public:
  // Runs on the emitting thread before the event is recorded, so a test can
  // hold an emitter in the middle of its work. Set it before any thread emits.
  std::function<void(std::string_view event)> before_emit;

  void emit_to(std::string_view window, std::string_view event, const Json& payload) override {
    push({std::string(window), std::string(event), payload});
  }
  void emit_all(std::string_view event, const Json& payload) override { push({"*", std::string(event), payload}); }
  void on_ui(const std::function<void()>& fn) override { fn(); }
  void post_ui(std::function<void()> fn) override { fn(); }
  bool is_ui_thread() const override { return true; }
  void post_async(std::function<void()> task) override { task(); }
  void post_blocking(std::function<void()> task) override { task(); }
  shell::StateRegistry& state() override { return state_; }
  shell::Windows& windows() override { std::abort(); }
  shell::Facilities& facilities() override { std::abort(); }
  void exit(int) override {}

  std::vector<Emitted> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<Emitted> named(const std::string& event) {
    std::vector<Emitted> out;
    for (auto& e : events())
      if (e.event == event) out.push_back(e);
    return out;
  }
  // Waits (real time) until `count` events named `event` have arrived.
  bool wait_for(const std::string& event, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.event == event;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  void push(Emitted e) {
    if (before_emit) before_emit(e.event);
    {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  shell::StateRegistry state_;
};

}  // namespace vokra::testing
