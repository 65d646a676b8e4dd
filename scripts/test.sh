#!/usr/bin/env bash
# Checks the formatting of the lines changed since the tree was formatted, then
# builds the normal (Release) and the ASan+UBSan configurations and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check_format.sh
JOBS=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSTROVANE_WERROR=ON >/dev/null
cmake --build build/release -j"$JOBS"
(cd build/release && ctest --output-on-failure -j"$JOBS")
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTROVANE_SANITIZE=ON -DSTROVANE_WERROR=ON >/dev/null
cmake --build build/asan -j"$JOBS"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$JOBS")
