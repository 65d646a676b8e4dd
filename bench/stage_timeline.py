#!/usr/bin/env python3
"""Wall time of the stretches of a whole single-angle run, from the moments its
progress lines arrive on standard error: start to the "loading" line (read,
UTF-8 check, parse), the solve's "asm=" line to the "peak B" line (the field
summary), that line to "wrote report" (render, write, flush), and the whole
process. Builds run in alternating rounds; medians and minima per build.

    VOLNIX_STROVANE_LINEAR_STEEL_MU_REL=1000 python3 bench/stage_timeline.py \\
        CONFIG MESH --rounds 6 build-a/strovane build-b/strovane
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time


def one_run(binary, config, mesh, report):
    t0 = time.monotonic()
    p = subprocess.Popen([binary, config, "--mesh-input", mesh, "-o", report], stderr=subprocess.PIPE,
                         stdout=subprocess.DEVNULL)
    at = {}
    for line in p.stderr:
        t = time.monotonic() - t0
        text = line.decode(errors="replace")
        for key, start in (("loading", "strovane: loading"), ("peak", "strovane: peak B"),
                           ("wrote", "strovane: wrote report")):
            if text.startswith(start):
                at[key] = t
        if "asm=" in text:
            at["solved"] = t
    if p.wait() != 0 or len(at) != 4:
        raise SystemExit(f"{binary}: run failed or printed an unexpected progress")
    total = time.monotonic() - t0
    return {"start to parsed": at["loading"], "field summary": at["peak"] - at["solved"],
            "report": at["wrote"] - at["peak"], "whole run": total}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("config")
    ap.add_argument("mesh")
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    report = os.path.join(tempfile.mkdtemp(prefix="stage-timeline-"), "report.json")
    runs = {b: [] for b in a.binaries}
    for _ in range(a.rounds):
        for b in a.binaries:
            runs[b].append(one_run(os.path.abspath(b), a.config, a.mesh, report))
    for b, rs in runs.items():
        cells = [f"{k} {1000 * statistics.median(r[k] for r in rs):.0f} ms (min {1000 * min(r[k] for r in rs):.0f})"
                 for k in rs[0]]
        print(f"{b}: " + ", ".join(cells))
    os.remove(report)


if __name__ == "__main__":
    main()
