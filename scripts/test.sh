#!/usr/bin/env bash
# Checks the formatting of the lines changed since the tree was formatted,
# builds the Release configuration (build/release, shared with
# scripts/setup.sh) with the benchmarks and runs every test in it twice: as
# built, and with STROVANE_CHOLMOD_FACTORISATION_ONLY set, the path of any CHOLMOD release
# other than the one the parallel row factorisation reproduces. Then compiles
# the sources that include a SuiteSparse header against SuiteSparse 7's
# headers (where ../shared/deps has them, or SUITESPARSE7_INCLUDE names
# them), and builds the ASan+UBSan configuration and runs every test in it.
# Where clang is installed that build is clang's and carries the libFuzzer
# targets too, each run a few seconds on its seed corpus; with GCC alone
# there are none. Each stage says its wall and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
stage() {
  local TIMEFORMAT="== $1: %R s wall, %U s user + %S s sys"
  shift
  time "$@"
}
stage "dependencies" bash scripts/install-deps.sh
stage "format check" bash scripts/check_format.sh

stage "Release configure" bash scripts/configure-release.sh
# The benchmarks carry the performance figures of docs/performance.md: they
# are built with the tests so that a change of an interface they call cannot
# leave them behind unnoticed (they are not run here).
cmake -S . -B build/release -DSTROVANE_BUILD_BENCH=ON >/dev/null
stage "Release build" cmake --build build/release -j"$JOBS"
stage "Release tests" ctest --test-dir build/release --output-on-failure -j"$JOBS"
# Every factorisation CHOLMOD's own: on the release the parallel one
# reproduces the reports keep their bits, so every test holds as it is.
STROVANE_CHOLMOD_FACTORISATION_ONLY=1 stage "Release tests, CHOLMOD's factorisation only" \
  ctest --test-dir build/release --output-on-failure -j"$JOBS"
stage "SuiteSparse 7 headers" python3 scripts/check_suitesparse7.py build/release

# The sanitizer build: -O1 with line tables is what the sanitizers need for
# their reports, and compiles in about half the time of -O2 -g. Its warnings
# are the Release build's business (clang's set differs from GCC's).
SAN=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
fuzz=0
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  fuzz=1
  dir=build/asan-fuzz
  SAN+=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DSTROVANE_FUZZ=ON)
else
  echo "clang++ not found: the sanitizer build is GCC's, without the fuzz targets"
  dir=build/asan
  SAN+=(-DSTROVANE_SANITIZE=ON)
fi
stage "ASan+UBSan configure" cmake -S . -B "$dir" "${SAN[@]}" >/dev/null
stage "ASan+UBSan build" cmake --build "$dir" -j"$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stage "ASan+UBSan tests" ctest --test-dir "$dir" --output-on-failure -j"$JOBS"
if [ "$fuzz" = 1 ]; then
  for target in json_reader_fuzz:corpus document_reader_fuzz:corpus_documents; do
    corpus=$(mktemp -d)
    cp -r "fuzz/${target#*:}/." "$corpus"
    if ! "$dir/${target%%:*}" -max_total_time=5 -max_len=4096 "$corpus" >"$corpus.log" 2>&1; then
      cat "$corpus.log"
      exit 1
    fi
    echo "${target%%:*}: $(tail -n 1 "$corpus.log")"
    rm -rf "$corpus" "$corpus.log"
  done
fi
