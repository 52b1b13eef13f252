# Watches the text of a GTK entry through AT-SPI for the X11 benchmark: for
# each line read, the text to wait for, it polls the entry until its text is
# exactly that and answers the wall-clock time (ms) it was first seen.
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find_entry(node, depth=0):
    if node is None or depth > 12:
        return None
    if node.get_role() == Atspi.Role.TEXT:
        return node
    for i in range(node.get_child_count()):
        found = find_entry(node.get_child_at_index(i), depth + 1)
        if found is not None:
            return found
    return None


def entry_of(app_name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == app_name:
            return find_entry(app)
    return None


entry = None
while entry is None:
    entry = entry_of(sys.argv[1])
    if entry is None:
        time.sleep(0.05)
print("ready", flush=True)
for line in sys.stdin:
    want = line.rstrip("\n")
    while Atspi.Text.get_text(entry, 0, -1) != want:
        time.sleep(0.0005)
    print(f"seen {time.time() * 1000:.1f}", flush=True)
