/*
 * Translates between Windows virtual-key codes and what X uses for the same input: keysyms for
 * keys, button numbers for the mouse. Letters, digits, function keys and keypad digits form runs
 * in both code sets and are converted by offset; the other keys are looked up in one table that
 * both directions search from the top. The functions keep no state and answer 0 for a code they
 * have no match for, so callers must treat 0 as no key or no button.
 */
#include "platform/x11/x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

#include "platform/win_types.h"

namespace vokra::platform::x11 {

namespace {

using namespace vokra::win;

// Keys with no arithmetic relation between the two code sets. The first
// keysym of a virtual key is the one synthesised for it.
constexpr std::pair<std::uint32_t, std::uint32_t> kNamed[] = {
    {VK_BACK, XK_BackSpace},     {VK_TAB, XK_Tab},          {VK_TAB, XK_ISO_Left_Tab},
    {VK_RETURN, XK_Return},      {0x13, XK_Pause},          {0x14, XK_Caps_Lock},
    {VK_ESCAPE, XK_Escape},      {0x20, XK_space},          {0x21, XK_Prior},
    {0x22, XK_Next},             {0x23, XK_End},            {0x24, XK_Home},
    {0x25, XK_Left},             {0x26, XK_Up},             {0x27, XK_Right},
    {0x28, XK_Down},             {0x2C, XK_Print},          {0x2D, XK_Insert},
    {0x2E, XK_Delete},           {VK_LWIN, XK_Super_L},     {VK_RWIN, XK_Super_R},
    {0x5D, XK_Menu},             {0x6A, XK_KP_Multiply},    {0x6B, XK_KP_Add},
    {0x6D, XK_KP_Subtract},      {0x6E, XK_KP_Decimal},     {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},         {0x91, XK_Scroll_Lock},    {VK_LSHIFT, XK_Shift_L},
    {VK_RSHIFT, XK_Shift_R},     {VK_LCONTROL, XK_Control_L}, {VK_RCONTROL, XK_Control_R},
    {VK_LMENU, XK_Alt_L},        {VK_RMENU, XK_Alt_R},      {VK_RMENU, XK_ISO_Level3_Shift},
    {VK_LMENU, XK_Meta_L},       {VK_RMENU, XK_Meta_R},     {VK_BROWSER_BACK, XF86XK_Back},
    {VK_BROWSER_FORWARD, XF86XK_Forward}, {0xAD, XF86XK_AudioMute}, {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume}, {0xB0, XF86XK_AudioNext}, {0xB1, XF86XK_AudioPrev},
    {0xB3, XF86XK_AudioPlay},    {0xBA, XK_semicolon},      {0xBB, XK_equal},
    {0xBC, XK_comma},            {0xBD, XK_minus},          {0xBE, XK_period},
    {0xBF, XK_slash},            {0xC0, XK_grave},          {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},        {0xDD, XK_bracketright},   {0xDE, XK_apostrophe},
    {0xE2, XK_less},             {0x60, XK_KP_0},           {0x60, XK_KP_Insert},
    {0x6E, XK_KP_Delete},        {VK_RETURN, XK_KP_Enter},  {0x24, XK_KP_Home},
    {0x23, XK_KP_End},           {0x21, XK_KP_Prior},       {0x22, XK_KP_Next},
    {0x25, XK_KP_Left},          {0x26, XK_KP_Up},          {0x27, XK_KP_Right},
    {0x28, XK_KP_Down},
};

}  // namespace

// A letter gives its lowercase keysym, the one the key yields without Shift: 'C' is 2 past 'A', so
// it becomes XK_a + 2, XK_c. Function keys work alike: 0x74 is 4 past 0x70 and becomes XK_F5.
std::uint32_t keysym_of_vk(std::uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);  // F1..F24
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk == VK_SHIFT) return XK_Shift_L;
  if (vk == VK_CONTROL) return XK_Control_L;
  if (vk == VK_MENU) return XK_Alt_L;
  // The first match wins, so the order of the table matters: VK_TAB gives XK_Tab rather than
  // XK_ISO_Left_Tab, and 0x24 gives XK_Home rather than XK_KP_Home.
  for (const auto& [v, sym] : kNamed)
    if (v == vk) return sym;
  return 0;
}

// Not a strict inverse of keysym_of_vk, as several keysyms share a virtual key: XK_KP_Enter gives
// VK_RETURN, which turns back into XK_Return. Shift, Ctrl and Alt come out as their left or right
// codes, never as the generic ones.
std::uint32_t vk_of_keysym(std::uint32_t sym) {
  if (sym >= XK_a && sym <= XK_z) return 'A' + (sym - XK_a);
  // Capitals give the same key as lowercase, so XK_C and XK_c both become 'C'.
  if (sym >= XK_A && sym <= XK_Z) return 'A' + (sym - XK_A);
  if (sym >= XK_0 && sym <= XK_9) return '0' + (sym - XK_0);
  if (sym >= XK_F1 && sym <= XK_F24) return 0x70 + (sym - XK_F1);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return 0x60 + (sym - XK_KP_0);
  for (const auto& [v, s] : kNamed)
    if (s == sym) return v;
  return 0;
}

// Decided from the virtual key alone: right Ctrl and right Alt count, while their left-hand and
// generic codes do not.
bool is_extended_vk(std::uint32_t vk) {
  switch (vk) {
    case VK_RCONTROL: case VK_RMENU: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x27: case 0x28: case 0x2D: case 0x2E: case 0x6F: case 0x90: case VK_LWIN: case VK_RWIN: case 0x5D:
      return true;
    default:
      return false;
  }
}

// X numbers the wheel directions 4 to 7, which is why the side buttons start at 8.
unsigned button_of_vk(std::uint32_t vk) {
  switch (vk) {
    case VK_LBUTTON: return 1;
    case VK_MBUTTON: return 2;
    case VK_RBUTTON: return 3;
    case VK_XBUTTON1: return 8;
    case VK_XBUTTON2: return 9;
    default: return 0;
  }
}

// Must mirror button_of_vk. Wheel buttons 4 to 7 fall to the default, so scrolling gives no
// virtual key.
std::uint32_t vk_of_button(unsigned button) {
  switch (button) {
    case 1: return VK_LBUTTON;
    case 2: return VK_MBUTTON;
    case 3: return VK_RBUTTON;
    case 8: return VK_XBUTTON1;
    case 9: return VK_XBUTTON2;
    default: return 0;
  }
}

}  // namespace vokra::platform::x11
