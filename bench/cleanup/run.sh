#!/usr/bin/env bash
# Clean-up text benchmarks (Vitest bench, in the front end's toolchain).
set -euo pipefail
cd "$(dirname "$0")/../../frontend"
exec npx vitest bench --run --dir ../bench/cleanup --environment node
