#!/usr/bin/env python3
"""Checks the layer order of src/: a folder may include only its own headers
and those of folders on a lower layer. Folders on the same layer may not
include each other. A placed sub-folder (solve/problem) is a unit of its own,
on a layer above its parent when the parent is placed: the sub-folder may
include the parent, the parent never the sub-folder. Exit status 1 lists
every include that breaks the order.

    scripts/check_layers.py [SRC_DIR]     (default: src/ beside this script)
"""
import pathlib
import re
import sys

# Lowest layer first. src/main.cpp sits above every layer.
LAYERS = [
    ["common", "strovane"],  # strovane/: the generated build-information header
    ["json", "sparse"],
    ["mesh"],
    ["assembly", "magnet_fraction"],
    ["motor", "materials"],
    ["sources"],
    ["field"],
    ["postprocess", "schema", "thermal"],
    # The field post-processing in floors: the air-gap records and switches
    # (postprocess/ itself), the torque methods, the field summary.
    ["postprocess/torque"],
    ["postprocess/summary"],
    # The motor solve in three floors: building the problem of one rotor
    # position, the nonlinear solve of one angle, the run drivers.
    ["solve/problem", "teaching"],
    ["solve/nonlinear"],
    ["solve/drivers"],
    ["run_config"],
]

RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}


def misplaced_sub_folders(rank):
    """Placed sub-folders not on a layer above their placed parent: on the
    parent's layer or below it, the two could not be ordered as floors."""
    return [f"{folder} is not above its parent {folder.split('/')[0]}"
            for folder in rank
            if "/" in folder and folder.split("/")[0] in rank and rank[folder] <= rank[folder.split("/")[0]]]


TOP = len(LAYERS)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def unit_of(rel):
    """The placed folder a path relative to src/ belongs to: a two-level
    folder such as solve/problem when it is placed, else the top folder."""
    parts = rel.split("/")
    if len(parts) > 2 and "/".join(parts[:2]) in RANK:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else None


def layer_of(rel):
    """Layer of a path relative to src/; None for an unplaced folder."""
    if rel == "main.cpp":
        return TOP
    unit = unit_of(rel)
    return RANK.get(unit) if unit else None


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            found.append(f"{rel}: folder has no layer (add it to LAYERS in scripts/check_layers.py)")
            continue
        for line_no, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(text)
            if not m:
                continue
            header = m.group(1)
            if "/" not in header:
                continue  # a header beside the file
            if unit_of(header) == unit_of(rel):
                continue
            theirs = layer_of(header)
            if theirs is None:
                found.append(f"{rel}:{line_no}: includes {header} from a folder that has no layer")
            elif theirs >= own:
                kind = "the same layer" if theirs == own else "a higher layer"
                if unit_of(rel) and unit_of(header).startswith(unit_of(rel) + "/"):
                    kind += f" (its own sub-folder {unit_of(header)})"
                found.append(f"{rel}:{line_no}: includes {header} from {kind}")
    return found


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        print(f"check_layers: {src} is not a directory", file=sys.stderr)
        return 2
    misplaced = misplaced_sub_folders(RANK)
    if misplaced:
        for m in misplaced:
            print(f"check_layers: LAYERS: {m}", file=sys.stderr)
        return 2
    found = violations(src)
    for v in found:
        print(v, file=sys.stderr)
    if found:
        print(f"check_layers: {len(found)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
