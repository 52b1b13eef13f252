/*
 * Compares, every 15 seconds, the age of the last hook callback with the age of the last input
 * Windows saw, and asks the hook thread for new hooks when input went on without callbacks. The
 * same pass then writes a health line if something changed or the heartbeat is due. Hook state and
 * the last logged values are shared through keyboard_status(); the refresh and stall-log times
 * belong to the object.
 */
#include "keyboard/input_watchdog.h"

#include <chrono>
#include <exception>

#include "common/log.h"
#include "common/threads.h"
#include "keyboard/hook_manager.h"
#include "keyboard/status.h"

namespace vokra::keyboard {

namespace {
constexpr auto kPeriod = std::chrono::seconds(15);
// Compared with a strict "greater than", so refreshes are at least 60,000 ms apart.
constexpr std::int64_t kRefreshSpacingMs = 59'999;
constexpr std::int64_t kStallGapMs = 5001;
constexpr std::int64_t kStallLogGapMs = 1'800'000;
constexpr std::int64_t kHeartbeatMs = 600'000;
}  // namespace

InputWatchdog::InputWatchdog(std::shared_ptr<platform::Desktop> desktop) : desktop_(std::move(desktop)) {}

void log_watchdog_snapshot(platform::Clock& clock, std::string_view reason) {
  auto& st = keyboard_status();
  const std::int64_t last = st.last_callback_ms.load();
  const std::int64_t age = last == 0 ? -1 : clock.unix_ms() - last;
  log::write_log_line(fmt::format(
      "[ptt-watchdog] reason={} hook_running={} dispatcher_alive={} last_callback_age_ms={} try_send_fail_count={} "
      "max_callback_duration_us={} hook_refreshes={}",
      reason, st.hook_running.load(), st.dispatcher_alive.load(), age, st.try_send_fail_count.load(),
      st.max_callback_duration_us.load(), st.hook_refreshes.load()));
}

void InputWatchdog::pass() {
  auto& st = keyboard_status();
  auto& clock = desktop_->clock();
  auto& in = desktop_->input();
  std::int64_t now = clock.unix_ms();

  if (st.hook_running.load() && now - last_refresh_ms_ > kRefreshSpacingMs) {
    const std::int64_t last_cb = st.last_callback_ms.load();
    // -1 means no callback has been recorded yet; the check below then asks for no refresh.
    const std::int64_t callback_age = last_cb != 0 ? now - last_cb : -1;
    win::DWORD input_tick = 0;
    if (in.GetLastInputInfo(&input_tick)) {
      // The 32-bit subtraction stays right when the tick counter wraps: tick 5 minus input tick
      // 4294967291 gives 10 ms.
      const auto input_age = static_cast<std::int64_t>(static_cast<std::uint32_t>(clock.tick_count() - input_tick));
      const std::uint32_t tid = st.hook_thread_id.load();
      // Idle time alone is no stall, because both ages grow together. Ages of 20,000 and 19,000 ms
      // differ by 1,000 and do nothing; 20,000 and 3,000 differ by 17,000 and ask for a refresh.
      if (tid != 0 && callback_age >= 0 && callback_age - input_age >= kStallGapMs) {
        last_refresh_ms_ = now;
        in.PostThreadMessageW(tid, WM_PTT_REFRESH_HOOKS, 0, 0);
        if (now - last_stall_log_ms_ >= kStallLogGapMs) {
          log::write_log_line(fmt::format(
              "[ptt-watchdog] input without hook callback (callback_age_ms={} input_age_ms={}); reinstalling hooks, "
              "total refreshes={}",
              callback_age, input_age, st.hook_refreshes.load()));
          last_stall_log_ms_ = now;
        }
      }
    }
  }

  const bool running = st.hook_running.load();
  const bool alive = st.dispatcher_alive.load();
  const std::uint64_t fails = st.try_send_fail_count.load();
  const bool changed = running != st.logged_hook_running.load() || alive != st.logged_dispatcher_alive.load() ||
                       fails != st.logged_try_send_fail_count.load();
  const std::int64_t last_log = st.last_watchdog_log_ms.load();
  // The first pass always logs, since no log time is stored yet; later ones need a change or ten
  // minutes of silence.
  if (last_log != 0 && !changed && now - last_log < kHeartbeatMs) return;
  log_watchdog_snapshot(clock, changed ? "change" : "heartbeat");
  st.logged_hook_running.store(running);
  st.logged_dispatcher_alive.store(alive);
  st.logged_try_send_fail_count.store(fails);
  st.last_watchdog_log_ms.store(now);
}

void InputWatchdog::run() {
  for (;;) {
    desktop_->clock().sleep_for(kPeriod);
    pass();
  }
}

bool start_input_watchdog() {
  try {
    spawn_named_detached("ptt-watchdog", [] { InputWatchdog(platform::desktop()).run(); });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vokra::keyboard
