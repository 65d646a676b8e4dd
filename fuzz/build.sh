#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) through CMake, over
# the whole library, into build/fuzz (scripts/test.sh builds them in its
# clang sanitizer tree instead, beside the tests, from the same objects):
#   json_reader_fuzz     the JSON reader (generic values, records, skipping)
#   document_reader_fuzz the motor configuration, solve mesh artifact and
#                        field problem readers and their checks
#   fuzz/build.sh && ./build/fuzz/json_reader_fuzz -max_total_time=60 fuzz/corpus
# With COVERAGE=1 the targets are built for llvm-cov instead of fuzzing, into
# build/fuzz-cov with a _cov suffix (source-based coverage; replay a corpus
# with -runs=0). CLANG names the compiler (default: clang++).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
coverage=OFF
if [ "${COVERAGE:-0}" = 1 ]; then
  out="$root/build/fuzz-cov"
  coverage=ON
fi
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="${CLANG:-clang++}" \
  -DCMAKE_C_COMPILER="${CLANG_C:-clang}" -DSTROVANE_BUILD_TESTS=OFF -DSTROVANE_FUZZ=ON \
  -DSTROVANE_FUZZ_COVERAGE=$coverage >/dev/null
cmake --build "$out" -j"${JOBS:-4}" --target json_reader_fuzz document_reader_fuzz
echo "built in $out"
