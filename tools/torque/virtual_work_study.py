#!/usr/bin/python3
"""Every torque method of the field summary against the virtual-work torque.

For each model (full 360 degrees, 180-degree sector), mesh size and rotor
angle theta, meshes the example motor with the rotor drawn at theta - d,
theta and theta + d (tools/mesh/spm_gmsh.py --rotor-angle-deg), solves each at
its own angle with linear steel (mu_r 1000), and forms the virtual-work torque
at constant current

    T = [W'(theta + d) - W'(theta - d)] / (2 d),   d = 0.5 degrees mechanical,

from the report's co-energy, in two ways:

- T_vw (remeshed): the three meshes drawn by Gmsh at their own angles. Each
  mesh has its own discretisation error, which does not cancel in the
  difference, so on coarse meshes this carries remeshing noise of about 1 %.
- T_vw (same mesh): the mesh drawn at theta, with the rotor's nodes turned by
  -+ d and the gap's nodes by d (r_bore - r) / (r_bore - r_magnet): the
  derivative of the co-energy of one discrete model, which every torque
  method computed on that mesh must reproduce.

The current angle of the configuration is
measured from the rotor's q-axis (theta_e = pp * theta_mech - 90 + gamma),
so the two outer solves take gamma -+ pp * d: all three then carry the same
phase currents. Prints one
line per case with every method's torque at theta and its error against T,
and the full-to-sector difference of every method.

    /usr/bin/python3 tools/torque/virtual_work_study.py --strovane build/release/strovane

Needs Gmsh's Python API (python3-gmsh). Takes about a minute.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MESHER = os.path.join(ROOT, "tools", "mesh", "spm_gmsh.py")
CONFIG = os.path.join(ROOT, "schemas", "v1", "examples", "spm_4p12s_drone.json")

METHODS = [
    ("arkkio", lambda r: r["torque_arkkio_nm"]),
    ("contour_az", lambda r: r["torque_contour_az_nm"]),
    ("contour_nodal_b", lambda r: r["torque_contour_nodal_b_nm"]),
    ("weighted_stress", lambda r: r["torque_weighted_stress_nm"]),
]


def mesh(config, angle, pitches, size, path, scale_grading=False):
    cmd = [sys.executable, MESHER, config, "--rotor-angle-deg", repr(angle), "--size-factor", repr(size), "-o", path]
    if pitches:
        cmd += ["--pole-pitches", str(pitches)]
    if scale_grading:
        cmd += ["--scale-grading"]
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)


def solve(strovane, config, mesh_path, angle, out, extra_env=None):
    env = dict(os.environ, **(extra_env or {}))
    env["VOLNIX_STROVANE_LINEAR_STEEL_MU_REL"] = "1000"
    env["VOLNIX_STROVANE_WEIGHTED_STRESS_TORQUE"] = "1"
    subprocess.run([strovane, config, "--mesh-input", mesh_path, "--rotor-angle-deg", repr(angle), "-o", out],
                   check=True, env=env, stderr=subprocess.DEVNULL)
    with open(out) as fh:
        return json.load(fh)["results"]


def turned(doc, angle_deg, delta_deg, r_magnet, r_bore):
    """The artifact with its rotor turned by delta_deg and the gap sheared to match."""
    out = json.loads(json.dumps(doc))
    nodes = out["mesh"]["nodes"]
    for k, (x, y) in enumerate(nodes):
        r = math.hypot(x, y)
        if r >= r_bore:
            continue
        f = 1.0 if r <= r_magnet else (r_bore - r) / (r_bore - r_magnet)
        a = math.radians(delta_deg) * f
        c, s = math.cos(a), math.sin(a)
        nodes[k] = [c * x - s * y, s * x + c * y]
    out["rotor_angle_mech_deg"] = angle_deg
    return out


def config_with_current_angle(config, gamma, path):
    cfg = dict(config)
    cfg["solve_params"] = dict(cfg.get("solve_params") or {}, current_angle_deg=gamma)
    with open(path, "w") as fh:
        json.dump(cfg, fh)
    return path


def case(args, work, model, pitches, size, theta):
    d = args.delta_deg
    with open(args.config) as fh:
        config = json.load(fh)
    pp = config["rotor"]["pole_count"] // 2
    gamma = (config.get("solve_params") or {}).get("current_angle_deg", 0.0)
    r_magnet = config["rotor"]["OD_mm"] / 2.0 + config["rotor"]["magnet_thickness_mm"]
    r_bore = config["stator"]["ID_mm"] / 2.0
    res, same = {}, {}
    for tag, a in (("0", theta), ("m", theta - d), ("p", theta + d)):
        path = os.path.join(work, "%s_%g_%g_%s.json" % (model, size, theta, tag))
        mesh(args.config, a, pitches, size, path)
        cfg = config_with_current_angle(config, gamma + pp * (theta - a), path + ".config.json")
        res[tag] = solve(args.strovane, cfg, path, a, path + ".report")
        if tag != "0":
            with open(path.replace("_%s.json" % tag, "_0.json")) as fh:
                base = json.load(fh)
            moved = path + ".same.json"
            with open(moved, "w") as fh:
                json.dump(turned(base, a, a - theta, r_magnet, r_bore), fh)
            same[tag] = solve(args.strovane, cfg, moved, a, moved + ".report")
    w = lambda r: r["energy_functional"]["coenergy_j"]
    t_vw = (w(res["p"]) - w(res["m"])) / (2.0 * math.radians(d))
    t_same = (w(same["p"]) - w(same["m"])) / (2.0 * math.radians(d))
    with open(os.path.join(work, "%s_%g_%g_0.json" % (model, size, theta))) as fh:
        tris = len(json.load(fh)["mesh"]["triangles"])
    return t_vw, t_same, {name: get(res["0"]) for name, get in METHODS}, tris


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--strovane", default=os.path.join(ROOT, "build", "release", "strovane"))
    ap.add_argument("--config", default=CONFIG)
    ap.add_argument("--angles", type=float, nargs="+", default=[5.0, 20.0], help="rotor angles, mechanical degrees")
    ap.add_argument("--sizes", type=float, nargs="+", default=[1.0, 0.5], help="mesh size factors")
    ap.add_argument("--delta-deg", type=float, default=0.5)
    args = ap.parse_args()

    rows = {}
    with tempfile.TemporaryDirectory() as work:
        print("errors in % of T_vw (same mesh); T_vw (remeshed) with its difference from it")
        print("model  size  theta  triangles  T_vw_same[Nm]  T_vw_remeshed[Nm] diff% | " +
              " ".join("%s[Nm] err%%" % n for n, _ in METHODS))
        for size in args.sizes:
            for theta in args.angles:
                for model, pitches in (("full", None), ("sector", 2)):
                    t_vw, t_same, got, tris = case(args, work, model, pitches, size, theta)
                    rows[(model, size, theta)] = got
                    cells = " ".join("%.4f %+.2f" % (v, 100.0 * (v - t_same) / t_same) if v is not None else "- -"
                                     for v in got.values())
                    print("%-6s %4g %6g %10d  %.4f  %.4f %+.2f | %s" % (
                        model, size, theta, tris, t_same, t_vw, 100.0 * (t_vw - t_same) / t_same, cells), flush=True)
        print("full vs sector, % of full: " + " ".join(n for n, _ in METHODS))
        for size in args.sizes:
            for theta in args.angles:
                f, s = rows[("full", size, theta)], rows[("sector", size, theta)]
                cells = " ".join("%+.2f" % (100.0 * (s[n] - f[n]) / f[n]) if f[n] and s[n] is not None else "-"
                                 for n, _ in METHODS)
                print("  size %g theta %g: %s" % (size, theta, cells))


if __name__ == "__main__":
    main()
