#!/usr/bin/env bash
# Listening frames the overlay page keeps up with in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/overlay.mjs
