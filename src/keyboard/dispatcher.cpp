/*
 * Turns queued hook events into app events and ends push-to-talk presses whose key-up never
 * arrived. run_dispatcher takes the events one at a time, logs and emits them, and starts a
 * release watchdog for each press. That thread and the binding-wide member watchdog poll the
 * physical key state and send a release back through the queue, so the dispatcher emits it like
 * any other. The masks and active_generation in PttBinding are shared between these threads, and
 * each release made here is sent only after the press has been claimed.
 */
#include "keyboard/dispatcher.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "common/log.h"
#include "keyboard/hook_procs.h"
#include "shell/app.h"

namespace vokra::keyboard {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr std::int64_t kSilenceMs = 1500;
// Polls in a row that must agree. With a 100 ms poll and 1500 ms of silence, a lost key-up is
// acted on about 1.7 s after the last recorded press time at the earliest: polls at 1500, 1600 and
// 1700 ms.
constexpr int kChecks = 3;
constexpr std::int64_t kWarnAfterS = 240;
constexpr std::int64_t kHardLimitS = 300;

// An event that cannot be delivered is dropped without a retry or a line.
void emit(const PttBinding& b, std::string_view event, const Json& payload) {
  if (!b.app) return;
  try {
    b.app->emit_all(event, payload);
  } catch (...) {
  }
}

std::mutex g_unheard_mu;
std::function<void(shell::App&)> g_unheard;

// A press that only the main page could act on, made while it is away.
void tell_if_unheard(const PttBinding& b) {
  if (!b.app) return;
  std::function<void(shell::App&)> handler;
  {
    // Copied under the lock but called after its release, so a handler may itself call
    // set_unheard_press_handler without deadlocking.
    std::lock_guard lock(g_unheard_mu);
    handler = g_unheard;
  }
  if (!handler) return;
  auto main = b.app->windows().get("main");
  if (!main || main->page_loaded) return;
  handler(*b.app);
}

template <class... A>
void tagged(fmt::format_string<A...> f, A&&... a) {
  log::write_log_line(fmt::format("{} {}", kOriginTag, fmt::format(f, std::forward<A>(a)...)));
}

// Reverses the codes of kModes in arming.cpp; a code added there but not here would reach the
// client as "off".
const char* escape_mode_name(std::uint32_t mode) {
  switch (mode) {
    case 1: return "cancel_processing";
    case 2: return "dismiss_fallback";
    case 3: return "cancel_recording";
    case 4: return "abandon_late_result";
    default: return "off";
  }
}

const char* captured_setting(std::uint32_t vk) {
  switch (vk) {
    case 4: return "MButton";
    case 5: return "XButton1";
    case 6: return "XButton2";
    case 166: return "BrowserBack";
    case 167: return "BrowserForward";
    default: return "";
  }
}

// Both times are wall-clock, so the clock may step back: with now at 5000 and a press at 7000 the
// silence is 0, not -2000, which puts a release off instead of forcing it. A difference too large
// for the type saturates in the same direction.
std::int64_t silence_ms(const PttBinding& b, std::size_t i, std::int64_t now) {
  std::int64_t t = b.press_times_ms[i].load();
  std::int64_t s = 0;
  if (__builtin_sub_overflow(now, t, &s)) return now > t ? std::numeric_limits<std::int64_t>::max() : 0;
  return s < 0 ? 0 : s;
}

void start_release_watchdog(const HookSender& sender, const std::shared_ptr<PttBinding>& b, std::uint64_t g,
                            std::uint32_t vk) {
  try {
    // The lambda holds its own shared_ptr, which keeps the binding alive for the detached thread
    // that nobody joins.
    b->start_thread("ptt-release-watchdog", [sender, b, g, vk] { run_release_watchdog(sender, b, g, vk); }).detach();
  } catch (const std::exception& e) {
    // No press may stay active without its watchdog.
    tagged("[ptt] failed to start release watchdog gen={} error={}", g, e.what());
    // This already runs on the dispatcher thread and ptt-down has gone out, so ptt-up is emitted
    // directly instead of being queued. If the claim fails, no ptt-up comes from here.
    b->pressed_mask.exchange(0);
    b->swallowed_mask.exchange(0);
    if (claim_exact(*b, g)) {
      emit_ptt_up(*b, vk, g, "watchdog_start_failed");
      finish_release(*b, g);
    }
  }
}

}  // namespace

void set_unheard_press_handler(std::function<void(shell::App&)> handler) {
  std::lock_guard lock(g_unheard_mu);
  g_unheard = std::move(handler);
}

Json ptt_key_event(const PttBinding& b, std::string_view reason, std::uint32_t keycode) {
  auto flags = modifier_flags_for_setting(b.ptt_setting);
  Json j = Json::object();
  j["source"] = kNativeHookSource;
  j["reason"] = reason;
  j["keycode"] = keycode;
  j["pttSetting"] = b.ptt_setting;
  j["timestamp"] = b.desktop->clock().unix_ms();
  j["altKey"] = flags.alt;
  j["ctrlKey"] = flags.ctrl;
  j["shiftKey"] = flags.shift;
  j["metaKey"] = flags.meta;
  return j;
}

void emit_ptt_up(const PttBinding& b, std::uint32_t vk, std::uint64_t g, const char* reason) {
  tagged("[ptt] release vk={} setting={} gen={} reason={}", vk, b.ptt_setting, g, reason);
  emit(b, "ptt-up", ptt_key_event(b, reason, vk));
}

void run_dispatcher(HookReceiver receiver, HookSender sender, std::shared_ptr<PttBinding> binding) {
  auto& st = keyboard_status();
  auto& b = *binding;
  st.dispatcher_alive.store(true);
  log::write_log_line("[ptt-dispatcher] thread started");
  while (auto e = receiver.recv()) {
    // Tested ahead of the switch because a break inside the switch would leave only the switch,
    // not the loop.
    if (e->kind == HookEvent::Shutdown) break;
    switch (e->kind) {
      case HookEvent::PttDown:
        tagged("[ptt] keydown vk={} setting={} gen={}", e->vk, b.ptt_setting, e->generation);
        // Emitted before the watchdog starts, so a ptt-up caused by the watchdog, or by its
        // failure to start, follows the ptt-down.
        emit(b, "ptt-down", ptt_key_event(b, "keydown", e->vk));
        start_release_watchdog(sender, binding, e->generation, e->vk);
        tell_if_unheard(b);
        break;
      case HookEvent::PttRelease:
        // Releases queued by the watchdogs arrive here too, and their reason, such as
        // missing_keyup_release, is passed on to the client.
        emit_ptt_up(b, e->vk, e->generation, e->reason);
        break;
      case HookEvent::ToggleHandsFree:
        tagged("[hf] toggle vk={} setting={}", e->vk, b.hands_free_setting);
        emit(b, "toggle-hands-free", Json{{"source", kNativeHookSource}, {"vk", e->vk}});
        tell_if_unheard(b);
        break;
      case HookEvent::ToggleAiCleanup:
        tagged("[ai-toggle] vk={} setting={}", e->vk, b.ai_toggle_setting);
        emit(b, "toggle-ai-cleanup", Json{{"source", kNativeHookSource}, {"vk", e->vk}});
        break;
      case HookEvent::EscapeAction:
        // For Escape and card events generation carries the client's token, and for Escape vk
        // carries the mode code rather than a key.
        tagged("[escape] action mode={} token={}", escape_mode_name(e->vk), e->generation);
        emit(b, "escape-action", Json{{"mode", escape_mode_name(e->vk)}, {"token", e->generation}});
        break;
      case HookEvent::CardHotkey:
        tagged("[card-hotkey] action={} token={}", "copy", e->generation);
        emit(b, "card-hotkey", Json{{"action", "copy"}, {"token", e->generation}});
        break;
      case HookEvent::HookDiag:
        tagged("[hook-diag] vk={} msg={} flags=0x{:X} scanCode=0x{:X}", e->vk, e->reason, e->flags, e->scan_code);
        break;
      case HookEvent::MouseButtonCaptured:
        tagged("[shortcut-capture] mouse side button vk={} setting={}", e->vk, captured_setting(e->vk));
        emit(b, "mouse-shortcut-captured", Json{{"setting", captured_setting(e->vk)}, {"vk", e->vk}});
        break;
      case HookEvent::Shutdown:
        break;
    }
  }
  log::info("vokra::keyboard", "[ptt] dispatcher thread exited");
  log::write_log_line("[ptt-dispatcher] thread exited (shutdown or all senders dropped)");
  st.dispatcher_alive.store(false);
}

// Serves the single press g and can end it in two ways: a keyboard member that stays silent and
// physically up for kChecks polls, or the hard limit, which also covers mouse members. The limit
// is measured on the monotonic clock, so a changed wall clock neither stretches nor shortens it.
void run_release_watchdog(HookSender sender, std::shared_ptr<PttBinding> binding, std::uint64_t g, std::uint32_t vk) {
  auto& b = *binding;
  auto& clock = b.clock();
  auto& in = b.input();
  const auto started = clock.monotonic();
  std::vector<std::uint8_t> counters(b.members(), 0);
  bool warned = false;
  const auto mine = static_cast<std::int64_t>(g);
  for (;;) {
    clock.sleep_for(kPoll);
    // Any other value means press g is over, and the masks may already belong to a newer press, so
    // the thread leaves without touching them.
    if (b.active_generation.load() != mine) return;
    const std::int64_t now = clock.unix_ms();
    int picked = -1;
    std::int64_t picked_silence = 0;
    for (std::size_t i = 0; i < b.members(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const std::uint32_t code = b.ptt_vks[i];
      if (!(b.pressed_mask.load() & bit) || is_mouse_member(code)) {
        counters[i] = 0;
        continue;
      }
      const std::int64_t silence = silence_ms(b, i, now);
      // Both signs are required, and one poll that disagrees starts the count over: two matching
      // polls, a key read as down, then another match gives 1, not 3.
      if (silence >= kSilenceMs && !physically_down(in, code)) {
        if (counters[i] < 255) ++counters[i];
        if (counters[i] >= kChecks && picked < 0) {
          picked = static_cast<int>(i);
          picked_silence = silence;
        }
      } else {
        counters[i] = 0;
      }
    }
    if (picked < 0) {
      const auto elapsed_s = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - started).count();
      // Sent once per press, 60 s before the hard limit ends it.
      if (elapsed_s >= kWarnAfterS && !warned) {
        tagged("[ptt] 4min timeout warning gen={}", g);
        emit(b, "ptt-timeout-warning", ptt_key_event(b, "timeout_warning", vk));
        warned = true;
      }
      if (elapsed_s >= kHardLimitS) {
        // Keys still held wait for their key-up before they can start a press
        // again, their repeats and key-up going where their first key-down went.
        const std::uint64_t held = b.pressed_mask.exchange(0);
        // With held 0b11 and only member 0 still physically down, still_down becomes 0b01:
        // swallowed_mask keeps at most bit 0, and await_keyup_mask gains bit 0 if the claim
        // succeeds.
        std::uint64_t still_down = 0;
        for (std::size_t i = 0; i < b.members(); ++i) {
          const std::uint64_t bit = std::uint64_t{1} << i;
          if ((held & bit) && !is_mouse_member(b.ptt_vks[i]) && physically_down(in, b.ptt_vks[i])) still_down |= bit;
        }
        b.swallowed_mask.fetch_and(still_down);
        if (claim_exact(b, g)) {
          b.await_keyup_mask.fetch_or(still_down);
          bool sent = send_counted(sender, HookEvent{HookEvent::PttRelease, vk, g, "hard_timeout_release"});
          finish_release(b, g);
          if (sent) {
            tagged("[ptt] hard_timeout_release gen={}", g);
            return;
          }
        }
      }
      continue;
    }
    // The press ends as a whole, so other keyboard members found up are cleared along with the
    // picked one; their stale bits would otherwise stay in pressed_mask. Members still held keep
    // theirs.
    std::uint64_t cleared = 0;
    for (std::size_t i = 0; i < b.members(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const std::uint32_t code = b.ptt_vks[i];
      if (is_mouse_member(code) || !(b.pressed_mask.load() & bit) || physically_down(in, code)) continue;
      b.pressed_mask.fetch_and(~bit);
      b.swallowed_mask.fetch_and(~bit);
      cleared |= bit;
    }
    // The masks stay corrected even when the claim fails; only the release event is left out then.
    if (!claim_exact(b, g)) return;
    const std::uint32_t code = b.ptt_vks[static_cast<std::size_t>(picked)];
    bool sent = send_counted(sender, HookEvent{HookEvent::PttRelease, code, g, "missing_keyup_release"});
    finish_release(b, g);
    if (sent)
      tagged("[ptt] recovered missing keyup vk={} setting={} gen={} member={} repeat_silence_ms={} cleared_mask=0x{:X}",
             code, b.ptt_setting, g, picked, picked_silence, cleared);
    return;
  }
}

// Runs as long as the binding does, not for one press, so it also clears a stuck member while no
// press is active. It judges each member by itself and has no time limit.
void run_member_watchdog(HookSender sender, std::shared_ptr<PttBinding> binding) {
  auto& b = *binding;
  auto& clock = b.clock();
  auto& in = b.input();
  std::vector<std::uint8_t> counters(b.members(), 0);
  while (b.running.load()) {
    clock.sleep_for(kPoll);
    if (!b.running.load()) break;
    const std::int64_t now = clock.unix_ms();
    for (std::size_t i = 0; i < b.members(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const std::uint32_t code = b.ptt_vks[i];
      if (!(b.pressed_mask.load() & bit) || is_mouse_member(code)) {
        counters[i] = 0;
        continue;
      }
      const std::int64_t silence = silence_ms(b, i, now);
      const bool down = physically_down(in, code);
      // Noted at the first up reading, without waiting for the silence or the count.
      if (!down) b.seen_up_mask.fetch_or(bit);
      if (down || silence < kSilenceMs) {
        counters[i] = 0;
        continue;
      }
      if (counters[i] < 255) ++counters[i];
      if (counters[i] < kChecks) continue;
      counters[i] = 0;
      if (!(b.pressed_mask.fetch_and(~bit) & bit)) continue;  // someone else cleared it first
      b.swallowed_mask.fetch_and(~bit);
      // Read ahead of claim_any and used only in the log line, to show the state before the claim.
      const std::int64_t active_before = b.active_generation.load();
      bool queued = false;
      // A generation of 0 means there was no press to claim; the stuck bit is still cleared and
      // logged, with queued_release=false.
      if (std::uint64_t g = claim_any(b); g != 0) {
        queued = send_counted(sender, HookEvent{HookEvent::PttRelease, code, g, "member_watchdog_release"});
        finish_release(b, g);
      }
      tagged("[ptt] member watchdog cleared vk={} setting={} member={} repeat_silence_ms={} active_before={} "
             "queued_release={}",
             code, b.ptt_setting, i, silence, static_cast<std::uint64_t>(active_before), queued);
    }
  }
}

}  // namespace vokra::keyboard
