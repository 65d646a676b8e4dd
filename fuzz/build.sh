#!/bin/sh
# Builds the JSON reader fuzz target with clang 14 and libFuzzer, outside CMake.
#   fuzz/build.sh && ./build/fuzz/json_reader_fuzz -max_total_time=60 fuzz/corpus
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/fuzz"
mkdir -p "$out"
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -ffp-contract=off -I"$root/src" \
  "$root/fuzz/json_reader_fuzz.cpp" \
  "$root/src/json/reader.cpp" "$root/src/json/value.cpp" "$root/src/json/sink.cpp" \
  "$root/src/json/error.cpp" "$root/src/json/number_format.cpp" "$root/src/common/text.cpp" \
  -o "$out/json_reader_fuzz"
echo "built $out/json_reader_fuzz"
