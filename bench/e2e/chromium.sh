#!/usr/bin/env bash
# Start-up and idle memory of the program with its main window in Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/chromium.mjs
