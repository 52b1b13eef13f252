// Terminal emulators of a Linux desktop, known by their window class (the
// class half of WM_CLASS). They stand where the console window stands on
// Windows: they take text, but only through their own paste key, never a
// plain Ctrl+V (which a shell reads as a control character) or a paste
// message.
#pragma once

#include <optional>
#include <string_view>

namespace vokra::platform {

enum class TerminalPaste {
  // Shift+Insert, which pastes the PRIMARY selection (xterm and the rxvt family).
  ShiftInsert,
  // Ctrl+Shift+V, which pastes the CLIPBOARD selection.
  CtrlShiftV,
};

// The paste key of the terminal a window class names, in any case; none for
// any other window.
std::optional<TerminalPaste> terminal_paste_key(std::string_view window_class);

}  // namespace vokra::platform
