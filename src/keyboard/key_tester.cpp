#include "keyboard/key_tester.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log.h"

namespace vokra::keyboard {

using namespace vokra::win;

namespace {

constexpr std::string_view kTarget = "vokra::commands::shortcuts";
constexpr auto kStartWait = std::chrono::seconds(5);
constexpr std::uint32_t kDefaultVk = 163;  // Right Ctrl

// Lock order: `mu` alone. The hook procedure holds it only to copy `app`.
struct Lab {
  std::mutex mu;
  shell::App* app = nullptr;
  std::uint64_t owner = 0;  // session of the current tester
  std::uint64_t sessions = 0;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<std::uint32_t> thread_id{0};
  // A tester still running at exit must not end the process with a joinable thread.
  ~Lab() {
    if (thread.joinable()) thread.detach();
  }
};

Lab& lab() {
  static Lab l;
  return l;
}

// What a starting thread reports: its hook is in, or why not.
struct Ready {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
  void report(std::optional<std::string> e) {
    {
      std::lock_guard l(mu);
      done = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
};

// Each tester thread's own: an old thread still ending never tests the new key.
thread_local std::uint32_t t_lab_vk = kDefaultVk;
thread_local bool t_lab_key_down = false;
thread_local platform::Desktop* t_lab_desktop = nullptr;

void emit_lab_event(const char* phase, std::uint32_t vk) {
  shell::App* app = nullptr;
  {
    std::lock_guard l(lab().mu);
    app = lab().app;
  }
  if (!app) return;
  try {
    app->emit_all("ptt-lab-event", Json{{"phase", phase}, {"vk", vk}, {"timestamp", t_lab_desktop->clock().unix_ms()}});
  } catch (...) {
  }
}

LRESULT lab_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
  if (!t_lab_desktop) return 0;
  auto& in = t_lab_desktop->input();
  if (nCode < 0) return in.CallNextHookEx(0, nCode, wParam, lParam);
  const auto& kb = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
  if (kb.vkCode != t_lab_vk) return in.CallNextHookEx(0, nCode, wParam, lParam);
  if (wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN) {
    if (!t_lab_key_down) {
      t_lab_key_down = true;
      emit_lab_event("down", kb.vkCode);
    }
    return 1;
  }
  if (wParam == WM_KEYUP || wParam == WM_SYSKEYUP) {
    if (t_lab_key_down) {
      t_lab_key_down = false;
      emit_lab_event("up", kb.vkCode);
    }
    return 1;
  }
  return in.CallNextHookEx(0, nCode, wParam, lParam);
}

// Clears the shared state only while `session` is still the current tester.
void release_if_current(std::uint64_t session, std::uint32_t id) {
  auto& l = lab();
  std::lock_guard g(l.mu);
  if (l.owner != session) return;
  l.running.store(false);
  std::uint32_t mine = id;
  l.thread_id.compare_exchange_strong(mine, 0);
}

void run_lab_hook_thread(std::uint32_t vk, std::uint64_t session, std::shared_ptr<platform::Desktop> desktop,
                         std::shared_ptr<Ready> ready) {
  auto& in = desktop->input();
  t_lab_vk = vk;
  t_lab_key_down = false;
  t_lab_desktop = desktop.get();
  const std::uint32_t id = in.GetCurrentThreadId();
  bool superseded = false;
  {
    std::lock_guard g(lab().mu);
    if (lab().owner == session) lab().thread_id.store(id);
    else superseded = true;
  }
  if (superseded) {
    // Its starter gave up on it: with no published id nobody could end a hook installed now.
    t_lab_desktop = nullptr;
    ready->report("superseded before its hook was in");
    return;
  }
  log::info(kTarget, "[ptt-lab] hook thread started, tid={}, vk=0x{:X}", id, vk);
  HHOOK hook = in.SetWindowsHookExW(WH_KEYBOARD_LL, lab_hook_proc);
  if (!hook) {
    const std::string why = fmt::format("os error {}", in.GetLastError());
    log::error(kTarget, "[ptt-lab] SetWindowsHookExW failed: {}", why);
    release_if_current(session, id);
    t_lab_desktop = nullptr;
    ready->report("SetWindowsHookExW failed: " + why);
    return;
  }
  ready->report(std::nullopt);
  MSG msg;
  for (;;) {
    int r = in.GetMessageW(&msg);
    if (r == 0 || r == -1) break;
    in.TranslateMessage(msg);
    in.DispatchMessageW(msg);
  }
  (void)in.UnhookWindowsHookEx(hook);
  release_if_current(session, id);
  t_lab_desktop = nullptr;
  log::info(kTarget, "[ptt-lab] hook thread exited");
}

// Ends the running tester and waits for its thread (none: only joins a
// thread that already gave up).
void stop_tester(platform::Desktop& desktop) {
  auto& l = lab();
  std::thread old;
  bool was_running = false;
  {
    std::lock_guard g(l.mu);
    was_running = l.running.load();
    if (was_running) {
      if (std::uint32_t id = l.thread_id.load(); id != 0) (void)desktop.input().PostThreadMessageW(id, WM_QUIT, 0, 0);
      l.running.store(false);
      l.thread_id.store(0);
      l.app = nullptr;
      l.owner = 0;
    }
    old = std::move(l.thread);
  }
  if (old.joinable()) old.join();
  if (was_running) log::info(kTarget, "[ptt-lab] stopped lab hook");
}

}  // namespace

bool lab_hook_running() { return lab().running.load(); }
std::uint32_t lab_thread_id() { return lab().thread_id.load(); }

Result<Json> set_ptt_lab_config(shell::App& app, const Json& data, std::shared_ptr<platform::Desktop> desktop) {
  const bool enabled = data.is_object() && data.contains("enabled") && data["enabled"].is_boolean() &&
                       data["enabled"].get<bool>();
  log::info(kTarget, "[ptt-lab] set_ptt_lab_config called, enabled={}, data={}", enabled ? "true" : "false",
            data.dump());
  stop_tester(*desktop);
  if (!enabled) return Json(nullptr);

  std::uint32_t vk = kDefaultVk;
  if (data.contains("vkCode")) {
    const Json& v = data["vkCode"];
    if (v.is_number_unsigned()) vk = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) vk = static_cast<std::uint32_t>(v.get<std::int64_t>());
  }

  auto& l = lab();
  auto ready = std::make_shared<Ready>();
  std::uint64_t session = 0;
  {
    std::lock_guard g(l.mu);
    session = ++l.sessions;
    l.owner = session;
    l.app = &app;
    l.running.store(true);
    try {
      l.thread = std::thread([vk, session, desktop, ready] { run_lab_hook_thread(vk, session, desktop, ready); });
    } catch (const std::exception& e) {
      l.running.store(false);
      l.app = nullptr;
      l.owner = 0;
      return err(fmt::format("Key tester could not start: {}", e.what()));
    }
  }
  std::optional<std::string> failure;
  {
    std::unique_lock g(ready->mu);
    if (!ready->cv.wait_for(g, kStartWait, [&] { return ready->done; })) failure = "its hook thread did not report ready";
    else failure = ready->error;
  }
  if (failure) {
    stop_tester(*desktop);
    {
      // A thread that gave up has already cleared its own state; make sure
      // nothing reads as running.
      std::lock_guard g(l.mu);
      if (l.owner == session) {
        l.running.store(false);
        l.app = nullptr;
        l.owner = 0;
      }
    }
    return err(fmt::format("Key tester could not start: {}", *failure));
  }
  return Json(nullptr);
}

}  // namespace vokra::keyboard
