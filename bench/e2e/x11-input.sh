#!/usr/bin/env bash
# XTest push-to-talk to ptt-down, and paste against xdotool type, on Xvfb with openbox.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/x11-input.mjs
