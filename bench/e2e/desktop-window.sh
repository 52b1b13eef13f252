#!/usr/bin/env bash
# Start to the main page drawn in its real window, and idle memory shown and
# hidden beside an empty Chromium, on Xvfb with openbox.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/needs.bash
needs node Xvfb openbox xdotool xwd xprop chromium
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/desktop-window.mjs
