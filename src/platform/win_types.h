// The Windows input vocabulary our subsystems speak, on every backend.
//
// Subsystem code is written against these names (virtual-key codes, hook
// messages and flags, INPUT records, window handles) so that each hook and
// injection algorithm reads the same as it would against Win32. Values are
// the documented Win32 ones; the types are our own.
#pragma once

#include <cstdint>

namespace vokra::win {

using HWND = std::int64_t;     // 0 = no window; crosses the command boundary as signed decimal
using HHOOK = std::uint64_t;   // 0 = no hook
using LRESULT = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;

// Virtual-key codes used by name in the code.
inline constexpr DWORD VK_LBUTTON = 0x01;
inline constexpr DWORD VK_RBUTTON = 0x02;
inline constexpr DWORD VK_MBUTTON = 0x04;
inline constexpr DWORD VK_XBUTTON1 = 0x05;
inline constexpr DWORD VK_XBUTTON2 = 0x06;
inline constexpr DWORD VK_BACK = 0x08;
inline constexpr DWORD VK_TAB = 0x09;
inline constexpr DWORD VK_RETURN = 0x0D;
inline constexpr DWORD VK_SHIFT = 0x10;
inline constexpr DWORD VK_CONTROL = 0x11;
inline constexpr DWORD VK_MENU = 0x12;
inline constexpr DWORD VK_ESCAPE = 0x1B;
inline constexpr DWORD VK_INSERT = 0x2D;
inline constexpr DWORD VK_LWIN = 0x5B;
inline constexpr DWORD VK_RWIN = 0x5C;
inline constexpr DWORD VK_F5 = 0x74;
inline constexpr DWORD VK_F8 = 0x77;
inline constexpr DWORD VK_F13 = 0x7C;
inline constexpr DWORD VK_F24 = 0x87;
inline constexpr DWORD VK_LSHIFT = 0xA0;
inline constexpr DWORD VK_RSHIFT = 0xA1;
inline constexpr DWORD VK_LCONTROL = 0xA2;
inline constexpr DWORD VK_RCONTROL = 0xA3;
inline constexpr DWORD VK_LMENU = 0xA4;
inline constexpr DWORD VK_RMENU = 0xA5;
inline constexpr DWORD VK_BROWSER_BACK = 0xA6;
inline constexpr DWORD VK_BROWSER_FORWARD = 0xA7;

// Low-level hooks.
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_XBUTTONDOWN = 0x020B;
inline constexpr UINT WM_XBUTTONUP = 0x020C;
inline constexpr UINT WM_PASTE = 0x0302;
inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_REPLACESEL = 0x00C2;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr DWORD LLKHF_EXTENDED = 0x01;
inline constexpr DWORD LLKHF_LOWER_IL_INJECTED = 0x02;
inline constexpr DWORD LLKHF_INJECTED = 0x10;
inline constexpr DWORD LLKHF_ALTDOWN = 0x20;
inline constexpr DWORD LLKHF_UP = 0x80;
inline constexpr DWORD LLMHF_INJECTED = 0x01;

inline constexpr DWORD XBUTTON1 = 0x0001;
inline constexpr DWORD XBUTTON2 = 0x0002;

struct KBDLLHOOKSTRUCT {
  DWORD vkCode = 0;
  DWORD scanCode = 0;
  DWORD flags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct POINT {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct MSLLHOOKSTRUCT {
  POINT pt;
  DWORD mouseData = 0;  // high word: which X button
  DWORD flags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

// A hook procedure: lParam points at a KBDLLHOOKSTRUCT or MSLLHOOKSTRUCT.
using HOOKPROC = LRESULT (*)(int nCode, WPARAM wParam, LPARAM lParam);

// WinEvent hooks (SetWinEventHook), out of context: the procedure runs on
// the installing thread from inside its GetMessageW.
using HWINEVENTHOOK = std::uint64_t;  // 0 = no hook
using LONG = std::int32_t;
using WINEVENTPROC = void (*)(HWINEVENTHOOK hook, DWORD event, HWND hwnd, LONG idObject, LONG idChild,
                              DWORD idEventThread, DWORD dwmsEventTime);
inline constexpr DWORD EVENT_SYSTEM_FOREGROUND = 0x0003;
inline constexpr DWORD WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG CHILDID_SELF = 0;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
};

// SendInput records.
inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr DWORD MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr DWORD MOUSEEVENTF_XUP = 0x0100;

struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct MOUSEINPUT {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  DWORD mouseData = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct INPUT {
  DWORD type = INPUT_KEYBOARD;
  KEYBDINPUT ki;  // type INPUT_KEYBOARD
  MOUSEINPUT mi;  // type INPUT_MOUSE
};

// System error codes that callers compare.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_HOOK_NEEDS_HMOD = 1428;

// Window styles read by the injector.
inline constexpr int GWL_STYLE = -16;
inline constexpr std::int32_t ES_MULTILINE = 0x0004;
inline constexpr std::int32_t ES_READONLY = 0x0800;

// Standard clipboard formats.
inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_BITMAP = 2;
inline constexpr UINT CF_UNICODETEXT = 13;

}  // namespace vokra::win
