// Virtual-key codes and X keysyms, both ways. Keysyms are plain numbers here
// so that callers need no Xlib header.
#pragma once

#include <cstdint>

namespace vokra::platform::x11 {

// The keysym a virtual key stands for (the unshifted, left-hand one for the
// generic VK_SHIFT / VK_CONTROL / VK_MENU); 0 when there is none.
std::uint32_t keysym_of_vk(std::uint32_t vk);
// The virtual key of a keysym as the keyboard's first level gives it; 0 when
// the key has no virtual key.
std::uint32_t vk_of_keysym(std::uint32_t keysym);
// Keys that carry LLKHF_EXTENDED on a PC keyboard.
bool is_extended_vk(std::uint32_t vk);
// The X button of a mouse virtual key (middle 2, side 8 and 9); 0 for others.
unsigned button_of_vk(std::uint32_t vk);
std::uint32_t vk_of_button(unsigned button);

}  // namespace vokra::platform::x11
