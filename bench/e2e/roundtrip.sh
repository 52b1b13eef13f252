#!/usr/bin/env bash
# Bridge round trip, start-up and idle memory of the real program.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/roundtrip.mjs
