#!/usr/bin/env bash
# Checks the formatting of the lines changed since the tree was formatted, then builds the normal
# (Release) and the ASan+UBSan configurations and runs every test in both, and in a Release build that
# uses CHOLMOD's own factorisation throughout (as against another CHOLMOD release); where clang is
# installed, also builds the fuzz targets and runs each a few seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check_format.sh
JOBS=$(nproc)
# The Release and CHOLMOD-only builds differ in one source file: compiled through a cache kept in
# build/, the second build costs that file and the links.
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR="$PWD/build/ccache" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSTROVANE_WERROR=ON "${LAUNCHER[@]}" >/dev/null
cmake --build build/release -j"$JOBS"
(cd build/release && ctest --output-on-failure -j"$JOBS")
# The path of any other CHOLMOD release: CHOLMOD's own factorisation at every
# size (the whole Release suite, some 40 s beside the build).
cmake -S . -B build/cholmod-only -DCMAKE_BUILD_TYPE=Release -DSTROVANE_WERROR=ON \
  -DSTROVANE_CHOLMOD_FACTORISATION_ONLY=ON "${LAUNCHER[@]}" >/dev/null
cmake --build build/cholmod-only -j"$JOBS"
(cd build/cholmod-only && ctest --output-on-failure -j"$JOBS")
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTROVANE_SANITIZE=ON -DSTROVANE_WERROR=ON >/dev/null
cmake --build build/asan -j"$JOBS"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$JOBS")
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  JOBS=$JOBS bash fuzz/build.sh
  for target in json_reader_fuzz:corpus document_reader_fuzz:corpus_documents; do
    corpus=$(mktemp -d)
    cp -r "fuzz/${target#*:}/." "$corpus"
    if ! "build/fuzz/${target%%:*}" -max_total_time=5 -max_len=4096 "$corpus" >"$corpus.log" 2>&1; then
      cat "$corpus.log"
      exit 1
    fi
    echo "${target%%:*}: $(tail -n 1 "$corpus.log")"
    rm -rf "$corpus" "$corpus.log"
  done
else
  echo "clang++ not found: fuzz targets not built"
fi
