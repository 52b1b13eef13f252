// Shortcut capture and the shortcut test.
//
// While the user records a new shortcut, the program's global shortcuts are
// off (they would fire on the very combination being recorded), an active
// push-to-talk press is ended by the next key event, and a middle, side or
// browser button is captured by the hooks and reported as
// `mouse-shortcut-captured`, since pages never see those buttons. The
// shortcuts stay off until `end_shortcut_capture`, even when a button ended
// the capture first.
#pragma once

#include <string>

#include "keyboard/global_shortcut_set.h"
#include "platform/desktop.h"
#include "shell/app.h"
#include "keyboard/global_shortcuts.h"

namespace vokra::keyboard {

// `input` is the desktop of the running hook thread (to reach its queue).
void begin_shortcut_capture(platform::Input& input, shell::GlobalShortcuts& facility);
void end_shortcut_capture(shell::App& app, shell::GlobalShortcuts& facility, const SettingReader& read);

// Whether a '+' combination could be registered now (a single key is always
// usable: the hook serves it). The program's own shortcuts are off during
// the test and registered again afterwards.
bool test_shortcut(shell::App& app, shell::GlobalShortcuts& facility, const SettingReader& read,
                   const std::string& accelerator);

}  // namespace vokra::keyboard
