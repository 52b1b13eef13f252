// System hotkeys as passive key grabs on the root window: a combination
// another client has grabbed is refused as RegisterHotKey refuses it, and
// the grabbed key's press and release reach the handler on the event thread.
#include <X11/XKBlib.h>

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_state.h"

namespace vokra::platform::x11 {

namespace {

// Builds the mask a grab needs from the Windows flags: MOD_CONTROL with MOD_ALT gives ControlMask
// | Mod1Mask, 0x4 | 0x8 = 0xC. Alt and Win are taken to sit on Mod1 and Mod4, the usual X
// assignment; a flag with no line here is dropped.
unsigned x_modifiers(UINT mods) {
  unsigned m = 0;
  if (mods & MOD_ALT) m |= Mod1Mask;
  if (mods & MOD_CONTROL) m |= ControlMask;
  if (mods & MOD_SHIFT) m |= ShiftMask;
  if (mods & MOD_WIN) m |= Mod4Mask;
  return m;
}

// X matches the modifiers of a passive grab exactly, so one hotkey needs a grab for each state of
// Caps Lock and Num Lock. These four masks must stay the set grab_variants takes, or a variant
// would outlive its hotkey.
void ungrab_hotkey(Shared& s, const Shared::HotkeyReg& r) {
  for (unsigned lock_bits : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
    ungrab(s, r.keycode, r.mods | lock_bits, false);
}

class X11Hotkeys final : public Hotkeys {
 public:
  explicit X11Hotkeys(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  DWORD RegisterHotKey(int id, UINT modifiers, UINT vk, Handler handler) override {
    // Stays the result when the task never runs or the layout has no key for `vk`.
    DWORD answer = ERROR_NOT_SUPPORTED;
    Shared* s = s_.get();
    s_->on_event_thread([s, id, modifiers, vk, &handler, &answer] {
      for (const auto& r : s->hotkey_regs)
        if (r.id == id) {
          answer = ERROR_HOTKEY_ALREADY_REGISTERED;
          return;
        }
      const unsigned code = s->keycode_of_vk(vk & 0xFF);
      if (code == 0) return;  // no such key on this keyboard
      const unsigned mods = x_modifiers(modifiers);
      if (grab_variants(*s, code, mods, false, nullptr) != 0) {
        answer = ERROR_HOTKEY_ALREADY_REGISTERED;
        return;
      }
      // Listed only once the grab is in place, so a refused hotkey leaves no entry. The virtual
      // key is kept because regrab_hotkeys looks the key code up from it again.
      s->hotkey_regs.push_back({id, vk & 0xFF, code, mods, std::move(handler)});
      answer = ERROR_SUCCESS;
    });
    return answer;
  }

  DWORD UnregisterHotKey(int id) override {
    DWORD answer = ERROR_HOTKEY_NOT_REGISTERED;
    Shared* s = s_.get();
    s_->on_event_thread([s, id, &answer] {
      auto it = std::find_if(s->hotkey_regs.begin(), s->hotkey_regs.end(), [&](const auto& r) { return r.id == id; });
      if (it == s->hotkey_regs.end()) return;
      // Key code 0 marks an entry with no grab in place; X itself reads 0 as AnyKey.
      if (it->keycode != 0) ungrab_hotkey(*s, *it);
      s->hotkey_regs.erase(it);
      answer = ERROR_SUCCESS;
    });
    return answer;
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

bool Shared::hotkey_event(XEvent& e) {
  if (e.type != KeyPress && e.type != KeyRelease) return false;
  const bool press = e.type == KeyPress;
  // The lock bits go because the registered mask never has them: Ctrl+Alt with Num Lock on arrives
  // as 0x1C and compares as 0xC.
  const unsigned state = e.xkey.state & ~static_cast<unsigned>(LockMask | Mod2Mask);
  // Handlers run after the walk: one may register or unregister, which
  // changes the list under it.
  std::vector<std::pair<Hotkeys::Handler, bool>> due;
  // A press must match the modifiers too, but a release is matched by key code and `held` alone,
  // since the user may let go of Ctrl before the key.
  for (auto& r : hotkey_regs) {
    if (r.keycode != e.xkey.keycode) continue;
    if (press && r.mods == state && !r.held) {  // auto-repeat fires once
      r.held = true;
      due.emplace_back(r.handler, true);
    } else if (!press && r.held) {
      r.held = false;
      due.emplace_back(r.handler, false);
    }
  }
  for (auto& [handler, pressed] : due) {
    if (handler) handler(pressed);
  }
  return true;
}

void Shared::regrab_hotkeys() {
  for (auto& r : hotkey_regs) {
    const unsigned code = keycode_of_vk(r.vk);
    if (code == r.keycode) continue;
    if (r.keycode != 0) ungrab_hotkey(*this, r);
    r.keycode = code;
    r.held = false;
    if (code != 0 && grab_variants(*this, code, r.mods, false, nullptr) != 0) {
      log::line("[x11] hotkey {} is held by another program on the new layout", r.id);
      // The entry stays registered, and 0 differs from any code found later, so the next layout
      // change tries the grab again.
      r.keycode = 0;
    }
  }
}

std::unique_ptr<Hotkeys> make_hotkeys(std::shared_ptr<Shared> s) { return std::make_unique<X11Hotkeys>(std::move(s)); }

}  // namespace vokra::platform::x11
