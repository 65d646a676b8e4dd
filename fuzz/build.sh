#!/bin/sh
# Builds the libFuzzer targets with clang 14 (ASan + UBSan), outside CMake:
#   json_reader_fuzz     the JSON reader (generic values, records, skipping)
#   document_reader_fuzz the motor configuration, solve mesh artifact and
#                        field problem readers and their checks
#   fuzz/build.sh && ./build/fuzz/json_reader_fuzz -max_total_time=60 fuzz/corpus
# With COVERAGE=1 the targets are built for llvm-cov instead of fuzzing
# (source-based coverage; replay a corpus with -runs=0).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
mkdir -p "$out"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
suffix=""
if [ "${COVERAGE:-0}" = 1 ]; then
  flags="-std=c++20 -g -O0 -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping"
  suffix="_cov"
fi
json="$root/src/json/reader.cpp $root/src/json/value.cpp $root/src/json/sink.cpp \
  $root/src/json/error.cpp $root/src/json/number_format.cpp $root/src/common/text.cpp"
# shellcheck disable=SC2086
clang++-14 $flags -ffp-contract=off -I"$root/src" \
  "$root/fuzz/json_reader_fuzz.cpp" $json \
  -o "$out/json_reader_fuzz$suffix"
echo "built $out/json_reader_fuzz$suffix"
# shellcheck disable=SC2086
clang++-14 $flags -ffp-contract=off -I"$root/src" \
  "$root/fuzz/document_reader_fuzz.cpp" $json \
  "$root/src/motor/config.cpp" "$root/src/motor/validate.cpp" \
  "$root/src/solve/types.cpp" "$root/src/solve/mesh_metadata.cpp" "$root/src/mesh/types.cpp" "$root/src/mesh/reader.cpp" \
  "$root/src/field/document.cpp" "$root/src/field/validate.cpp" "$root/src/assembly/triangle.cpp" \
  -o "$out/document_reader_fuzz$suffix"
echo "built $out/document_reader_fuzz$suffix"
