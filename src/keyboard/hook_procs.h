// The low-level keyboard and mouse hook procedures.
//
// They run only on the hook thread, inside its message wait, and decide
// without blocking: update the binding's masks, claim or begin presses, send
// one message per event to the dispatcher, and swallow (1) or pass. They never
// emit client events and never wait for another thread, because every key
// press on the desktop waits for them and the system silently drops a hook
// that is too slow.
#pragma once

#include <memory>

#include "keyboard/status.h"

namespace vokra::keyboard {

// The hook thread's own slots; the procedures read them without locking.
struct HookThreadSlots {
  std::shared_ptr<PttBinding> binding;
  HookSender sender;
  platform::Desktop* desktop = nullptr;
};
HookThreadSlots& hook_thread_slots();

win::LRESULT keyboard_hook_proc(int nCode, win::WPARAM wParam, win::LPARAM lParam);
win::LRESULT mouse_hook_proc(int nCode, win::WPARAM wParam, win::LPARAM lParam);

// Down for the watchdogs: Browser Back/Forward also count as down while the
// side button that often produces them is held.
bool physically_down(platform::Input& in, std::uint32_t vk);
inline bool is_mouse_member(std::uint32_t vk) { return vk == 4 || vk == 5 || vk == 6; }

}  // namespace vokra::keyboard
