// Who in this process may talk to the accessibility bus.
//
// The X11 desktop reads other applications' focused text through libatspi
// on a thread of its own. GTK's accessibility bridge would drive the same
// library from the small windows' thread, and libatspi keeps process-wide
// state (its connection, its deferred-message source) with no lock: two
// threads in it remove each other's sources. So the toolkit's bridge stays
// off in this process, and the browsers we start, which have accessibility
// of their own, get the environment without that switch.
#pragma once

#include <string>
#include <vector>

namespace vokra::shell {

// Sets NO_AT_BRIDGE unless the user already chose; call before any thread
// exists (setenv is not safe beside a reader of the environment).
void keep_toolkit_accessibility_bridge_off();

// On a desktop without a session bus (no DBUS_SESSION_BUS_ADDRESS, no
// $XDG_RUNTIME_DIR/bus), GLib and libdbus start one of their own through
// dbus-launch the first time anything asks for it (WebKitGTK does, for the
// accessibility bus), and that bus and the accessibility services it
// starts outlive the program. Sets DBUS_SESSION_BUS_ADDRESS to "disabled:"
// then, for this process and every child, so nothing starts one; a desktop
// with a bus keeps it. Call before any thread exists, like the one above.
void keep_session_bus_from_autolaunching();

// The process environment, less what keep_toolkit_accessibility_bridge_off
// added. Built before a fork: the child may not allocate.
std::vector<std::string> environment_for_children();

// Pointers into `env`, ending in nullptr, for execve and posix_spawn.
std::vector<char*> environment_pointers(std::vector<std::string>& env);

}  // namespace vokra::shell
