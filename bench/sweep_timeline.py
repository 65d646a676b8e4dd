#!/usr/bin/env python3
"""Where the cores of a rotor sweep go idle: a busy-thread timeline.

Runs one sweep as a process of the program and samples the CPU time of each
of its threads (/proc/PID/task/*/stat, utime + stime) every --interval
seconds, while the sweep's own standard-error lines mark its stretches:

  set-up   start to the live mesh line (read, parse, the solve context);
  seed     to "warm-start seed ready" (the position every other one starts from);
  stage    to the last position's progress line;
  tail     the end of the stage, from the moment its busy thread count drops
           below the stage's level for good (workers - 0.5, or 0.9 of the
           stage's median when other work loads the machine);
  report   to "wrote report" (metrics, render, write).

For each stretch: wall time, CPU time, the mean number of busy threads, and
the idle core-seconds (workers x wall - CPU): the machine the sweep leaves
unused. With --bins the timeline itself is printed (busy threads per bin).
Thread CPU time ticks at the kernel's clock (usually 10 ms), so stretches
shorter than a few ticks are only roughly measured. The figures depend on
the machine's load (printed at start and end).

    python3 bench/sweep_timeline.py build/release/strovane [--workers 8] [--positions 36]
        [--config C --mesh M] [--rounds 3] [--bins 40]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "schemas", "v1", "examples")
TICK = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """CPU seconds of each live thread of pid, by thread id."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = (int(fields[11]) + int(fields[12])) / TICK
        except (OSError, IndexError, ValueError):
            pass
    return out


def one_sweep(a, report):
    cmd = [a.binary, a.config, "--mesh-input", a.mesh, "--sweep", str(a.positions), "--workers", str(a.workers),
           "-o", report]
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    marks = {}
    loaded_lines = []

    def read_stderr():
        for line in p.stderr:
            t = time.monotonic() - t0
            text = line.decode(errors="replace")
            if text.startswith("VOLNIX_FIELD_MESH"):
                marks.setdefault("mesh", t)
            elif text.startswith("strovane: cross-position warm-start seed ready"):
                marks["seed"] = t
            elif "] elec=" in text:
                marks["last_position"] = t
                loaded_lines.append(t)
            elif text.startswith("strovane: wrote report"):
                marks["wrote"] = t

    reader = threading.Thread(target=read_stderr)
    reader.start()
    samples = []  # (t, total CPU seconds of all threads so far)
    seen = {}
    while p.poll() is None:
        now = thread_cpu(p.pid)
        seen.update(now)  # threads that ended keep their last reading
        samples.append((time.monotonic() - t0, sum(seen.values())))
        time.sleep(a.interval)
    reader.join()
    end = time.monotonic() - t0
    if p.returncode != 0 or not {"mesh", "seed", "last_position", "wrote"} <= marks.keys():
        sys.exit(f"the sweep failed or printed an unexpected progress (rc {p.returncode}, marks {sorted(marks)})")
    return samples, marks, end


def cpu_at(samples, t):
    """CPU seconds used up to time t, linearly between samples."""
    prev = (0.0, 0.0)
    for s in samples:
        if s[0] >= t:
            if s[0] == prev[0]:
                return s[1]
            return prev[1] + (s[1] - prev[1]) * (t - prev[0]) / (s[0] - prev[0])
        prev = s
    return samples[-1][1] if samples else 0.0


def tail_start(samples, workers, stage_start, stage_end, interval):
    """Start of the stage's tail: the first moment after which the busy thread
    count (over a window of ten samples) never again reaches the stage's
    level, workers - 0.5 or, on a machine that other work loads, 0.9 of the
    stage's median busy count."""
    window = 10 * interval
    busy_at = lambda t: (cpu_at(samples, t) - cpu_at(samples, t - window)) / window
    levels = []
    t = stage_start + window
    while t <= stage_end:
        levels.append(busy_at(t))
        t += interval
    if not levels:
        return stage_start
    level = min(workers - 0.5, 0.9 * statistics.median(levels))
    t = stage_end
    while t - window > stage_start:
        if busy_at(t) >= level:
            return t
        t -= interval
    return stage_start


def stretches(samples, marks, end, a):
    stage_end = marks["last_position"]
    tail = tail_start(samples, a.workers, marks["seed"], stage_end, a.interval)
    bounds = [("set-up", 0.0, marks["mesh"]), ("seed", marks["mesh"], marks["seed"]),
              ("stage", marks["seed"], tail), ("tail", tail, stage_end), ("report", stage_end, end),
              ("whole", 0.0, end)]
    rows = {}
    for name, lo, hi in bounds:
        wall = max(hi - lo, 0.0)
        cpu = cpu_at(samples, hi) - cpu_at(samples, lo)
        rows[name] = {"wall": wall, "cpu": cpu, "idle": a.workers * wall - cpu}
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--config", default=os.path.join(EXAMPLES, "spm_4p12s_drone.json"))
    ap.add_argument("--mesh", default=os.path.join(EXAMPLES, "spm_4p12s_drone_mesh_full.json"))
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--positions", type=int, default=36)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--interval", type=float, default=0.01)
    ap.add_argument("--bins", type=int, default=0)
    a = ap.parse_args()
    a.binary = os.path.abspath(a.binary)
    print("load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()), flush=True)
    all_rows = []
    with tempfile.TemporaryDirectory() as out:
        for r in range(a.rounds):
            samples, marks, end = one_sweep(a, os.path.join(out, "report.json"))
            rows = stretches(samples, marks, end, a)
            all_rows.append(rows)
            print(f"round {r + 1}: " + ", ".join(
                f"{k} {v['wall']:.2f} s ({v['cpu'] / v['wall'] if v['wall'] > 0 else 0:.1f} busy)"
                for k, v in rows.items()), flush=True)
            if a.bins > 0:
                step = end / a.bins
                busy = [(cpu_at(samples, (k + 1) * step) - cpu_at(samples, k * step)) / step for k in range(a.bins)]
                print("  busy threads per %.0f ms: " % (1000 * step) + " ".join(f"{b:.1f}" for b in busy))
    print(f"medians over {a.rounds} rounds, {a.positions} positions on {a.workers} workers:")
    whole_idle = statistics.median(r["whole"]["idle"] for r in all_rows)
    for k in all_rows[0]:
        wall = statistics.median(r[k]["wall"] for r in all_rows)
        cpu = statistics.median(r[k]["cpu"] for r in all_rows)
        idle = statistics.median(r[k]["idle"] for r in all_rows)
        share = f", {100 * idle / whole_idle:.0f} % of the idle" if k != "whole" and whole_idle > 0 else ""
        print(f"  {k:7s} wall {wall:7.3f} s  cpu {cpu:7.3f} s  busy {cpu / wall if wall > 0 else 0:4.1f}  "
              f"idle {idle:7.3f} core-s{share}")
    print("load average " + " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
