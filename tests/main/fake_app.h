// A small stand-in for the shell: tasks run inline, windows are records,
// emitted events and facility calls are kept for the test to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/bridge/command.h"
#include "shell/tray/tray.h"
#include "storage/database.h"

namespace vokra::testing {

// Locked, because detached start-up threads (the overlay pre-warm) create
// windows while the test reads them.
class FakeWindows : public shell::Windows {
 public:
  // Creating a label that already exists succeeds and leaves its record untouched: the new page,
  // size and visible are ignored, so a hidden window stays hidden even when visible is true.
  Status create(const std::string& label, const std::string& page, shell::Size size, bool visible) override {
    std::lock_guard l(mu_);
    if (windows_.count(label)) return ok_status();
    shell::WindowInfo w;
    w.label = label;
    w.page = page;
    w.size = size;
    w.visible = visible;
    windows_[label] = w;
    return ok_status();
  }
  // Gives a copy made under the lock, so the caller can read it without locking, but it does not
  // follow later edits.
  std::optional<shell::WindowInfo> get(const std::string& label) const override {
    std::lock_guard l(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> labels() const override {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // The map is sorted by key, so labels come out in alphabetical order and not in the order of
    // creation.
    for (const auto& [k, v] : windows_) out.push_back(k);
    return out;
  }
  Status show(const std::string& l) override { return edit(l, [](auto& w) { w.visible = true; }); }
  Status hide(const std::string& l) override { return edit(l, [](auto& w) { w.visible = false; }); }
  Status set_focus(const std::string& l) override { return edit(l, [](auto& w) { w.focused = true; }); }
  Status set_position(const std::string& l, shell::Point p) override {
    return edit(l, [p](auto& w) { w.position = p; });
  }
  Status set_size(const std::string& l, shell::Size s) override { return edit(l, [s](auto& w) { w.size = s; }); }
  Status set_always_on_top(const std::string& l, bool on) override {
    return edit(l, [on](auto& w) { w.always_on_top = on; });
  }
  Status set_ignore_cursor_events(const std::string& l, bool on) override {
    return edit(l, [on](auto& w) { w.ignore_cursor_events = on; });
  }
  Status set_memory_target(const std::string& l, const std::string& t) override {
    return edit(l, [t](auto& w) { w.memory_target = t; });
  }
  Status minimize(const std::string& l) override { return edit(l, [](auto& w) { w.minimized = true; }); }
  Status toggle_maximize(const std::string& l) override {
    return edit(l, [](auto& w) { w.maximized = !w.maximized; });
  }
  // Erases the record, so closing the same label twice gives "no window" the second time, as does
  // any later edit of it.
  Status close(const std::string& l) override {
    std::lock_guard lock(mu_);
    if (windows_.erase(l) == 0) return err("no window " + l);
    return ok_status();
  }
  std::string page_url(const std::string& label) const override { return "http://127.0.0.1:1/" + label; }
  Status attach_webview_handlers(const std::string& l, shell::WebViewHandlers) override {
    // The empty edit still checks that the window exists; the handlers themselves are dropped and
    // never called.
    return edit(l, [](auto&) {});
  }
  Status reload(const std::string& l) override { return edit(l, [](auto& w) { w.page_loaded = false; }); }
  Status destroy(const std::string& l) override { return close(l); }
  Status raise_topmost(const std::string& l) override {
    return edit(l, [](auto& w) {
      w.always_on_top = true;
      // Counted so that a test can tell repeated raises apart, which the always_on_top flag alone
      // would not show.
      ++w.raises;
    });
  }
  Result<bool> query_visible(const std::string& l) override {
    // get() takes mu_ itself, so this method must not hold it: std::mutex cannot be locked twice
    // by one thread.
    auto w = get(l);
    if (!w) return err("no window " + l);
    return w->visible;
  }

 private:
  // Shared path of the setters: finds the record and runs f on it while mu_ is held, so f must not
  // call back into this class. With an unknown label f does not run and the caller gets an error.
  template <class F>
  Status edit(const std::string& label, F f) {
    std::lock_guard l(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return err("no window " + label);
    f(it->second);
    return ok_status();
  }
  mutable std::mutex mu_;
  std::map<std::string, shell::WindowInfo> windows_;
};

class FakeFacilities : public shell::Facilities {
 public:
  void open_path(const std::string& p, OpenDone done) override {
    opened_paths.push_back(p);
    done(ok_status());
  }
  Status autostart_enable() override {
    // Recorded ahead of the failure check, so a refused enable still shows in calls while enabled
    // keeps its old value.
    calls.push_back("enable");
    if (fail_enable) return err("enable failed");
    enabled = true;
    return ok_status();
  }
  Status autostart_disable() override {
    calls.push_back("disable");
    enabled = false;
    return ok_status();
  }
  Result<bool> autostart_enabled() override { return enabled; }
  // Answers null before returning and records nothing, which is why dialog_requests() is empty and
  // answer_file_dialog() has nothing to do.
  void file_dialog(const std::string&, const Json&, FileDialogDone done) override { done(Json(nullptr)); }
  Result<bool> message_dialog(const std::string&, const std::string&, const std::string&) override { return false; }
  std::vector<std::string> opened() const override { return opened_paths; }
  std::vector<Json> dialog_requests() const override { return {}; }
  void answer_file_dialog(Json) override {}

  bool enabled = false;
  bool fail_enable = false;
  std::vector<std::string> calls;
  std::vector<std::string> opened_paths;
};

struct Emitted {
  std::string target;  // "*" for every window
  std::string event;
  Json payload;
};

class FakeApp : public shell::App {
 public:
  // emit_all comes through here too, with "*" as the target, so both kinds share one list in the
  // order they were emitted.
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override {
    std::lock_guard l(mu);
    emitted.push_back({std::string(window), std::string(event), payload});
  }
  void emit_all(std::string_view event, const Json& payload) override { emit_to("*", event, payload); }
  void on_ui(const std::function<void()>& fn) override { fn(); }
  // The work is finished before post_ui returns, on whichever thread called it; is_ui_thread()
  // answers true everywhere to match.
  void post_ui(std::function<void()> fn) override { fn(); }
  bool is_ui_thread() const override { return true; }
  // Async and blocking tasks are kept until the test runs them, so it can
  // see that dispatch returned before the task answered.
  void post_async(std::function<void()> task) override { pending.push_back(std::move(task)); }
  void post_blocking(std::function<void()> task) override { pending.push_back(std::move(task)); }
  shell::StateRegistry& state() override { return registry; }
  shell::Windows& windows() override { return win; }
  shell::Facilities& facilities() override { return fac; }
  shell::Tray* tray() override { return tray_holder.get(); }
  void exit(int code) override { exit_code = code; }

  void run_pending() {
    // The list is moved out first, because a task may post another one and so grow pending during
    // the loop. Such a task waits for the next call: if A posts B, the first run_pending runs A
    // and the second runs B.
    auto tasks = std::move(pending);
    pending.clear();
    for (auto& t : tasks) t();
  }

  // Guards emitted and is public, so a test can hold it while reading events that other threads
  // may still add; pending is not covered by it.
  std::mutex mu;
  std::vector<Emitted> emitted;
  std::vector<std::function<void()>> pending;
  shell::StateRegistry registry;
  FakeWindows win;
  FakeFacilities fac;
  // Headless; a test that builds the tray again swaps in a fresh one.
  std::unique_ptr<shell::Tray> tray_holder = std::make_unique<shell::Tray>(*this);
  // Empty until exit() is called, which keeps exit(0) distinct from no exit at all; a later call
  // overwrites the code.
  std::optional<int> exit_code;
};

// A call whose single answer lands in `answer`.
struct Call {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
  };
  shell::CommandCall call;
  // The outer pointer is shared with the responder and the inner optional stays empty until the
  // answer arrives, hence the double dereference in tests. Check has_value() or wait() first when
  // the answer may come late.
  std::shared_ptr<std::optional<shell::Answer>> answer = std::make_shared<std::optional<shell::Answer>>();
  std::shared_ptr<Latch> latch = std::make_shared<Latch>();

  Call(std::string name, shell::Payload payload, std::string window = "main") {
    call.name = std::move(name);
    call.payload = std::move(payload);
    call.window = std::move(window);
    // Captures copies of the two shared pointers and not this, so an answer that arrives after the
    // Call is gone still writes to live memory.
    call.respond = shell::Responder([slot = answer, latch = latch](shell::Answer a) {
      {
        std::lock_guard l(latch->mu);
        *slot = std::move(a);
      }
      // Notified after the lock is released, so the woken thread does not have to block on the
      // mutex again.
      latch->cv.notify_all();
    });
  }

  // For an answer given later from another thread (the store's writer).
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(latch->mu);
    // The predicate is tested before sleeping, so an answer that came earlier returns true at
    // once; false means the limit passed without one.
    return latch->cv.wait_for(l, limit, [this] { return answer->has_value(); });
  }
};

// Returns once the store's writer has run every write queued before it
// (settings written through it are then stored, and no longer held).
inline void settle_writes(storage::Storage& storage) {
  std::promise<void> done;
  auto landed = done.get_future();
  // Waits only if the write was accepted, since otherwise nothing would fulfil the promise and the
  // wait would not end. The capture by reference depends on this wait, which keeps done on the
  // stack until the task has set it.
  if (storage.write_later([&done] { done.set_value(); })) landed.wait();
}

}  // namespace vokra::testing
