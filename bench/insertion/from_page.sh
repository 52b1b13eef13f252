#!/usr/bin/env bash
# Context and paste commands called from a page of the real program on the simulated desktop.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/insertion/from_page.mjs
