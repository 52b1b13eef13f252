#!/usr/bin/env bash
# Key-down on the simulated desktop to ptt-down in a page; see ptt_latency.mjs.
set -euo pipefail
cd "$(dirname "$0")/../.."
VOKRA_BIN=${VOKRA_BIN:-${BUILD:-build}/src/main/vokra} node bench/keyboard/ptt_latency.mjs
