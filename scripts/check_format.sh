#!/usr/bin/env bash
# Checks that the C++ lines changed since the tree was formatted follow
# .clang-format. The base is the last commit listed in .git-blame-ignore-revs
# (the tree-wide formatting commit), or STROVANE_FORMAT_BASE when set; only
# lines that differ from it are checked, so code nobody has touched since
# keeps its form. Without a base (no such commit recorded, or not in this
# clone) there is nothing to compare to and the check passes.
set -euo pipefail
cd "$(dirname "$0")/.."

base="${STROVANE_FORMAT_BASE:-}"
if [ -z "$base" ] && [ -f .git-blame-ignore-revs ]; then
  base=$(grep -E '^[0-9a-f]{40}$' .git-blame-ignore-revs | tail -n 1 || true)
fi
if [ -z "$base" ]; then
  echo "format check: no formatting commit recorded, nothing to compare to"
  exit 0
fi
if ! git rev-parse --verify --quiet "${base}^{commit}" >/dev/null; then
  echo "format check: base ${base} is not in this clone, nothing to compare to"
  exit 0
fi
if ! command -v git-clang-format >/dev/null || ! command -v clang-format >/dev/null; then
  echo "format check: clang-format and git-clang-format are needed" >&2
  exit 1
fi

# git clang-format prints the changes it would make as a diff (its exit
# status does not tell, before LLVM 15); nothing after "diff --git" is clean.
if ! out=$(git clang-format --diff --extensions cpp,hpp,h,cc "$base" -- 2>&1); then
  echo "$out" >&2
  exit 1
fi
if grep -q '^diff --git' <<<"$out"; then
  echo "$out"
  echo "format check: lines changed since ${base} differ from .clang-format;" \
       "run: git clang-format ${base}" >&2
  exit 1
fi
echo "format check: lines changed since ${base} are formatted"
