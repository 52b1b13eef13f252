#!/usr/bin/env bash
# Main page load figures and the JavaScript size of each page.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
VOKRA_BIN=${VOKRA_BIN:-$BUILD/src/main/vokra} node bench/e2e/mainpage.mjs
