#!/usr/bin/env bash
# Dictation timings on the main road and idle page memory.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} VOKRA_SERVER_BIN=${VOKRA_SERVER_BIN:-$BUILD/server/vokra-server} \
  node bench/e2e/dictation.mjs
