#!/usr/bin/env bash
# Configures the Release build in build/release, the one tree that
# scripts/setup.sh (the program) and scripts/test.sh (the tests) both build,
# so that neither compiles again what the other compiled. Warnings are errors
# under CI=true; otherwise the tree keeps the setting it has (off at first).
set -euo pipefail
cd "$(dirname "$0")/.."
args=(-DCMAKE_BUILD_TYPE=Release)
if [ "${CI:-}" = true ]; then args+=(-DSTROVANE_WERROR=ON); fi
cmake -S . -B build/release "${args[@]}" >/dev/null
