#!/usr/bin/env python3
"""Peak memory of the rotor sweep against one single-angle run, and its wall
time against the single runs of its own positions.

What a sweep holds should be bounded by its workers' working sets, whatever
its position count: each finished position keeps a few figures, not its
field summaries. This script runs, each as its own process of the program
(peak resident set from wait4's ru_maxrss, wall time from the clock):

  - one single-angle run of the case (the reference peak);
  - the sweeps asked for with --sweeps, as WORKERS:POSITIONS pairs
    (default 1:2, 1:36, 1:360, 8:36);
  - with --singles N, N single-angle runs one after another at the angles of
    an N-position sweep, on the default pool, against the N-position sweep
    with --workers (default 8), in wall time and in CPU time (the fair
    yardstick on a loaded machine, where the wall times stretch).

Each sweep's peak is printed with its ratio to the single run's, and its
growth per position over the smallest sweep of the same worker count. Peak
memory does not depend on the machine's load; the wall times do (the script
prints the load average at the start and the end).

    python3 bench/sweep_memory.py build/release/strovane [--config C --mesh M]
        [--sweeps 1:2,1:36,1:360,8:36] [--singles 36 --workers 8]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "schemas", "v1", "examples")


def run(cmd):
    """(wall s, peak RSS in MB, CPU s) of one process; exits on failure."""
    t = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"failed (status {status}): {' '.join(cmd)}")
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def load():
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--config", default=os.path.join(EXAMPLES, "spm_4p12s_drone.json"))
    ap.add_argument("--mesh", default=os.path.join(EXAMPLES, "spm_4p12s_drone_mesh_full.json"))
    ap.add_argument("--sweeps", default="1:2,1:36,1:360,8:36")
    ap.add_argument("--singles", type=int, default=0)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--pole-pairs", type=int, default=2, help="to turn the sweep's electrical angles into rotor angles")
    a = ap.parse_args()
    sweeps = [tuple(int(x) for x in s.split(":")) for s in a.sweeps.split(",") if s]
    print(load(), flush=True)
    with tempfile.TemporaryDirectory() as out:
        report = os.path.join(out, "report.json")
        base = [a.binary, a.config, "--mesh-input", a.mesh, "-o", report]
        wall1, peak1, cpu1 = run(base)
        print(f"single run: peak {peak1:.0f} MB, wall {wall1:.2f} s, cpu {cpu1:.2f} s", flush=True)
        smallest = {}
        for workers, positions in sweeps:
            wall, peak, cpu = run(base + ["--sweep", str(positions), "--workers", str(workers)])
            line = (f"sweep {workers} worker(s) x {positions} positions: peak {peak:.0f} MB = "
                    f"{peak / peak1:.2f}x the single run, wall {wall:.2f} s, cpu {cpu:.2f} s")
            if workers in smallest and positions > smallest[workers][0]:
                p0, m0 = smallest[workers]
                line += f", {1024 * (peak - m0) / (positions - p0):.0f} KB more a position than at {p0}"
            if workers not in smallest or positions < smallest[workers][0]:
                smallest[workers] = (positions, peak)
            print(line, flush=True)
        if a.singles > 0:
            n = a.singles
            total = total_cpu = 0.0
            for i in range(n):
                rotor_deg = 360.0 * i / n / a.pole_pairs
                wall, _, cpu = run(base + ["--rotor-angle-deg", repr(rotor_deg)])
                total += wall
                total_cpu += cpu
            wall, _, cpu = run(base + ["--sweep", str(n), "--workers", str(a.workers)])
            print(f"{n} single runs one after another: wall {total:.2f} s, cpu {total_cpu:.2f} s; the {n}-position "
                  f"sweep on {a.workers} workers: wall {wall:.2f} s ({total / wall:.2f}x faster), cpu {cpu:.2f} s "
                  f"({total_cpu / cpu:.2f}x less)", flush=True)
    print(load())


if __name__ == "__main__":
    main()
