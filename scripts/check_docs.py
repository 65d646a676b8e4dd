#!/usr/bin/env python3
"""Keeps docs/environment.md and docs/report.md in step with the program.

    check_docs.py env ROOT
        Every environment variable that src/ reads is named in docs/environment.md,
        and every STROVANE_/VOLNIX_ name there is read by src/.
    check_docs.py report ROOT STROVANE
        Runs each mode on the shipped examples (small inputs; the single angle with the
        switches that add members) and checks that every
        member of every report is named in the first column of a table of its mode's
        section of docs/report.md (or of the envelope's).

Exit status 1 with the missing names on standard error.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

NAME = re.compile(r'"((?:VOLNIX|STROVANE)_[A-Z0-9_]*[A-Z0-9])"')
# A file that builds names from a prefix and a literal suffix reads both prefixed names.
COMPOSED = '"VOLNIX_STROVANE_") +'
SUFFIX = re.compile(r'"([A-Z][A-Z0-9_]{3,}[A-Z0-9])"')


def names_read(src):
    names = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        text = path.read_text(encoding="utf-8")
        names.update(NAME.findall(text))
        if COMPOSED in text:
            for suffix in SUFFIX.findall(text):
                if not suffix.startswith(("VOLNIX_", "STROVANE_")):
                    names.update({"STROVANE_" + suffix, "VOLNIX_STROVANE_" + suffix})
    return names


def check_env(root):
    read = names_read(root / "src")
    doc = (root / "docs" / "environment.md").read_text(encoding="utf-8")
    documented = set(re.findall(r"`((?:VOLNIX|STROVANE)_[A-Z0-9_]+)`", doc))
    missing = sorted(read - documented)
    stale = sorted(documented - read)
    for n in missing:
        print(f"docs/environment.md does not name {n}, which src/ reads", file=sys.stderr)
    for n in stale:
        print(f"docs/environment.md names {n}, which src/ does not read", file=sys.stderr)
    return not missing and not stale


def doc_sections(path):
    """Heading -> the backquoted names in the first column of its tables."""
    sections, current = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            current = line[3:].strip()
            sections[current] = set()
        elif current and line.startswith("| `"):
            first = line.split("|")[1]
            sections[current].update(re.findall(r"`([^`]+)`", first))
    return sections


def keys(value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            out.add(k)
            keys(v, out)
    elif isinstance(value, list):
        for v in value:
            keys(v, out)
    return out


def check_report(root, strovane):
    ex = root / "schemas" / "v1" / "examples"
    cfg = str(ex / "spm_4p12s_drone.json")
    # Linear steel keeps the motor runs short; the members are those of a saturable run.
    linear = {"VOLNIX_STROVANE_LINEAR_STEEL_MU_REL": "1000"}
    runs = [
        # The switches that add members: the profile, the robust contours, the weighted stress.
        ("Single angle", [cfg, "--mesh-input", str(ex / "spm_4p12s_drone_mesh_full.json")],
         {**linear, "STROVANE_PROFILE": "1", "STROVANE_ROBUST_CONTOUR": "1",
          "VOLNIX_STROVANE_WEIGHTED_STRESS_TORQUE": "1"}),
        ("Sweep", [cfg, "--mesh-input", str(ex / "spm_4p12s_drone_mesh_sector.json"), "--sweep", "3"], linear),
        ("Batch", [cfg, "--batch-input", str(ex / "spm_4p12s_drone_batch.json")], linear),
    ]
    runs += [("Field", [str(p), "--mode", "field"], {}) for p in sorted(ex.glob("field_*.json"))]
    runs += [("Teaching", [str(p), "--mode", "teaching"], {}) for p in sorted(ex.glob("teaching_*.json"))]
    runs += [("Thermal", [str(p), "--mode", "thermal"], {"VOLNIX_THERMAL_ENABLED": "1"})
             for p in sorted(ex.glob("thermal_*.json"))]
    # The sections whose tables a mode's members may be named in.
    allowed = {"Single angle": ["Single angle"], "Sweep": ["Sweep", "Single angle"],
               "Batch": ["Batch", "Single angle"], "Field": ["Field"], "Teaching": ["Teaching", "Single angle"],
               "Thermal": ["Thermal"]}
    sections = doc_sections(root / "docs" / "report.md")
    ok = True
    base_env = {k: v for k, v in os.environ.items() if not k.startswith(("STROVANE_", "VOLNIX_"))}
    with tempfile.TemporaryDirectory() as tmp:
        for i, (mode, args, env) in enumerate(runs):
            out = os.path.join(tmp, f"{i}.json")
            p = subprocess.run([strovane] + args + ["-o", out], cwd=root, env={**base_env, **env},
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            if p.returncode != 0:
                print(f"{mode}: {' '.join(args)} failed: {p.stderr.decode(errors='replace')[-400:]}", file=sys.stderr)
                ok = False
                continue
            with open(out, encoding="utf-8") as fh:
                found = keys(json.load(fh), set())
            named = set(sections.get("Envelope", set()))
            for s in allowed[mode]:
                if s not in sections:
                    print(f"docs/report.md has no section '## {s}'", file=sys.stderr)
                    return False
                named |= sections[s]
            for k in sorted(found - named):
                print(f"docs/report.md, {mode}: member `{k}` of {os.path.basename(args[0])} is not described",
                      file=sys.stderr)
                ok = False
    return ok


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "env":
        return 0 if check_env(pathlib.Path(sys.argv[2])) else 1
    if len(sys.argv) >= 4 and sys.argv[1] == "report":
        return 0 if check_report(pathlib.Path(sys.argv[2]), os.path.abspath(sys.argv[3])) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
