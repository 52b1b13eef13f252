// Input and hooks: key and button state, the low-level hook chain run on
// each installer's thread from inside its GetMessageW, thread message
// queues, synthetic input and system hotkeys.
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/sim/sim_state.h"
#include "platform/sim/virtual_clock.h"

namespace vokra::platform::sim {

namespace {
// Carries key and button events from their source through the hooks to a hotkey or the foreground
// application. Physical and synthetic events meet in deliver_key and deliver_mouse, which change
// the shared state under the mutex, run the hooks with it released and take it again to deliver. A
// hook called from another thread is queued to its installer, whose GetMessageW runs it and
// signals the result back, so a thread with hooks has to keep fetching messages. One condition
// variable serves both the message loops and the senders waiting for a hook.
std::atomic<std::uint64_t> g_next_hook{1};

}  // namespace

void SimDesktop::Impl::thread_ended(DWORD tid) {
  std::lock_guard lock(mu);
  // Whoever waits for a hook call still queued is let go.
  for (auto& item : queues.close(tid))
    if (auto* call = std::get_if<Call>(&item))
      if (auto* hook = std::get_if<std::shared_ptr<HookCall>>(call)) (*hook)->done = true;
  // With its hooks gone from both lists, no later event is queued for the ended thread.
  std::erase_if(hooks, [&](const Hook& h) { return h.tid == tid; });
  std::erase_if(win_event_hooks, [&](const WinEventHook& h) { return h.tid == tid; });
  // Wakes the senders in call_hook, whose wait condition now finds done set.
  cv.notify_all();
}

// Like Windows, a thread that ends takes its queue and its hooks with it.
void SimDesktop::Impl::open_queue_of_this_thread() {
  const DWORD tid = this_thread_id();
  // The exit callback is registered only when open answers true, so repeated calls from
  // GetMessageW do not pile up callbacks. The caller holds mu.
  if (!queues.open(tid)) return;
  // A weak pointer keeps the callback from prolonging the desktop's life; if the desktop goes
  // first, the thread's exit does nothing here.
  at_thread_exit([desktop = weak_from_this(), tid] {
    if (auto d = desktop.lock()) d->thread_ended(tid);
  });
}

// The caller holds mu. Setting the window that is already in front raises no event, and neither
// does clearing the foreground with 0.
void SimDesktop::Impl::set_foreground_locked(HWND hwnd) {
  if (foreground == hwnd) return;
  foreground = hwnd;
  if (hwnd == 0) return;
  const App* app = app_of(hwnd);
  for (const auto& h : win_event_hooks) {
    if (EVENT_SYSTEM_FOREGROUND < h.min || EVENT_SYSTEM_FOREGROUND > h.max) continue;
    // Queued, not called: the procedure runs later on the thread that registered it, and nobody
    // waits for it, unlike a low-level hook.
    queues.push(h.tid, std::make_shared<WinEventCall>(WinEventCall{h.proc, h.id, EVENT_SYSTEM_FOREGROUND, hwnd,
                                                                   app ? app->tid : 0, clock->tick_count()}));
  }
  cv.notify_all();
}

// Call it without holding mu: the queued path locks it here, and on the direct path the procedure
// may call back into the desktop. A non-zero result means the hook swallowed the event.
LRESULT SimDesktop::Impl::call_hook(const Hook& h, const std::shared_ptr<HookCall>& call) {
  // Queuing to the own thread would block it on a call that only its own message loop could run,
  // so the wait would end in the time-out.
  if (h.tid == this_thread_id()) {  // input sent from the hook thread itself
    return h.proc(HC_ACTION, call->wparam,
                  call->keyboard ? reinterpret_cast<LPARAM>(&call->kb) : reinterpret_cast<LPARAM>(&call->ms));
  }
  std::unique_lock lock(mu);
  if (!queues.push(h.tid, call)) return 0;
  cv.notify_all();
  // The wait releases mu, which the hook thread needs in order to store its result.
  if (!cv.wait_for(lock, hook_timeout, [&] { return call->done; })) {
    // Like Windows: a procedure slower than the time-out is skipped and its
    // hook silently removed from the chain.
    for (auto& hk : hooks)
      if (hk.id == h.id) hk.alive = false;
    // Zero lets the event go on to the next hook. The call is shared with the queue, so giving up
    // here does not free what a late procedure still uses.
    return 0;
  }
  return call->result;
}

// The caller holds mu, so the handler is not run here but handed back in call, to be run after
// unlocking. True means that the press is consumed and must not reach the foreground application.
bool SimDesktop::Impl::take_hotkey(DWORD vk, bool is_down, std::function<void()>& call) {
  if (!is_down) {
    // The release of a fired hotkey is reported; the key-up itself goes on
    // to the application, as with system hotkeys.
    auto held = hotkey_held.find(vk);
    // Only presses of the program's own hotkeys are remembered, so the release of a combination
    // held by another application ends here and goes to the foreground.
    if (held == hotkey_held.end()) return false;
    for (const auto& r : hotkey_regs)
      if (r.owner == 0 && r.id == held->second && r.handler) call = [h = r.handler] { h(false); };
    // Forgetting the press lets the next key-down fire again.
    hotkey_held.erase(held);
    return false;
  }
  const UINT mods = modifier_state();
  for (const auto& r : hotkey_regs) {
    // The modifiers must match exactly: with Ctrl+Shift held, a registration for Ctrl alone does
    // not fire.
    if (r.vk != vk || r.mods != mods) continue;
    if (r.owner != 0) {
      // The holder logs auto-repeats too, since hotkey_held is not consulted for it.
      if (App* holder = app_of(r.owner)) holder->keys.push_back({vk, true, false, 0});
    } else if (!hotkey_held.count(vk)) {  // auto-repeat fires once
      hotkey_held[vk] = r.id;
      if (r.handler) call = [h = r.handler] { h(true); };
    }
    // Reached for auto-repeats as well: they call no handler but are still kept from the
    // application.
    return true;
  }
  return false;
}

// Works in three steps: update the state and copy the hook chain under mu, run the hooks unlocked,
// then lock again to deliver. The caller must not hold mu.
bool SimDesktop::Impl::deliver_key(DWORD vk, bool is_down, DWORD flags, DWORD scan, std::uintptr_t extra,
                                   bool injected) {
  // Keeps the key code within 0 to 255; 0x141, for example, becomes 0x41.
  vk &= 0xFF;
  std::vector<Hook> chain;
  auto call = std::make_shared<HookCall>();
  {
    std::lock_guard lock(mu);
    last_input_tick = clock->tick_count();
    // The key state changes before any hook runs, whatever the hooks decide,
    // except an injected key-up: until the chain has seen it, a hook can still
    // tell that the user holds the key (a synthetic key-up must not end a
    // press the user still holds).
    if (!injected || is_down) down[vk] = is_down;
    // Read after the state change above, so pressing Alt already counts as Alt being held and is
    // sent as WM_SYSKEYDOWN.
    bool alt = down[VK_LMENU] || down[VK_RMENU];
    bool ctrl = down[VK_LCONTROL] || down[VK_RCONTROL];
    if (alt) flags |= LLKHF_ALTDOWN;
    if (!is_down) flags |= LLKHF_UP;
    // Alt with Ctrl gives the plain messages: Alt+F4 arrives as WM_SYSKEYDOWN, Ctrl+Alt+A as
    // WM_KEYDOWN.
    bool sys = alt && !ctrl;
    call->wparam = is_down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
    call->kb = KBDLLHOOKSTRUCT{vk, scan, flags, static_cast<DWORD>(last_input_tick), extra};
    call->keyboard = true;
    // Installs append to hooks, so walking backwards gives the newest first. The copy allows
    // procedures to install or remove hooks while the chain runs.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      if (it->kind == WH_KEYBOARD_LL && it->alive) chain.push_back(*it);
  }
  bool swallowed = false;
  for (auto& h : chain) {
    // Each hook gets its own record, because done and result belong to one call and a timed-out
    // hook may still write to its record later.
    auto one = std::make_shared<HookCall>(*call);
    one->proc = h.proc;
    if (call_hook(h, one) != 0) { swallowed = true; break; }
  }
  std::function<void()> hotkey_call;
  bool delivered = false;
  {
    std::lock_guard lock(mu);
    // Must come before the swallowed check: the injected key-up takes effect even when a hook
    // swallows it.
    if (injected && !is_down) down[vk] = false;
    if (swallowed) return false;
    if (!take_hotkey(vk, is_down, hotkey_call)) {
      app_receives(vk, is_down, injected, call->kb.flags);
      delivered = true;
    }
  }
  // Runs with mu released, on the sending thread, so the handler may call back into the desktop.
  if (hotkey_call) hotkey_call();
  // The paste sink also runs outside the lock, so this has to stay after the block above.
  hand_over_own_pastes();
  return delivered;
}

// Follows the same three steps as deliver_key, but with no hotkey check.
bool SimDesktop::Impl::deliver_mouse(DWORD button, bool is_down, std::uintptr_t extra, bool injected) {
  std::vector<Hook> chain;
  auto call = std::make_shared<HookCall>();
  {
    std::lock_guard lock(mu);
    last_input_tick = clock->tick_count();
    if (!injected || is_down) down[button] = is_down;  // as for keys
    // The side button's number travels in the high word of mouseData, so XBUTTON2 (2) becomes
    // 0x20000; the middle button leaves it 0.
    DWORD xb = button == VK_XBUTTON1 ? XBUTTON1 : button == VK_XBUTTON2 ? XBUTTON2 : 0;
    if (button == VK_MBUTTON) call->wparam = is_down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    else call->wparam = is_down ? WM_XBUTTONDOWN : WM_XBUTTONUP;
    call->ms = MSLLHOOKSTRUCT{{}, xb << 16, injected ? LLMHF_INJECTED : 0u, static_cast<DWORD>(last_input_tick), extra};
    call->keyboard = false;
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
      if (it->kind == WH_MOUSE_LL && it->alive) chain.push_back(*it);
  }
  bool swallowed = false;
  for (auto& h : chain) {
    auto one = std::make_shared<HookCall>(*call);
    one->proc = h.proc;
    if (call_hook(h, one) != 0) { swallowed = true; break; }
  }
  std::lock_guard lock(mu);
  if (injected && !is_down) down[button] = false;
  if (swallowed) return false;
  app_receives(button, is_down, injected, 0);
  return true;
}

// ---------------------------------------------------------------------------
namespace {

class SimInput final : public Input {
 public:
  explicit SimInput(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}

  HHOOK SetWindowsHookExW(int idHook, HOOKPROC proc) override {
    std::lock_guard lock(d_->mu);
    if (idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) return fail(ERROR_HOOK_NEEDS_HMOD);
    // An entry not yet scripted starts at 0 and fails nothing. With a count of 2, the next two
    // installs of this kind fail and the third succeeds.
    if (auto& n = d_->failing_installs[idHook]; n > 0) {
      --n;
      return fail(ERROR_ACCESS_DENIED);
    }
    // The queue has to exist before the hook is listed, or an event could find nowhere to push its
    // call. It also arranges the clean-up at thread exit.
    d_->open_queue_of_this_thread();
    // The counter starts at 1, so 0 remains the failure answer.
    HHOOK id = g_next_hook.fetch_add(1);
    d_->hooks.push_back({id, idHook, proc, this_thread_id(), true});
    return id;
  }

  bool UnhookWindowsHookEx(HHOOK hook) override {
    std::lock_guard lock(d_->mu);
    // A hook that was dropped or timed out is still listed, so removing it succeeds as it would
    // for a live one.
    auto n = std::erase_if(d_->hooks, [&](const auto& h) { return h.id == hook; });
    if (n == 0) set_last_error(1404);  // ERROR_INVALID_HOOK_HANDLE
    return n > 0;
  }

  // The chain is walked by deliver_key and deliver_mouse, not from here. A procedure that returns
  // this 0 lets the event pass to the next hook.
  LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) override { return 0; }

  int GetMessageW(MSG* msg) override {
    std::unique_lock lock(d_->mu);
    d_->open_queue_of_this_thread();
    // The callback does the work of queued hook and window event calls on this thread, and takes
    // mu itself only to publish a hook's result.
    return d_->queues.next(lock, d_->cv, this_thread_id(), msg, [this](const SimDesktop::Impl::Call& call) {
      if (auto* hook = std::get_if<std::shared_ptr<HookCall>>(&call)) {
        const auto& c = *hook;
        LRESULT r = c->proc(HC_ACTION, c->wparam,
                            c->keyboard ? reinterpret_cast<LPARAM>(&c->kb) : reinterpret_cast<LPARAM>(&c->ms));
        std::lock_guard relock(d_->mu);
        // The result is set before done and both under mu, so a woken sender never reads an
        // unfinished result.
        c->result = r;
        c->done = true;
        d_->cv.notify_all();
        return;
      }
      const WinEventCall& e = *std::get<std::shared_ptr<WinEventCall>>(call);
      e.proc(e.hook, e.event, e.hwnd, OBJID_WINDOW, CHILDID_SELF, e.event_thread, e.time);
      // Back to waiting for messages: whatever a virtual clock woke the
      // procedure for is done, and a zero sleep tells the clock so.
      d_->clock->sleep_for(std::chrono::milliseconds(0));
    });
  }

  bool TranslateMessage(const MSG&) override { return false; }
  LRESULT DispatchMessageW(const MSG&) override { return 0; }

  bool PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard lock(d_->mu);
    if (!d_->queues.post(thread_id, msg, wParam, lParam)) return false;
    // Loops and senders wait on the same condition variable for different things, so all are woken
    // and each checks its own condition.
    d_->cv.notify_all();
    return true;
  }

  DWORD GetCurrentThreadId() override { return this_thread_id(); }
  DWORD GetLastError() override { return last_error(); }

  std::int16_t GetAsyncKeyState(int vk) override {
    std::lock_guard lock(d_->mu);
    return async_key_state(d_->down, vk);
  }

  bool GetLastInputInfo(DWORD* tick) override {
    std::lock_guard lock(d_->mu);
    *tick = d_->last_input_tick;
    return true;
  }

  // Permission is checked once for the whole batch, and the lock is dropped before delivery
  // because deliver_key and deliver_mouse take it themselves.
  UINT SendInput(std::span<const INPUT> inputs) override {
    {
      std::lock_guard lock(d_->mu);
      // An elevated window in front refuses synthetic input from a process
      // that is not elevated itself, as user-interface privilege isolation does.
      auto* front = d_->app_of(d_->foreground);
      // An unreadable token (no value) compares unequal to true and so counts as not elevated.
      bool elevated_front = front && front->spec.elevated && d_->own_elevated != true;
      if (d_->input_blocked || elevated_front) {
        set_last_error(ERROR_ACCESS_DENIED);
        return 0;
      }
    }
    UINT n = 0;
    for (const auto& in : inputs) {
      if (in.type == INPUT_KEYBOARD) {
        DWORD flags = LLKHF_INJECTED | ((in.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) ? LLKHF_EXTENDED : 0u);
        d_->deliver_key(in.ki.wVk, !(in.ki.dwFlags & KEYEVENTF_KEYUP), flags, in.ki.wScan, in.ki.dwExtraInfo, true);
      } else {
        DWORD f = in.mi.dwFlags;
        // Down and up flags both select the middle button; otherwise mouseData decides, with
        // anything but XBUTTON2 taken as the first side button.
        DWORD button = (f & (MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_MIDDLEUP)) ? VK_MBUTTON
                       : in.mi.mouseData == XBUTTON2                         ? VK_XBUTTON2
                                                                              : VK_XBUTTON1;
        bool down = f & (MOUSEEVENTF_MIDDLEDOWN | MOUSEEVENTF_XDOWN);
        d_->deliver_mouse(button, down, in.mi.dwExtraInfo, true);
      }
      // Counts events sent, not received: three events of which a hook swallows one still answer
      // 3.
      ++n;
    }
    set_last_error(0);
    return n;
  }

 private:
  HHOOK fail(DWORD err) {
    set_last_error(err);
    return 0;
  }
  // Caller holds mu.

  std::shared_ptr<SimDesktop::Impl> d_;
};

class SimHotkeys final : public Hotkeys {
 public:
  explicit SimHotkeys(std::shared_ptr<SimDesktop::Impl> d) : d_(std::move(d)) {}
  DWORD RegisterHotKey(int id, UINT modifiers, UINT vk, Handler handler) override {
    std::lock_guard l(d_->mu);
    // Drops other bits such as MOD_NOREPEAT, which would keep the stored value from ever equalling
    // the modifier state: 0x4002 is stored as 0x0002, plain Ctrl.
    const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
    for (const auto& r : d_->hotkey_regs)
      if (r.owner == 0 && r.id == id) return ERROR_HOTKEY_ALREADY_REGISTERED;
    if (d_->combination_taken(mods, vk & 0xFF)) return ERROR_HOTKEY_ALREADY_REGISTERED;
    // Owner 0 marks the program's own registration; another application's carries its window
    // handle.
    d_->hotkey_regs.push_back({id, mods, vk & 0xFF, 0, std::move(handler)});
    return ERROR_SUCCESS;
  }
  DWORD UnregisterHotKey(int id) override {
    std::lock_guard l(d_->mu);
    auto n = std::erase_if(d_->hotkey_regs, [&](const auto& r) { return r.owner == 0 && r.id == id; });
    // Forgets a press still held, so its release cannot reach a handler registered later under the
    // same id.
    std::erase_if(d_->hotkey_held, [&](const auto& h) { return h.second == id; });
    return n ? ERROR_SUCCESS : ERROR_HOTKEY_NOT_REGISTERED;
  }

 private:
  std::shared_ptr<SimDesktop::Impl> d_;
};

}  // namespace

std::unique_ptr<Input> make_input(std::shared_ptr<SimDesktop::Impl> d) { return std::make_unique<SimInput>(std::move(d)); }
std::unique_ptr<Hotkeys> make_hotkeys(std::shared_ptr<SimDesktop::Impl> d) {
  return std::make_unique<SimHotkeys>(std::move(d));
}

bool SimDesktop::hold_hotkey(HWND app, UINT modifiers, UINT vk) {
  std::lock_guard lock(impl_->mu);
  const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
  if (app == 0 || !impl_->apps.count(app) || impl_->combination_taken(mods, vk & 0xFF)) return false;
  // Id 0 and the empty handler go unused: entries with an owner are matched by window, and their
  // presses go to its key log.
  impl_->hotkey_regs.push_back({0, mods, vk & 0xFF, app, {}});
  return true;
}

void SimDesktop::release_hotkey(HWND app, UINT modifiers, UINT vk) {
  std::lock_guard lock(impl_->mu);
  const UINT mods = modifiers & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
  std::erase_if(impl_->hotkey_regs, [&](const auto& r) { return r.owner == app && r.mods == mods && r.vk == (vk & 0xFF); });
}

std::vector<std::pair<UINT, UINT>> SimDesktop::program_hotkeys() {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<UINT, UINT>> out;
  for (const auto& r : impl_->hotkey_regs)
    if (r.owner == 0) out.emplace_back(r.mods, r.vk);
  return out;
}

bool SimDesktop::key(DWORD vk, bool down, bool extended) {
  // The final bit matters for codes such as 0x80, where 0x80 * 7 = 0x380 leaves 0 after the mask
  // and becomes 1.
  DWORD scan = ((vk * 7) & 0x7F) | 1;  // any non-zero code: physical keys have one
  return impl_->deliver_key(vk, down, extended ? LLKHF_EXTENDED : 0u, scan, 0, false);
}

bool SimDesktop::inject_key(DWORD vk, bool down, bool extended) {
  {
    std::lock_guard lock(impl_->mu);
    // Only the scripted block applies here; the elevation check in SendInput concerns this
    // program's own input.
    if (impl_->input_blocked) return false;
  }
  return impl_->deliver_key(vk, down, LLKHF_INJECTED | (extended ? LLKHF_EXTENDED : 0u), 0, 0, true);
}

// Sends no repeat at the very end. Holding for 100 ms with a 33 ms repeat advances 33, 33, 33 and
// 1, with repeats after the first three steps. repeat_ms must be positive, or the remaining time
// never shrinks.
void SimDesktop::hold(DWORD vk, std::chrono::milliseconds for_ms, std::chrono::milliseconds repeat_ms) {
  auto* vc = dynamic_cast<VirtualClock*>(impl_->clock.get());
  if (!vc) throw std::logic_error("hold needs a virtual clock");
  key(vk, true);
  for (auto left = for_ms; left.count() > 0; left -= repeat_ms) {
    vc->advance(std::min(left, repeat_ms));
    if (left > repeat_ms) key(vk, true);
  }
}

void SimDesktop::lose_key_up(DWORD vk) {
  std::lock_guard lock(impl_->mu);
  // Only the key state and the input tick change; neither the hooks nor the application's key log
  // get the event.
  impl_->down[vk & 0xFF] = false;
  impl_->last_input_tick = impl_->clock->tick_count();
}

bool SimDesktop::mouse(DWORD button_vk, bool down) { return impl_->deliver_mouse(button_vk, down, 0, false); }

void SimDesktop::drop_hooks() {
  std::lock_guard lock(impl_->mu);
  // The hooks stay listed but are skipped from now on; ones installed afterwards work normally.
  for (auto& h : impl_->hooks) h.alive = false;
}

void SimDesktop::fail_hook_installs(int idHook, int count) {
  std::lock_guard lock(impl_->mu);
  // Replaces any count still left instead of adding to it.
  impl_->failing_installs[idHook] = count;
}

void SimDesktop::block_synthetic_input(bool on) {
  std::lock_guard lock(impl_->mu);
  // Stops SendInput and inject_key alike; physical events from key and mouse still pass.
  impl_->input_blocked = on;
}

void SimDesktop::set_hook_timeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu);
  impl_->hook_timeout = t;
}

int SimDesktop::live_hooks(int idHook) {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->hooks.begin(), impl_->hooks.end(),
                                        [&](const auto& h) { return h.kind == idHook && h.alive; }));
}

int SimDesktop::win_event_hooks() {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->win_event_hooks.size());
}

}  // namespace vokra::platform::sim
