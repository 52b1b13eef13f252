// The program's set of global shortcuts: the hands-free, AI-toggle and
// preset combinations ('+' texts) registered with the shell's global-shortcut
// facility. Single keys never come here: the keyboard hook serves them, and
// push-to-talk combinations are hook bindings too.
//
// The set is rebuilt whole every time (start-up, `shortcuts_changed`, the
// end of a capture or of a shortcut test), so what is registered is exactly
// what the latest rebuild managed to register; a failure is logged and the
// rest still registered.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/json.h"
#include "platform/desktop.h"
#include "shell/app.h"
#include "keyboard/global_shortcuts.h"

namespace vokra::keyboard {

// The `source` of events raised by a global shortcut.
inline constexpr std::string_view kGlobalShortcutSource = "globalShortcut";

// Reads one stored setting (null when absent or unreadable).
using SettingReader = std::function<Json(std::string_view key)>;

void register_global_shortcuts(shell::App& app, shell::GlobalShortcuts& facility, const SettingReader& read);

// The facility of `app`: the managed one when start-up made one, else one
// over the process-wide desktop, made on first use.
shell::GlobalShortcuts& global_shortcuts(shell::App& app);

// Registers combinations as system hotkeys of `desktop`.
std::shared_ptr<shell::HotkeyBackend> desktop_hotkey_backend(std::shared_ptr<platform::Desktop> desktop);

}  // namespace vokra::keyboard
