# Presses and releases keys by key code through XTest, as a keyboard does:
# "xtest_keys.py 108:down 108:up" on the display named by DISPLAY. Key codes,
# not key names, so a key is the same physical key whatever the layout
# maps onto it.
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the X display")
for step in sys.argv[1:]:
    code, _, direction = step.partition(":")
    if direction not in ("down", "up") or not code.isdigit():
        sys.exit(f"not a key step: {step}")
    xtst.XTestFakeKeyEvent(display, int(code), direction == "down", 0)
# Sent and handled by the server before this returns.
x11.XSync(display, 0)
x11.XCloseDisplay(display)
