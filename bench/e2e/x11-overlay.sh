#!/usr/bin/env bash
# Overlay show to first frame on Xvfb with openbox: present_overlay to the
# render acknowledgement of the WebKitGTK window, and to its first pixels on the screen.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/needs.bash
needs node Xvfb openbox xdotool xprop chromium
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/x11-overlay.mjs
