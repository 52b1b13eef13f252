// Where the main window was last, so that it opens there again.
//
// The bounds of the window, shown in its normal state, are written each
// time the desktop reports it moved or sized (by the user, the window
// manager or the program) to `window-state.json` in the application data
// folder, replaced whole so a crash leaves the old or the new bounds. They
// are read when the window is built; the shell fits them to the monitors
// there are then, within the configuration's minimum size (WindowSpec).
// A file that is missing, not a regular file, too large or not ours counts
// as no placement: the window opens where the configuration puts it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "shell/app.h"

namespace vokra::window {

std::filesystem::path window_state_path();  // <app data>/window-state.json

// The main window's last bounds, physical pixels of the virtual screen.
std::optional<shell::Rect> load_main_window_placement(const std::filesystem::path& file);
Status save_main_window_placement(const std::filesystem::path& file, const shell::Rect& bounds);

// The shell's placement handler: keeps the main window's bounds when the
// desktop moved or sized it. Runs on the UI thread.
void on_main_window_placed(shell::App& app, const std::string& label);

}  // namespace vokra::window
