/*
 * Tells which key combination pastes into a terminal, judged by its window class. The class is
 * lower-cased and compared as a whole with a fixed table, so a longer name that merely contains an
 * entry does not match. A class that is not listed gives no value, and the caller decides what to
 * do then.
 */
#include "platform/terminals.h"

#include <array>
#include <string>

namespace vokra::platform {

namespace {

struct Terminal {
  std::string_view window_class;  // lower case
  TerminalPaste paste;
};

// Entries must be in lower case, since the lookup lowers only its argument. The size has to follow
// the number of entries.
constexpr std::array<Terminal, 28> kTerminals = {{
    {"xterm", TerminalPaste::ShiftInsert},
    {"uxterm", TerminalPaste::ShiftInsert},
    {"urxvt", TerminalPaste::ShiftInsert},
    {"rxvt", TerminalPaste::ShiftInsert},
    {"eterm", TerminalPaste::ShiftInsert},
    {"aterm", TerminalPaste::ShiftInsert},
    {"gnome-terminal", TerminalPaste::CtrlShiftV},
    {"gnome-terminal-server", TerminalPaste::CtrlShiftV},
    {"org.gnome.console", TerminalPaste::CtrlShiftV},
    {"kgx", TerminalPaste::CtrlShiftV},
    {"org.gnome.ptyxis", TerminalPaste::CtrlShiftV},
    {"konsole", TerminalPaste::CtrlShiftV},
    {"org.kde.konsole", TerminalPaste::CtrlShiftV},
    {"xfce4-terminal", TerminalPaste::CtrlShiftV},
    {"mate-terminal", TerminalPaste::CtrlShiftV},
    {"lxterminal", TerminalPaste::CtrlShiftV},
    {"qterminal", TerminalPaste::CtrlShiftV},
    {"terminator", TerminalPaste::CtrlShiftV},
    {"tilix", TerminalPaste::CtrlShiftV},
    {"sakura", TerminalPaste::CtrlShiftV},
    {"guake", TerminalPaste::CtrlShiftV},
    {"tilda", TerminalPaste::CtrlShiftV},
    {"terminology", TerminalPaste::CtrlShiftV},
    {"alacritty", TerminalPaste::CtrlShiftV},
    {"kitty", TerminalPaste::CtrlShiftV},
    {"org.wezfurlong.wezterm", TerminalPaste::CtrlShiftV},
    {"st-256color", TerminalPaste::CtrlShiftV},
    {"com.mitchellh.ghostty", TerminalPaste::CtrlShiftV},
}};

}  // namespace

std::optional<TerminalPaste> terminal_paste_key(std::string_view window_class) {
  std::string lower(window_class);
  // Lowers ASCII letters only, whatever the locale: "XTerm" becomes "xterm" and yields
  // ShiftInsert.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& t : kTerminals)
    if (t.window_class == lower) return t.paste;
  return std::nullopt;
}

}  // namespace vokra::platform
