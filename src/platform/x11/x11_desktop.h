// The desktop seam on a real X11 session (and XWayland applications):
// XInput2 raw events feed the low-level hooks, passive grabs keep the bound
// combinations and the armed keys from the focused application, XTest
// synthesises input, the EWMH properties of the window manager name the
// foreground window, and a terminal emulator takes the console's paste
// command as its own paste key.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"

namespace vokra::platform::x11 {

// Opens two connections to `display` (empty: $DISPLAY), one for requests
// from any thread and one read by the "x11-events" thread. None, with *error
// set, when the display cannot be opened or lacks XInput 2.2 or XTest.
std::shared_ptr<Desktop> make_x11_desktop(const std::string& display, std::string* error);

}  // namespace vokra::platform::x11
