#!/usr/bin/env bash
# XTest push-to-talk to ptt-down, and paste against xdotool type (read back
# through the page and through AT-SPI), on Xvfb with openbox.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/needs.bash
needs node Xvfb openbox xdotool xprop chromium python3 dbus-daemon
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/x11-input.mjs
# The same paste and typing into a GTK entry, read back through AT-SPI.
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/x11-atspi.mjs
