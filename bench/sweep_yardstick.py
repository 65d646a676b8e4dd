#!/usr/bin/env python3
"""The rotor sweep's worker scaling against the machine's own yardstick.

sweep_bench compares N workers with one worker. On a virtual machine the
speed of one core is not fixed: the same one-worker sweep takes one of two
times from run to run (its memory-bound factorisations run about 1.35x
slower on some cores than on others), and N busy cores are never all fast.
This script runs, in each round and as separate processes of the program:

  - the sweep with N workers;
  - the sweep with one worker, alone;
  - N one-worker sweeps at once, one per core as the scheduler places them.

The last is what N cores give for N independent serial sweeps: the CPU time
of the N-worker sweep over the mean CPU time of those sweeps is the cost of
the program's own parallelism (pool, scheduling, shared memory), with the
machine's core-to-core and memory-traffic differences taken out. Printed as
medians over the rounds, with CPU time = user + system of each process.

    python3 bench/sweep_yardstick.py build/release/strovane [--rounds 5] [--workers 8] [--positions 36]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "schemas", "v1", "examples")


def start(binary, workers, positions, out_dir, tag):
    cmd = [binary, os.path.join(EXAMPLES, "spm_4p12s_drone.json"), "--mesh-input",
           os.path.join(EXAMPLES, "spm_4p12s_drone_mesh_full.json"), "--sweep", str(positions),
           "--workers", str(workers), "-o", os.path.join(out_dir, tag + ".json")]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def finish(procs):
    """Wait for every process; (wall s of the whole group, CPU s of each)."""
    cpu = {}
    while len(cpu) < len(procs):
        pid, status, usage = os.wait4(-1, 0)
        if not any(p.pid == pid for p in procs):
            continue
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit(f"a sweep failed (status {status})")
        cpu[pid] = usage.ru_utime + usage.ru_stime
    return [cpu[p.pid] for p in procs]


def timed(procs_factory):
    t = time.monotonic()
    procs = procs_factory()
    cpu = finish(procs)
    return time.monotonic() - t, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--positions", type=int, default=36)
    a = ap.parse_args()
    n = a.workers
    rows = {"wall_Nw": [], "cpu_Nw": [], "wall_1w": [], "cpu_1w": [], "cpu_1w_concurrent": []}
    with tempfile.TemporaryDirectory() as out:
        for r in range(a.rounds):
            wall_n, cpu_n = timed(lambda: [start(a.binary, n, a.positions, out, "n")])
            wall_1, cpu_1 = timed(lambda: [start(a.binary, 1, a.positions, out, "one")])
            _, cpu_c = timed(lambda: [start(a.binary, 1, a.positions, out, f"c{k}") for k in range(n)])
            rows["wall_Nw"].append(wall_n)
            rows["cpu_Nw"].append(cpu_n[0])
            rows["wall_1w"].append(wall_1)
            rows["cpu_1w"].append(cpu_1[0])
            rows["cpu_1w_concurrent"].append(statistics.mean(cpu_c))
            print(f"round {r + 1}: {n} workers wall {wall_n:.3f} s cpu {cpu_n[0]:.3f} s | one worker wall "
                  f"{wall_1:.3f} s cpu {cpu_1[0]:.3f} s | {n} one-worker sweeps at once, cpu each "
                  f"{min(cpu_c):.3f}-{max(cpu_c):.3f} s (mean {statistics.mean(cpu_c):.3f})", flush=True)
    m = {k: statistics.median(v) for k, v in rows.items()}
    print(f"medians over {a.rounds} rounds, {a.positions} positions:")
    print(f"  cpu {n}w / cpu 1w alone            {m['cpu_Nw'] / m['cpu_1w']:.3f}")
    print(f"  cpu {n}w / cpu 1w, {n} at once       {m['cpu_Nw'] / m['cpu_1w_concurrent']:.3f}")
    print(f"  speed-up (1w alone / {n}w wall)     {m['wall_1w'] / m['wall_Nw']:.2f}  "
          f"efficiency {m['wall_1w'] / m['wall_Nw'] / n:.3f}")
    print(f"  speed-up against the yardstick    {m['cpu_1w_concurrent'] / m['wall_Nw']:.2f}  "
          f"efficiency {m['cpu_1w_concurrent'] / m['wall_Nw'] / n:.3f}")


if __name__ == "__main__":
    main()
