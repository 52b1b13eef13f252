// The "x11-events" thread: raw key and button events of every device, the
// active-window property, and the passive grabs of the bound combinations
// and of the keys armed for a while.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/threads.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

unsigned modifier_mask_of(std::uint32_t vk) {
  switch (vk) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT: return ShiftMask;
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL: return ControlMask;
    case VK_MENU: case VK_LMENU: case VK_RMENU: return Mod1Mask;
    case VK_LWIN: case VK_RWIN: return Mod4Mask;
    default: return 0;
  }
}

// As long as Windows lets a low-level hook take by default.
constexpr auto kHookTimeout = std::chrono::milliseconds(300);

// Num Lock (Mod2) and Caps Lock must not make a bound key reach the application.
constexpr std::array<unsigned, 4> kLockVariants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

bool Keymap::load(Display* dpy) {
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr || xkb->map == nullptr) {
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
    return false;
  }
  std::vector<std::vector<std::uint32_t>> syms(static_cast<std::size_t>(xkb->max_key_code) + 1);
  for (unsigned code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const int n = XkbKeyNumSyms(xkb, code);
    const KeySym* first = XkbKeySymsPtr(xkb, code);
    for (int i = 0; i < n; ++i) syms[code].push_back(static_cast<std::uint32_t>(first[i]));
  }
  XkbFreeKeyboard(xkb, 0, True);
  syms_ = std::move(syms);
  return true;
}

std::uint32_t Keymap::keysym_of(unsigned code) const {
  return code < syms_.size() && !syms_[code].empty() ? syms_[code][0] : 0;
}

unsigned Keymap::keycode_of(std::uint32_t keysym) const {
  if (keysym == 0) return 0;
  for (std::size_t level = 0;; ++level) {
    bool any = false;
    for (std::size_t code = 0; code < syms_.size(); ++code) {
      if (level >= syms_[code].size()) continue;
      any = true;
      if (syms_[code][level] == keysym) return static_cast<unsigned>(code);
    }
    if (!any) return 0;
  }
}

std::uint32_t Shared::keysym_of(unsigned code) const {
  std::lock_guard lock(keymap_mu);
  return keymap.keysym_of(code);
}

unsigned Shared::keycode_of_vk(std::uint32_t vk) const {
  std::lock_guard lock(keymap_mu);
  return keymap.keycode_of(keysym_of_vk(vk));
}

void Shared::keymap_changed() {
  {
    Keymap fresh;
    if (!fresh.load(ev)) return;
    std::lock_guard lock(keymap_mu);
    // The server also sends the notice when keys start coming from another
    // device (the first XTest key of a session) with the same map: the
    // grabs stand as they are.
    if (fresh == keymap) return;
    keymap = std::move(fresh);
  }
  log::line("[x11] the keyboard layout changed; bound keys are grabbed again by their new key codes");
  apply_grabs(std::vector<std::vector<std::uint32_t>>(bound_combos));
  for (std::size_t slot = 0; slot < armed.size(); ++slot) {
    if (armed[slot].combo.empty()) continue;
    const ArmedGrab was = armed[slot];
    release_armed(slot, "layout changed");
    apply_armed(slot, was.combo, was.window, was.until_unix_ms);
  }
  regrab_hotkeys();
}

void Shared::lost(const char* which) {
  if (dead.exchange(true)) return;
  log::line("[x11] the X display {} closed ({}); keys, windows and the clipboard of the desktop are no longer seen",
            display_name, which);
}

bool Shared::on_event_thread(std::function<void()> task) {
  if (dead.load()) return false;
  // A hotkey handler runs on the event thread; waiting for it there would
  // wait for ourselves.
  if (std::this_thread::get_id() == events.get_id()) {
    task();
    return true;
  }
  // Callers hand in their locals by reference: a task still queued when the
  // wait gives up is dropped, and one already running is waited for (every
  // wait inside a task has its own bound), so none outlives its caller's frame.
  struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;
  };
  auto h = std::make_shared<Handoff>();
  {
    std::lock_guard lock(mu);
    if (stopping) return false;
    tasks.push_back([task = std::move(task), h] {
      std::lock_guard l(h->m);
      if (h->abandoned) return;
      task();
      h->finished = true;
      h->cv.notify_all();
    });
  }
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  std::unique_lock l(h->m);
  if (h->cv.wait_for(l, std::chrono::seconds(5), [&] { return h->finished; })) return true;
  h->abandoned = true;
  return false;
}

void Shared::event_loop() {
  set_current_thread_name("x11-events");
  const int fd = ConnectionNumber(ev);
  for (;;) {
    while (!dead.load() && XPending(ev) > 0) {
      XEvent e;
      XNextEvent(ev, &e);
      handle_event(e);
    }
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      work.swap(tasks);
    }
    for (auto& t : work) t();
    if (dead.load()) {
      // Nothing more will come; wait only for the end.
      char byte;
      while (::read(wake[0], &byte, 1) == 1) {
        std::deque<std::function<void()>> late;
        {
          std::lock_guard lock(mu);
          if (stopping) return;
          late.swap(tasks);
        }
        for (auto& t : late) t();
      }
      return;
    }
    // A task's round trips, and the flush itself, may have read events off
    // the socket into Xlib's queue; polling now would leave them there.
    if (XPending(ev) > 0) continue;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, expire_armed()) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      [[maybe_unused]] auto n = ::read(wake[0], buf, sizeof buf);
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) {
      XPending(ev);  // lets Xlib see the end and call our exit handler
      lost("connection ended");
    }
  }
}

bool Shared::wait_event(XEvent* out, std::chrono::milliseconds limit, const std::function<bool(const XEvent&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = ConnectionNumber(ev);
  for (;;) {
    while (!dead.load() && XPending(ev) > 0) {
      XNextEvent(ev, out);
      if (match(*out)) return true;
      handle_event(*out);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (dead.load() || left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void Shared::handle_event(XEvent& e) {
  // A new layout comes as XKB's own notices; a core MappingNotify covers
  // servers without them.
  if (e.type == MappingNotify || (xkb_event >= 0 && e.type == xkb_event)) {
    const int kind = e.type == MappingNotify ? -1 : reinterpret_cast<const XkbAnyEvent&>(e).xkb_type;
    if (kind == -1 ? e.xmapping.request != MappingPointer : (kind == XkbMapNotify || kind == XkbNewKeyboardNotify))
      keymap_changed();
    return;
  }
  if (e.type == KeyPress || e.type == KeyRelease) grabbed_key(e.xkey);
  if (clipboard_event(e) || hotkey_event(e)) return;
  if (e.type == PropertyNotify) {
    if (e.xproperty.atom == net_active_window) foreground_changed();
    return;
  }
  if (e.type != GenericEvent || e.xcookie.extension != xi_opcode) return;
  if (!XGetEventData(ev, &e.xcookie)) return;
  const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
  switch (e.xcookie.evtype) {
    case XI_RawKeyPress: deliver_key(static_cast<unsigned>(raw->detail), true, raw->sourceid); break;
    case XI_RawKeyRelease: deliver_key(static_cast<unsigned>(raw->detail), false, raw->sourceid); break;
    case XI_RawButtonPress: deliver_button(static_cast<unsigned>(raw->detail), true, raw->sourceid); break;
    case XI_RawButtonRelease: deliver_button(static_cast<unsigned>(raw->detail), false, raw->sourceid); break;
    case XI_RawMotion: {
      std::lock_guard lock(mu);
      last_input_tick = clock->tick_count();
      break;
    }
    default: break;
  }
  XFreeEventData(ev, &e.xcookie);
}

// While one of our grabs holds the keyboard, the server keeps the raw events
// of its keys from us (the grab's own delivery carries none), so a grabbed
// key's release and repeats, and any key typed while it is held, would never
// reach the hooks. They come from the core events the grab brings us
// instead, each once: a press whose raw event came first is its echo, and a
// release of a key already up came as a raw event too.
void Shared::grabbed_key(const XKeyEvent& k) {
  if (k.send_event) return;  // another client's XSendEvent, not input
  const unsigned code = k.keycode & 0xFFu;
  const bool press = k.type == KeyPress;
  // Core key events come only through our grabs: the first press starts one,
  // the release of that key ends it.
  if (unsigned none = 0; press) {
    grab_key.compare_exchange_strong(none, code);
  } else if (unsigned held = code; grab_key.compare_exchange_strong(held, 0)) {
    grab_ended_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  {
    std::lock_guard lock(mu);
    if (press && raw_down[code]) {
      raw_down[code] = false;
      return;
    }
    if (!press) {
      // Its raw release may have been held back too: the next press starts afresh.
      raw_down[code] = false;
      const auto vk = vk_of_keysym(keysym_of(code));
      if (vk == 0 || vk > 0xFF || !down[vk]) return;
    }
  }
  deliver_key(code, press, kFromGrab);
}

bool Shared::focus_held_by_grab() const {
  // An application takes its focus back once it has seen the grab end.
  constexpr std::int64_t kRefocusMs = 1000;
  if (grab_key.load() != 0) return true;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
  return now - grab_ended_ms.load() < kRefocusMs;
}

void Shared::deliver_key(unsigned keycode, bool is_down, int source) {
  const auto sym = keysym_of(keycode);
  const std::uint32_t vk = vk_of_keysym(sym);
  std::unique_lock lock(mu);
  last_input_tick = clock->tick_count();
  if (source != kFromGrab) raw_down[keycode & 0xFFu] = is_down;
  if (vk == 0 || vk > 0xFF) return;
  // XTest input of other programs (xdotool, remote desktops, on-screen
  // keyboards) stands for the user; only our own is marked injected. A key
  // taken from a grab does not name its device: our own pending key it is.
  bool own = false;
  if (source == kFromGrab || xtest_devices.count(source)) {
    auto it = own_pending_keys.find({keycode, is_down});
    if (it != own_pending_keys.end()) {
      own_pending_keys.erase(it);
      own = true;
    }
  }
  // AltGr is reported as keyboards with it report it elsewhere: a Left Ctrl
  // press comes first and its release first, so every rule that leaves a
  // key alone while a modifier is held leaves AltGr chords alone too.
  const bool altgr = sym == XK_ISO_Level3_Shift;
  if (altgr && is_down && !altgr_ctrl && !down[VK_LCONTROL]) {
    altgr_ctrl = true;
    report_key(lock, VK_LCONTROL, kAltGrCtrlScanCode, true, own);
  } else if (altgr && !is_down && altgr_ctrl) {
    altgr_ctrl = false;
    report_key(lock, VK_LCONTROL, kAltGrCtrlScanCode, false, own);
  }
  report_key(lock, vk, keycode, is_down, own);
}

void Shared::report_key(std::unique_lock<std::mutex>& lock, std::uint32_t vk, unsigned code, bool is_down, bool own) {
  down[vk] = is_down;
  const bool alt = down[VK_LMENU] || down[VK_RMENU];
  const bool ctrl = down[VK_LCONTROL] || down[VK_RCONTROL];
  KBDLLHOOKSTRUCT kb{vk, code, 0, static_cast<DWORD>(last_input_tick), own ? kOwnInputTag : 0};
  if (is_extended_vk(vk)) kb.flags |= LLKHF_EXTENDED;
  if (own) kb.flags |= LLKHF_INJECTED;
  if (alt) kb.flags |= LLKHF_ALTDOWN;
  if (!is_down) kb.flags |= LLKHF_UP;
  const bool sys = alt && !ctrl;
  const WPARAM w = is_down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  run_hooks(lock, WH_KEYBOARD_LL, [w, kb](HOOKPROC proc) mutable { proc(HC_ACTION, w, reinterpret_cast<LPARAM>(&kb)); });
}

// Each procedure runs on its installer's thread; the next event waits until
// they have run (at most kHookTimeout), so key state read inside a
// procedure is the state of its own event. The grabs already decided what
// the application sees, so the answers themselves are not needed.
void Shared::run_hooks(std::unique_lock<std::mutex>& lock, int kind, std::function<void(HOOKPROC)> call) {
  auto left = std::make_shared<int>(0);
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (it->kind != kind) continue;
    if (queues.push(it->tid, [this, proc = it->proc, call, left] {
          call(proc);
          std::lock_guard l(mu);
          --*left;
          cv.notify_all();
        }))
      ++*left;
  }
  cv.notify_all();
  cv.wait_for(lock, kHookTimeout, [&] { return *left == 0; });
}

void Shared::deliver_button(unsigned button, bool is_down, int source) {
  const std::uint32_t vk = vk_of_button(button);
  std::unique_lock lock(mu);
  last_input_tick = clock->tick_count();
  if (vk == 0) return;
  bool own = false;
  if (xtest_devices.count(source)) {
    auto it = own_pending_buttons.find({button, is_down});
    if (it != own_pending_buttons.end()) {
      own_pending_buttons.erase(it);
      own = true;
    }
  }
  down[vk] = is_down;
  if (vk != VK_MBUTTON && vk != VK_XBUTTON1 && vk != VK_XBUTTON2) return;  // the hooks only want these
  const DWORD xb = vk == VK_XBUTTON1 ? XBUTTON1 : vk == VK_XBUTTON2 ? XBUTTON2 : 0;
  const WPARAM w = vk == VK_MBUTTON ? (is_down ? WM_MBUTTONDOWN : WM_MBUTTONUP) : (is_down ? WM_XBUTTONDOWN : WM_XBUTTONUP);
  MSLLHOOKSTRUCT ms{{}, xb << 16, own ? LLMHF_INJECTED : 0u, static_cast<DWORD>(last_input_tick), own ? kOwnInputTag : 0};
  run_hooks(lock, WH_MOUSE_LL, [w, ms](HOOKPROC proc) mutable { proc(HC_ACTION, w, reinterpret_cast<LPARAM>(&ms)); });
}

void Shared::foreground_changed() {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  HWND hwnd = 0;
  if (XGetWindowProperty(ev, DefaultRootWindow(ev), net_active_window, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success && data != nullptr) {
    if (count == 1 && format == 32) hwnd = static_cast<HWND>(reinterpret_cast<unsigned long*>(data)[0]);
    XFree(data);
  }
  if (hwnd == 0) return;
  std::lock_guard lock(mu);
  const DWORD tick = clock->tick_count();
  for (const auto& h : win_event_hooks) {
    if (EVENT_SYSTEM_FOREGROUND < h.min || EVENT_SYSTEM_FOREGROUND > h.max) continue;
    queues.push(h.tid, [proc = h.proc, id = h.id, hwnd, tick] {
      proc(id, EVENT_SYSTEM_FOREGROUND, hwnd, OBJID_WINDOW, CHILDID_SELF, 0, tick);
    });
  }
  cv.notify_all();
}

// Grabs exactly the bound combinations on the root window: each key that
// completes one, with the modifiers the other members hold, in every Num
// Lock and Caps Lock variant. A combination another client holds in any
// variant is logged and left to it whole, so the key behaves the same
// whatever the lock keys; it then also reaches the application, and the
// hooks still see it.
void Shared::apply_grabs(const std::vector<std::vector<std::uint32_t>>& combos) {
  for (auto [code, mods] : key_grabs) ungrab(*this, code, mods, false);
  for (auto [button, mods] : button_grabs) ungrab(*this, button, mods, true);
  key_grabs.clear();
  button_grabs.clear();
  bound_combos = combos;
  for (const auto& combo : combos) grab_combination(combo, None, &key_grabs, &button_grabs);
  log::line("[x11] bound keys kept from applications: {} key grabs, {} button grabs", key_grabs.size(),
            button_grabs.size());
}

void Shared::grab_combination(const std::vector<std::uint32_t>& combo, Window window,
                              std::vector<std::pair<unsigned, unsigned>>* keys,
                              std::vector<std::pair<unsigned, unsigned>>* buttons) {
  bool has_plain = false;
  for (auto vk : combo)
    if (modifier_mask_of(vk) == 0) has_plain = true;
  for (auto vk : combo) {
    const unsigned own_mask = modifier_mask_of(vk);
    if (has_plain && own_mask != 0) continue;  // the plain key completes the combination
    unsigned others = 0;
    for (auto o : combo)
      if (o != vk) others |= modifier_mask_of(o);
    const unsigned button = button_of_vk(vk);
    unsigned code = 0;
    if (button == 0) {
      code = keycode_of_vk(vk);
      if (code == 0) {
        log::line("[x11] key {} has no key on this keyboard; it cannot be kept from applications", vk);
        continue;
      }
    }
    std::vector<std::pair<unsigned, unsigned>> taken;
    if (int error = grab_variants(*this, button ? button : code, others, button != 0, &taken, window)) {
      if (error == BadWindow) {
        log::line("[x11] window {} has gone; key {} is not kept from it", static_cast<HWND>(window), vk);
        continue;
      }
      log::line("[x11] another program holds the grab of key {} with modifiers {:#x} (X error {}); the key also "
                "reaches the focused application",
                vk, others, error);
      continue;
    }
    for (const auto& g : taken) (button ? buttons : keys)->push_back(g);
  }
}

namespace {
constexpr std::array<const char*, 2> kArmedNames{"Escape", "card"};
}  // namespace

// An arming renewed for the same keys and window only moves its deadline:
// the client renews a card's arming every few seconds while it is up (a grab
// refused the first time is not asked for again).
void Shared::apply_armed(std::size_t slot, const std::vector<std::uint32_t>& combo, Window window, std::int64_t until) {
  ArmedGrab& a = armed[slot];
  if (combo.empty()) {
    release_armed(slot, "disarmed");
    return;
  }
  if (a.combo == combo && a.window == window) {
    a.until_unix_ms = until;
    return;
  }
  release_armed(slot, "re-armed");
  a.combo = combo;
  a.window = window;
  a.until_unix_ms = until;
  grab_combination(combo, window, &a.keys, &a.buttons);
  log::line("[x11] {} keys kept from applications: {} key grabs window={}", kArmedNames[slot], a.keys.size(),
            static_cast<HWND>(window));
}

void Shared::release_armed(std::size_t slot, const char* why) {
  ArmedGrab& a = armed[slot];
  if (!a.keys.empty() || !a.buttons.empty()) {
    // A window that has gone took its grabs with it; the X error is ignored.
    for (auto [code, mods] : a.keys) ungrab(*this, code, mods, false, a.window);
    for (auto [button, mods] : a.buttons) ungrab(*this, button, mods, true, a.window);
    log::line("[x11] {} keys released ({}) window={}", kArmedNames[slot], why, static_cast<HWND>(a.window));
  }
  a = ArmedGrab{};
}

int Shared::expire_armed() {
  const std::int64_t now = clock->unix_ms();
  std::int64_t next = -1;
  for (std::size_t slot = 0; slot < armed.size(); ++slot) {
    ArmedGrab& a = armed[slot];
    if (a.combo.empty()) continue;
    // Valid at its deadline itself, as the hooks judge it.
    if (now > a.until_unix_ms) {
      release_armed(slot, "lapsed");
      continue;
    }
    const std::int64_t left = a.until_unix_ms - now + 1;
    if (next < 0 || left < next) next = left;
  }
  return next < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(next, 60'000));
}

}  // namespace vokra::platform::x11

namespace vokra::platform::x11 {

int grab_variants(Shared& s, unsigned code, unsigned mods, bool button, std::vector<std::pair<unsigned, unsigned>>* taken,
                  Window window) {
  xcb_connection_t* c = XGetXCBConnection(s.ev);
  const Window on = window != None ? window : DefaultRootWindow(s.ev);
  XFlush(s.ev);
  std::vector<std::pair<unsigned, unsigned>> done;
  for (unsigned lock_bits : kLockVariants) {
    const auto m = static_cast<std::uint16_t>(mods | lock_bits);
    xcb_void_cookie_t cookie =
        button ? xcb_grab_button_checked(c, 0, on, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                         static_cast<std::uint8_t>(code), m)
               : xcb_grab_key_checked(c, 0, on, m, static_cast<xcb_keycode_t>(code), XCB_GRAB_MODE_ASYNC,
                                      XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
      const int code_of_error = error->error_code;
      std::free(error);
      for (auto [g, gm] : done) ungrab(s, g, gm, button, window);
      return code_of_error;
    }
    done.emplace_back(code, m);
  }
  if (taken) *taken = std::move(done);
  return 0;
}

void ungrab(Shared& s, unsigned code, unsigned mods, bool button, Window window) {
  xcb_connection_t* c = XGetXCBConnection(s.ev);
  const Window on = window != None ? window : DefaultRootWindow(s.ev);
  if (button) xcb_ungrab_button(c, static_cast<std::uint8_t>(code), on, static_cast<std::uint16_t>(mods));
  else xcb_ungrab_key(c, static_cast<xcb_keycode_t>(code), on, static_cast<std::uint16_t>(mods));
  xcb_flush(c);
}

}  // namespace vokra::platform::x11
