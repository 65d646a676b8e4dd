#!/usr/bin/python3
"""Every torque method of the field summary against the virtual-work cogging torque.

The example motor with no current (linear steel, mu_r 1000) on full models
drawn by tools/mesh/spm_gmsh.py at rotor angle theta, for each mesh size
factor: the co-energy derivative of the one discrete model,

    T = [W'(theta + d) - W'(theta - d)] / (2 d),

with the mesh's rotor nodes turned by -+ d and the gap's nodes sheared to
match (the "same mesh" virtual work of virtual_work_study.py), d = 0.05
degrees by default. The centred difference of a cogging harmonic of order q
is sin(q d)/(q d) of its torque: 0.05 % low for the 10-pole 12-slot
machine's order 60 at d = 0.05 degrees, 1.1 % low at 0.25 degrees.
The meshes are drawn with spm_gmsh.py --scale-grading, so that the size
factor refines the magnet surface, the bore and the tooth tips as well (where
the discrete model's cogging torque is decided), not only mid-gap.
Cogging lives in the slot harmonics of the gap field and
is about a seventh of the loaded torque here (52 mNm against 0.36 Nm at 20
A), so an error that is small against the loaded torque can be several % of
the cogging amplitude.

Errors are in % of the cogging amplitude, taken as the largest |T| over the
angles of one mesh size. The default angles are the cogging peak (about 3
degrees: the Arkkio torque of a 0.5-degree sweep at size factor 1 peaks at
52.2 mNm there, period 30 degrees), half of it, and 4.9 degrees. Prints one
line per case.

    /usr/bin/python3 tools/torque/cogging_study.py --strovane build/release/strovane

--config takes another motor (tools/torque/spm_10p12s.json: a 10-pole 12-slot
machine, whose cogging lives in field orders 55 and 65;
tools/torque/spm_10p12s_cogging.json: the same with wider magnets and slot
openings, cogging about 4 % of its loaded torque at 10 A), --pole-pitches a
sector model, --offset-check adds the A_z contour and the selected torque
with the contour samples half a step on (columns @0.5), --workers solves that
many angles at once.

Needs Gmsh's Python API (python3-gmsh). Takes a few minutes.
"""

import argparse
import concurrent.futures
import json
import math
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import virtual_work_study as vw  # noqa: E402

METHODS = vw.METHODS + [("selected", lambda r: r["torque_nm"])]


def case(args, work, config_path, config, size, theta):
    """(triangles, T_vw same mesh, {method: torque at theta}) for one mesh size and angle."""
    d = args.delta_deg
    r_magnet = config["rotor"]["OD_mm"] / 2.0 + config["rotor"]["magnet_thickness_mm"]
    r_bore = config["stator"]["ID_mm"] / 2.0
    path = os.path.join(work, "%s_%g_%g.json" % (args.pole_pitches or "full", size, theta))
    vw.mesh(config_path, theta, args.pole_pitches, size, path, scale_grading=True)
    at = vw.solve(args.strovane, config_path, path, theta, path + ".report")
    got = {name: get(at) for name, get in METHODS}
    if args.offset_check:
        # The same solve with the contour samples half a step on: the
        # contour's torque must not depend on where its samples sit.
        shifted = vw.solve(args.strovane, config_path, path, theta, path + ".offset.report",
                           {"STROVANE_CONTOUR_SAMPLE_OFFSET": "0.5"})
        got.update({name + "@0.5": get(shifted) for name, get in METHODS if name in ("contour_az", "selected")})
    with open(path) as fh:
        base = json.load(fh)
    w = {}
    for sign in (-1.0, 1.0):
        a = theta + sign * d
        moved = path + ".%+g.json" % sign
        with open(moved, "w") as fh:
            json.dump(vw.turned(base, a, a - theta, r_magnet, r_bore), fh)
        w[sign] = vw.solve(args.strovane, config_path, moved, a, moved + ".report")["energy_functional"]["coenergy_j"]
    t_vw = (w[1.0] - w[-1.0]) / (2.0 * math.radians(d))
    return len(base["mesh"]["triangles"]), t_vw, got


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--strovane", default=os.path.join(vw.ROOT, "build", "release", "strovane"))
    ap.add_argument("--config", default=vw.CONFIG)
    ap.add_argument("--angles", type=float, nargs="+", default=[3.0, 1.5, 4.9], help="rotor angles, mechanical degrees")
    ap.add_argument("--sizes", type=float, nargs="+", default=[1.0, 0.5, 0.25], help="mesh size factors")
    ap.add_argument("--delta-deg", type=float, default=0.05)
    ap.add_argument("--pole-pitches", type=int, default=None, help="model this many pole pitches (default: full)")
    ap.add_argument("--offset-check", action="store_true",
                    help="also solve with the contour samples half a step on (columns @0.5)")
    ap.add_argument("--workers", type=int, default=1, help="cases solved at once")
    args = ap.parse_args()

    with open(args.config) as fh:
        config = json.load(fh)
    config["solve_params"] = dict(config.get("solve_params") or {}, current_amplitude_a=0.0)
    with tempfile.TemporaryDirectory() as work:
        config_path = os.path.join(work, "config_no_current.json")
        with open(config_path, "w") as fh:
            json.dump(config, fh)
        model = "%d pole pitches" % args.pole_pitches if args.pole_pitches else "full model"
        print("zero current, %s; errors in %% of the cogging amplitude (largest |T_vw| of the size)" % model)
        names = [n for n, _ in METHODS] + (["contour_az@0.5", "selected@0.5"] if args.offset_check else [])
        print("size  theta  triangles  T_vw_same[mNm] | " + " ".join("%s[mNm] err%%" % n for n in names))
        pool = concurrent.futures.ThreadPoolExecutor(max(1, args.workers))
        for size in args.sizes:
            jobs = [pool.submit(case, args, work, config_path, config, size, theta) for theta in args.angles]
            rows = [(theta,) + job.result() for theta, job in zip(args.angles, jobs)]
            amplitude = max(abs(t_vw) for _, _, t_vw, _ in rows)
            for theta, tris, t_vw, got in rows:
                cells = " ".join("%.4f %+.2f" % (1e3 * v, 100.0 * (v - t_vw) / amplitude) if v is not None else "- -"
                                 for v in got.values())
                print("%4g %6g %10d  %.4f | %s" % (size, theta, tris, 1e3 * t_vw, cells), flush=True)


if __name__ == "__main__":
    main()
