/*
 * Decides for each low-level keyboard and mouse event whether it is swallowed or passed on, and
 * sends the matching messages to the dispatcher. Push-to-talk keeps one bit per member in
 * pressed_mask: the key-down that completes full_mask draws a generation and sends PttDown, and
 * the first member to go up claims that generation and sends PttRelease. Latches and
 * swallowed_mask carry the decision made at a key-down over to its repeats and its key-up.
 * Binding, sender and desktop come from the thread's own slots, while capture state, the Escape
 * and card latches and timing figures are shared through keyboard_status().
 */
#include "keyboard/hook_procs.h"

#include <algorithm>

namespace vokra::keyboard {

using namespace vokra::win;

namespace {

// One copy per thread: where it was never filled the desktop stays null, and both procedures
// return 0 at once.
thread_local HookThreadSlots t_slots;

// A non-zero result from a low-level hook keeps the event from the rest of the hook chain and from
// the target window.
constexpr LRESULT kSwallow = 1;

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t vk) {
  return std::find(v.begin(), v.end(), vk) != v.end();
}

// Sends from the hook thread; with no sender in the slot nothing is sent or counted.
bool hook_send(const HookThreadSlots& s, const HookEvent& e) { return s.sender && send_counted(s.sender, e); }

// Ends the active press, whichever member went up. When claim_any yields 0 there is nothing to
// release, so the second key-up of a chord sends no second PttRelease. finish_release runs whether
// or not the message could be sent.
void release_press(PttBinding& b, const HookThreadSlots& s, std::uint32_t vk, const char* reason) {
  std::uint64_t g = claim_any(b);
  if (g == 0) return;
  hook_send(s, HookEvent{HookEvent::PttRelease, vk, g, reason});
  finish_release(b, g);
}

// Begins a press when none is active; a PttDown that cannot be sent undoes
// the member's bits and the generation, so the next complete press starts afresh.
void begin_press(PttBinding& b, const HookThreadSlots& s, std::uint32_t vk, std::uint64_t bit, bool keyboard) {
  if (b.active_generation.load() != 0) return;
  std::uint64_t g = draw_generation(b);
  std::int64_t expected = 0;
  // The load above is only a quick exit; this exchange decides. If another generation got in
  // between, the drawn number is dropped and nothing is sent.
  if (!b.active_generation.compare_exchange_strong(expected, static_cast<std::int64_t>(g))) return;
  if (hook_send(s, HookEvent{HookEvent::PttDown, vk, g})) return;
  b.pressed_mask.fetch_and(~bit);
  // Mouse members set no bit here, since mouse_hook_proc swallows them without asking this mask.
  if (keyboard) b.swallowed_mask.fetch_and(~bit);
  std::int64_t mine = static_cast<std::int64_t>(g);
  // Clears the field only while it still holds our generation; a value set by someone else in the
  // meantime stays.
  b.active_generation.compare_exchange_strong(mine, 0);
}

// Tells whether the key comes with a modifier held. Modifier keys (160 to 165, 91, 92) and mouse
// buttons answer false, so a binding of Right Ctrl alone, code 163, is not mistaken for a key
// pressed under Ctrl.
bool modifier_held(platform::Input& in, std::uint32_t vk, std::uint32_t flags) {
  if ((vk >= 160 && vk <= 165) || vk == 91 || vk == 92 || is_mouse_member(vk)) return false;
  if (flags & LLKHF_ALTDOWN) return true;
  static constexpr int kModifiers[] = {VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU, VK_LWIN, VK_RWIN};
  for (int k : kModifiers)
    if (in.GetAsyncKeyState(k) & 0x8000) return true;
  return false;
}

// Hands-free and AI-toggle keys: one toggle per press, repeats swallowed.
void toggle_key(const HookThreadSlots& s, std::atomic<bool>& latch, std::atomic<bool>& passed, HookEvent::Kind kind,
                std::uint32_t vk, bool is_down, bool mod_held, bool& swallow) {
  if (is_down) {
    // Kept for the key-up, which must know whether the application got this key-down. With a
    // modifier held the key belongs to the application: no toggle is sent and the latch stays as
    // it was.
    passed.store(mod_held);
    if (mod_held) return;
    swallow = true;
    // The exchange returns the old latch: false on the first key-down, which sends the toggle, and
    // true on auto-repeats, which are only swallowed.
    if (!latch.exchange(true)) hook_send(s, HookEvent{kind, vk});
  } else {
    // Both flags are cleared before the test below, so neither survives into the next press.
    const bool was = latch.exchange(false);
    const bool down_passed = passed.exchange(false);
    // A lone Alt's key-up is kept back so it opens no menu, unless the
    // application saw its key-down.
    if (was || ((vk == VK_LMENU || vk == VK_RMENU) && !down_passed)) swallow = true;
  }
}

// Any key-up of a latched key ends its latch, injected or not: a latch left
// set by a lost or synthetic key-up would eat the user's next real press.
LRESULT injected_key_up(const HookThreadSlots& s, platform::Input& in, const KBDLLHOOKSTRUCT& kb, int nCode,
                        WPARAM w, LPARAM l) {
  auto& st = keyboard_status();
  const std::uint32_t vk = kb.vkCode;
  bool latched = false;
  if (vk == VK_ESCAPE) latched = st.escape_latch.exchange(false);
  if (vk == 'C') latched = st.card_latch.exchange(false);
  auto* b = s.binding.get();
  // Without a binding only the Escape and card latches can claim this key-up.
  if (!b) return latched ? kSwallow : in.CallNextHookEx(0, nCode, w, l);
  bool remembered = false;
  if (contains(b->hands_free_vks, vk)) remembered = b->hands_free_latch.exchange(false);
  else if (contains(b->ai_toggle_vks, vk)) remembered = b->ai_toggle_latch.exchange(false);
  if (int u = b->member_index(vk); u >= 0) {
    std::uint64_t bit = std::uint64_t{1} << u;
    remembered = (b->swallowed_mask.fetch_and(~bit) & bit) != 0;
    // A synthetic key-up never ends a press the user still holds.
    if (!physically_down(in, vk)) {
      b->await_keyup_mask.fetch_and(~bit);
      // fetch_and returns the mask from before the clearing, so a release is tried only if this
      // member still counted as pressed.
      if (b->pressed_mask.fetch_and(~bit) & bit) release_press(*b, s, vk, "synthetic_keyup");
    }
  }
  return remembered || latched ? kSwallow : in.CallNextHookEx(0, nCode, w, l);
}

// Other members found physically up lost their key-up: they count as up again.
void drop_stale_members(PttBinding& b, platform::Input& in, int u) {
  for (std::size_t i = 0; i < b.members(); ++i) {
    std::uint64_t other = std::uint64_t{1} << i;
    // The event's own member is skipped because Windows calls the hook before it updates the
    // asynchronous key state. Example with ControlLeft+KeyQ: if Ctrl's key-up was lost,
    // pressed_mask is 01; at Q's key-down Ctrl is found up, the mask falls to 00, and Q makes it
    // 10 instead of a false 11.
    if (static_cast<int>(i) == u || !(b.pressed_mask.load() & other)) continue;
    if (!physically_down(in, b.ptt_vks[i])) {
      b.pressed_mask.fetch_and(~other);
      b.swallowed_mask.fetch_and(~other);
    }
  }
}

// Decides one keyboard event in a fixed order: our own input, shortcut capture, injected keys,
// Escape and the card key, then push-to-talk members and toggles. A return in an earlier stage
// keeps the later ones from seeing the event.
LRESULT keyboard_event(const HookThreadSlots& s, platform::Desktop& d, int nCode, WPARAM w, LPARAM l) {
  auto& in = d.input();
  // Windows requires a negative code to be handed on without looking at the event.
  if (nCode < 0) return in.CallNextHookEx(0, nCode, w, l);
  const auto& kb = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
  const bool is_down = w == WM_KEYDOWN || w == WM_SYSKEYDOWN;
  const bool is_up = w == WM_KEYUP || w == WM_SYSKEYUP;
  // An event with scan code 0 counts as injected even when neither flag is set.
  const bool injected = (kb.flags & (LLKHF_INJECTED | LLKHF_LOWER_IL_INJECTED)) || kb.scanCode == 0;
  const std::uint32_t vk = kb.vkCode;
  auto& st = keyboard_status();

  // Our own keystrokes (stop's key-ups, the text injector) pass untouched.
  if (injected && kb.dwExtraInfo == platform::kOwnInputTag) return in.CallNextHookEx(0, nCode, w, l);

  if (st.capture_active.load()) {
    if (auto* b = s.binding.get()) {
      // Capture takes the keyboard away from push-to-talk: members pressed before it no longer
      // count, and an active press is ended under the first member's code.
      b->pressed_mask.exchange(0);
      b->swallowed_mask.exchange(0);
      if (b->members() > 0) release_press(*b, s, b->ptt_vks[0], "shortcut_capture");
      b->hands_free_latch.store(false);
    }
    // These two keys are reported in the same way as a captured mouse button, and the key-down
    // ends the capture. Other keys pass during capture.
    if (vk == VK_BROWSER_BACK || vk == VK_BROWSER_FORWARD) {
      if (is_down) {
        st.capture_active.store(false);
        hook_send(s, HookEvent{HookEvent::MouseButtonCaptured, vk});
      }
      return kSwallow;
    }
    return in.CallNextHookEx(0, nCode, w, l);
  }

  if (injected) {
    // F13 to F24 (124 to 135) and Browser Back/Forward follow the normal path even when injected.
    // Other injected keys can end a latch or a press with their key-up but never begin one.
    const bool treated_as_real = (vk >= 124 && vk <= 135) || vk == VK_BROWSER_BACK || vk == VK_BROWSER_FORWARD;
    if (!treated_as_real) {
      if (is_up) return injected_key_up(s, in, kb, nCode, w, l);
      return in.CallNextHookEx(0, nCode, w, l);
    }
  } else if (vk == VK_ESCAPE) {
    if (is_down) {
      // Repeats are swallowed on the latch alone, so the application does not start receiving
      // Escape halfway through a hold if the mode ends meanwhile.
      if (st.escape_latch.load()) return kSwallow;
      if (auto arm = check_escape_mode(d.clock())) {
        if (!st.escape_latch.exchange(true)) hook_send(s, HookEvent{HookEvent::EscapeAction, arm->mode, arm->token});
        return kSwallow;
      }
    } else if (is_up && st.escape_latch.exchange(false)) {
      return kSwallow;
    }
  } else if (vk == 'C') {
    if (is_down) {
      if (st.card_latch.load()) return kSwallow;
      if (auto token = check_card_hotkey(d.clock()); token && is_ctrl_only(in, kb.flags)) {
        HWND target = st.card_target_hwnd.load();
        // A zero target accepts whichever window is in front. Otherwise the target must be the
        // foreground window; elsewhere Ctrl+C goes on to the binding checks and is not taken for
        // the card.
        if (target == 0 || target == d.windows().GetForegroundWindow()) {
          st.card_latch.store(true);
          hook_send(s, HookEvent{HookEvent::CardHotkey, 1, *token});
          return kSwallow;
        }
      }
    } else if (is_up && st.card_latch.exchange(false)) {
      return kSwallow;
    }
  }

  auto* b = s.binding.get();
  if (!b) return in.CallNextHookEx(0, nCode, w, l);
  const int u = b->member_index(vk);
  const bool member = u >= 0;
  const std::uint64_t bit = member ? std::uint64_t{1} << u : 0;
  const std::size_t n = b->members();
  // A key has one role at most: member before hands-free, hands-free before AI toggle.
  const bool hf = !member && contains(b->hands_free_vks, vk);
  const bool ai = !member && !hf && contains(b->ai_toggle_vks, vk);
  const bool mod_held = modifier_held(in, vk, kb.flags);
  bool swallow = false;

  if (is_down) {
    if ((member && !(b->pressed_mask.load() & bit)) || (hf && !b->hands_free_latch.load()))
      hook_send(s, HookEvent{HookEvent::HookDiag, vk, 0, mod_held ? "hotkey-down-with-modifier" : "hotkey-down",
                             kb.flags, kb.scanCode});
    if (member) {
      drop_stale_members(*b, in, u);
      // Its key-up was missed: this is a new key-down, not an auto-repeat.
      if (b->seen_up_mask.fetch_and(~bit) & bit) {
        b->pressed_mask.fetch_and(~bit);
        b->swallowed_mask.fetch_and(~bit);
      }
      // A member waiting for its key-up cannot begin a press; its repeats are only swallowed or
      // passed until a key-up clears the mark.
      const bool awaiting_keyup = (b->await_keyup_mask.load() & bit) != 0;
      bool is_press = !awaiting_keyup;
      if (awaiting_keyup) {
        // Repeats of a key held past the limit go where its first key-down went.
        swallow = n == 1 ? !mod_held : (b->swallowed_mask.load() & bit) != 0;
      } else if (n == 1) {
        // F5 alone is push-to-talk; Ctrl+F5 belongs to the application.
        if (mod_held) is_press = false;
        else swallow = true;
      } else if (b->modifier_mask != b->full_mask && !(b->modifier_mask & bit)) {
        // Main key of a combination; the modifier members themselves always pass. With
        // ControlLeft+ShiftLeft+KeyQ the modifier mask is 011: Q is swallowed and its bit 100
        // recorded if both are down, but with only Ctrl down (001) it reaches the application.
        if (!(b->pressed_mask.load() & bit)) {
          swallow = (b->pressed_mask.load() & b->modifier_mask) == b->modifier_mask;
          if (swallow) b->swallowed_mask.fetch_or(bit);
        } else {
          // Repeats follow the first key-down, even if a modifier has gone up since.
          swallow = (b->swallowed_mask.load() & bit) != 0;
        }
      }
      if (is_press) {
        // Stored before the bit is set, so whoever sees the bit also finds a time for it. Repeats
        // refresh it.
        b->press_times_ms[static_cast<std::size_t>(u)].store(d.clock().unix_ms());
        std::uint64_t prev = b->pressed_mask.fetch_or(bit);
        // Only the key-down that completes the chord begins a press: prev 011 with bit 100 gives
        // 111. On a repeat the bit is already in prev, so nothing begins.
        if (!(prev & bit) && (prev | bit) == b->full_mask) begin_press(*b, s, vk, bit, true);
      }
    }
  } else if (is_up && member) {
    b->seen_up_mask.fetch_and(~bit);
    b->await_keyup_mask.fetch_and(~bit);
    drop_stale_members(*b, in, u);
    if (n == 1) {
      // A lone key's key-up passes although its key-down was swallowed; Alt's is held back because
      // it could open the window's menu.
      swallow = vk == VK_LMENU || vk == VK_RMENU;
    } else if (b->modifier_mask != b->full_mask && !(b->modifier_mask & bit)) {
      // The key-up goes where the key-down went, and the recorded bit is used up.
      swallow = (b->swallowed_mask.fetch_and(~bit) & bit) != 0;
    }
    if (b->pressed_mask.fetch_and(~bit) & bit) release_press(*b, s, vk, "member_keyup");
  }

  // AltGr arrives as Left Ctrl and then Right Alt: the start of a chord that
  // types a character, never Right Alt pressed alone.
  const bool altgr = vk == VK_RMENU && (in.GetAsyncKeyState(VK_LCONTROL) & 0x8000) != 0;
  // The AltGr test is added here because modifier_held answers false for Right Alt, as for the
  // other modifier keys.
  if (hf)
    toggle_key(s, b->hands_free_latch, b->hands_free_passed, HookEvent::ToggleHandsFree, vk, is_down, mod_held || altgr,
               swallow);
  if (ai)
    toggle_key(s, b->ai_toggle_latch, b->ai_toggle_passed, HookEvent::ToggleAiCleanup, vk, is_down, mod_held || altgr,
               swallow);
  return swallow ? kSwallow : in.CallNextHookEx(0, nCode, w, l);
}

}  // namespace

HookThreadSlots& hook_thread_slots() { return t_slots; }

bool physically_down(platform::Input& in, std::uint32_t vk) {
  if (in.GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) return true;
  if (vk == VK_BROWSER_BACK) return (in.GetAsyncKeyState(VK_XBUTTON1) & 0x8000) != 0;
  if (vk == VK_BROWSER_FORWARD) return (in.GetAsyncKeyState(VK_XBUTTON2) & 0x8000) != 0;
  return false;
}

LRESULT keyboard_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
  const auto& s = t_slots;
  if (!s.desktop) return 0;  // not on a hook thread: nothing to decide
  auto& clock = s.desktop->clock();
  auto& st = keyboard_status();
  const auto started = clock.monotonic();
  // Stored for each callback, also for keys that are not ours: the input watchdog reads an old
  // value as a sign that Windows no longer calls the hook.
  st.last_callback_ms.store(clock.unix_ms());
  LRESULT r = keyboard_event(s, *s.desktop, nCode, wParam, lParam);
  const auto elapsed = clock.monotonic() - started;
  const auto us = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  std::uint64_t prev = st.max_callback_duration_us.load();
  // Raises the maximum without a lock. A failed exchange reloads prev, and the loop ends once the
  // stored value is at least as large as ours.
  while (us > prev && !st.max_callback_duration_us.compare_exchange_weak(prev, us)) {
  }
  return r;
}

LRESULT mouse_hook_proc(int nCode, WPARAM wParam, LPARAM lParam) {
  const auto& s = t_slots;
  if (!s.desktop) return 0;
  auto& in = s.desktop->input();
  if (nCode < 0) return in.CallNextHookEx(0, nCode, wParam, lParam);
  const auto& ms = *reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
  const bool middle = wParam == WM_MBUTTONDOWN || wParam == WM_MBUTTONUP;
  const bool side = wParam == WM_XBUTTONDOWN || wParam == WM_XBUTTONUP;
  if ((!middle && !side) || (ms.flags & LLMHF_INJECTED)) return in.CallNextHookEx(0, nCode, wParam, lParam);
  std::uint32_t code = VK_MBUTTON;
  if (side) {
    // The high word of mouseData names the side button.
    auto which = (ms.mouseData >> 16) & 0xFFFF;
    if (which == XBUTTON1) code = VK_XBUTTON1;
    else if (which == XBUTTON2) code = VK_XBUTTON2;
    else return in.CallNextHookEx(0, nCode, wParam, lParam);
  }
  const bool is_down = wParam == WM_MBUTTONDOWN || wParam == WM_XBUTTONDOWN;
  auto& st = keyboard_status();

  if (st.capture_active.load()) {
    if (is_down) {
      st.capture_active.store(false);
      st.captured_mouse_button.store(code);
      hook_send(s, HookEvent{HookEvent::MouseButtonCaptured, code});
    }
    return kSwallow;
  }
  // Capture ended at the key-down, so the captured button's release arrives here. It is swallowed
  // too, since the application never saw the button go down.
  if (!is_down && st.captured_mouse_button.load() == code) {
    st.captured_mouse_button.store(0);
    return kSwallow;
  }

  auto* b = s.binding.get();
  if (!b) return in.CallNextHookEx(0, nCode, wParam, lParam);
  const int u = b->member_index(code);
  bool swallow = false;
  if (u >= 0) {
    const std::uint64_t bit = std::uint64_t{1} << u;
    if (is_down) {
      b->press_times_ms[static_cast<std::size_t>(u)].store(s.desktop->clock().unix_ms());
      std::uint64_t prev = b->pressed_mask.fetch_or(bit);
      if (!(prev & bit) && (prev | bit) == b->full_mask) begin_press(*b, s, code, bit, false);
    } else if (b->pressed_mask.fetch_and(~bit) & bit) {
      release_press(*b, s, code, "keyup");
    }
    // A member button is swallowed on both down and up, with no check for held modifiers.
    swallow = true;
  } else if (contains(b->hands_free_vks, code)) {
    toggle_key(s, b->hands_free_latch, b->hands_free_passed, HookEvent::ToggleHandsFree, code, is_down, false, swallow);
  } else if (contains(b->ai_toggle_vks, code)) {
    toggle_key(s, b->ai_toggle_latch, b->ai_toggle_passed, HookEvent::ToggleAiCleanup, code, is_down, false, swallow);
  }
  return swallow ? kSwallow : in.CallNextHookEx(0, nCode, wParam, lParam);
}

}  // namespace vokra::keyboard
