// The tray icon's artwork, drawn from our own shapes at the size the tray
// asks for, so the icon is crisp at every scale and needs no icon theme.
#pragma once

#include "shell/tray/tray.h"

namespace vokra::window {

// A microphone on a rounded blue square, `size` pixels square, anti-aliased.
shell::TrayImage draw_tray_icon(int size);

}  // namespace vokra::window
