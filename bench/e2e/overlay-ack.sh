#!/usr/bin/env bash
# present_overlay to the overlay page's render acknowledgement in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/overlay-ack.mjs
