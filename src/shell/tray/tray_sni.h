// The desktop tray on Linux: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, which the panels of the common desktops show.
#pragma once

#include "shell/tray/tray.h"

namespace vokra::shell {

// Connects to the session bus when there is one; without one (no
// DBUS_SESSION_BUS_ADDRESS, no user bus socket) it logs why and gives null,
// so the tray stays headless.
std::unique_ptr<TrayBackend> open_status_notifier_tray(Tray& tray);

}  // namespace vokra::shell
