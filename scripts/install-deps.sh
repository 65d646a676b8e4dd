#!/usr/bin/env bash
# Installs the Debian packages the build needs; silent and quick when all are present.
set -euo pipefail
PKGS=(g++ cmake make git pkg-config libtbb-dev libsuitesparse-dev libgtest-dev libgmock-dev googletest libbenchmark-dev python3 clang-format ccache)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
