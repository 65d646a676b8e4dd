#!/usr/bin/env python3
"""Compiles every source of a built tree that includes a SuiteSparse header
once more against another release's public headers, syntax only (seconds):
the tree's own headers are those of the distribution (Debian 12: CHOLMOD 3.0),
and an interface that changed in a later release (SuiteSparse 7, CHOLMOD 5)
would otherwise be seen only by a user who builds on it.

    scripts/check_suitesparse7.py BUILD_DIR [INCLUDE_DIR]

INCLUDE_DIR (default: $SUITESPARSE7_INCLUDE, else the first
shared/deps/suitesparse-7.8.3/include beside the repository or beside one of
the folders above it, as a clone made next to the checkout finds it) holds
cholmod.h and SuiteSparse_config.h of that release. Without it the check says
that it is skipped and passes. The sources are those whose dependency files
(written by the tree's build) name a header of the tree's CHOLMOD include
folder; each is compiled with the tree's own command and flags, the other
folder in place of that one.
"""
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def include_dir(argv):
    if len(argv) > 2:
        return pathlib.Path(argv[2])
    if os.environ.get("SUITESPARSE7_INCLUDE"):
        return pathlib.Path(os.environ["SUITESPARSE7_INCLUDE"])
    relative = pathlib.Path("shared") / "deps" / "suitesparse-7.8.3" / "include"
    for folder in ROOT.parents:
        if (folder / relative / "cholmod.h").is_file():
            return folder / relative
    return ROOT.parent / relative


def cached(build, key):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        m = re.match(re.escape(key) + r":[A-Z]+=(.*)$", line)
        if m:
            return m.group(1)
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = pathlib.Path(argv[1]).resolve()
    other = include_dir(argv)
    if not (other / "cholmod.h").is_file():
        print(f"SuiteSparse 7 header check skipped: no cholmod.h in {other} (set SUITESPARSE7_INCLUDE)")
        return 0
    other = other.resolve()
    ours = cached(build, "CHOLMOD_INCLUDE_DIR")
    if not ours:
        print(f"no CHOLMOD_INCLUDE_DIR in {build}/CMakeCache.txt", file=sys.stderr)
        return 2
    ours = os.path.realpath(ours)
    entries = json.loads((build / "compile_commands.json").read_text())
    checked, failed = [], []
    for e in entries:
        args = shlex.split(e["command"])
        out = args[args.index("-o") + 1]
        dep = pathlib.Path(e["directory"]) / (out + ".d")
        if not dep.is_file():
            print(f"no dependency file {dep}: build {build} first", file=sys.stderr)
            return 2
        if ours + "/" not in dep.read_text():
            continue
        cmd = []
        skip = False
        for a, nxt in zip(args, args[1:] + [""]):
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a in ("-MD", "-MMD", "-c"):
                continue
            if a in ("-isystem", "-I") and os.path.realpath(nxt) == ours:
                cmd += [a, str(other)]
                skip = True
                continue
            cmd.append(a)
        cmd.append("-fsyntax-only")
        name = os.path.relpath(e["file"], ROOT)
        r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
        checked.append(name)
        if r.returncode != 0:
            failed.append(name)
            sys.stderr.write(r.stdout + r.stderr)
    if not checked:
        print(f"no source of {build} includes a header of {ours}", file=sys.stderr)
        return 1
    print(f"SuiteSparse 7 headers ({other}): {len(checked) - len(failed)} of {len(checked)} sources compile")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
