#!/usr/bin/env bash
# Clean-up text benchmarks (Vitest bench, in the front end's toolchain).
set -euo pipefail
cd "$(dirname "$0")/../../frontend"
# The configuration is read in place: bundling it writes a file into
# node_modules, which a user who does not own the tree may not do.
exec npx vitest bench --run --configLoader runner --dir ../bench/cleanup --environment node
