#!/usr/bin/env bash
# Installs what is missing, builds the program alone (the Release
# configuration, in build/release; no test source is compiled) and runs the
# main job and the shipped examples, saying what it ran. scripts/test.sh
# then builds the tests in the same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/configure-release.sh
cmake --build build/release -j"$(nproc)" --target strovane

BIN=build/release/strovane
OUT=build/release/main-job
mkdir -p "$OUT"
status=0

echo "== ran: $BIN help"
"$BIN" help

# Motor solve: the default configuration with its solve mesh artifact.
CONFIG=schemas/v1/examples/spm_4p12s_drone.json
MESH=schemas/v1/examples/spm_4p12s_drone_mesh_full.json
if [ -f "$CONFIG" ] && [ -f "$MESH" ]; then
  echo "== ran: $BIN $CONFIG --mesh-input $MESH -o $OUT/spm_4p12s_drone.solve_report.json"
  if ! "$BIN" "$CONFIG" --mesh-input "$MESH" -o "$OUT/spm_4p12s_drone.solve_report.json"; then
    echo "== motor solve FAILED" >&2
    status=1
  fi
else
  echo "== not run: motor solve (needs $CONFIG and $MESH, not shipped yet)"
fi

# Generic field problems.
shopt -s nullglob
field_examples=(schemas/v1/examples/field_*.json)
if [ ${#field_examples[@]} -eq 0 ]; then
  echo "== not run: field mode (no schemas/v1/examples/field_*.json shipped yet)"
fi
for f in "${field_examples[@]}"; do
  name=$(basename "$f" .json)
  echo "== ran: $BIN $f --mode field -o $OUT/$name.report.json"
  if ! "$BIN" "$f" --mode field -o "$OUT/$name.report.json"; then
    echo "== field example $f FAILED" >&2
    status=1
  fi
done
exit $status
