#!/usr/bin/python3
"""Batch document of a surface-magnet motor meshed at N rotor angles.

Meshes the configuration once per rotor position with spm_gmsh.py (the rotor
turned rigidly to the position, the stator and the gap circles fixed) and
writes the document the solver takes with --batch-input: one job per
position, each with its mechanical rotor angle and its complete solve mesh
artifact. Solved as a batch, every position has magnets that conform to its
mesh, which a fixed-mesh sweep (--sweep) lacks: its magnets are retagged
on one mesh, and its cogging torque reads low.

The positions are those of a fixed-mesh sweep with the same count and span:
position i at i*span/N electrical degrees (span 360 by default), that is
i*span/(N*p) mechanical degrees for p pole pairs. The artifacts are the ones
spm_gmsh.py writes for the same options and --rotor-angle-deg, and the jobs
are written one at a time, so only one mesh is held in memory.

Examples:
  tools/mesh/spm_gmsh_batch.py schemas/v1/examples/spm_4p12s_drone.json --positions 12 -o batch.json
  tools/mesh/spm_gmsh_batch.py CONFIG --positions 2 --span-elec-deg 30 --keep-first-field-plot -o batch.json
  tools/mesh/spm_gmsh_batch.py CONFIG --positions 36 --pole-pitches 2 --size-factor 0.5 -o sector_batch.json
  strovane CONFIG --batch-input batch.json -o report.json

Needs Gmsh's Python API (Debian package python3-gmsh). Runs offline.
"""

import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gmsh  # noqa: E402

import spm_gmsh  # noqa: E402


def mechanical_angles(positions, span_elec_deg, pole_pairs):
    """Mechanical rotor angle of each position, as a fixed-mesh sweep steps."""
    step = span_elec_deg / positions
    return [i * step / pole_pairs for i in range(positions)]


def mesh_at(cfg, args, pitches, angle_deg):
    """The solve mesh artifact at one mechanical rotor angle (a fresh Gmsh session each)."""
    g = spm_gmsh.Geometry(cfg, args.tip_depth_mm, angle_deg)
    gmsh.initialize(["spm_gmsh"], readConfigFiles=False)
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        gmsh.model.add("spm")
        spm_gmsh.build(g, pitches, args.size_factor, args.scale_grading)
        return spm_gmsh.artifact(cfg, g, pitches, args.size_factor, args.contract)
    finally:
        gmsh.finalize()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("config", help="motor configuration document (topology spm)")
    ap.add_argument("-o", "--output", required=True, help="batch document path to write")
    ap.add_argument("--positions", type=int, required=True, help="number of rotor positions (jobs)")
    ap.add_argument("--span-elec-deg", type=float, default=360.0,
                    help="electrical span the positions cover, as --sweep-span-deg of a sweep (default: 360)")
    ap.add_argument("--keep-first-field-plot", action="store_true",
                    help="keep the field plot in the first job's report")
    ap.add_argument("--keep-all-field-plots", action="store_true", help="keep the field plot in every job's report")
    ap.add_argument("--pole-pitches", type=int, default=None,
                    help="pole pitches to model (default: all, a full 360-degree model)")
    ap.add_argument("--size-factor", type=float, default=1.0,
                    help="scales the element sizes of the gap's middle and of the far field (see spm_gmsh.py)")
    ap.add_argument("--scale-grading", action="store_true",
                    help="scale the growth of the element size away from mid-gap as well (see spm_gmsh.py)")
    ap.add_argument("--tip-depth-mm", type=float, default=1.0, help="radial depth of the tooth tips")
    ap.add_argument("--contract", action="store_true", help="add an imported physics contract to every artifact")
    args = ap.parse_args()

    with open(args.config) as fh:
        cfg = json.load(fh)
    if cfg.get("topology", "").lower() != "spm":
        sys.exit("only surface-magnet (spm) configurations are supported")
    if args.positions < 1:
        sys.exit("--positions must be at least 1")
    if not math.isfinite(args.span_elec_deg) or args.span_elec_deg == 0.0:
        sys.exit("--span-elec-deg must be finite and not zero")
    if not args.size_factor > 0:
        sys.exit("--size-factor must be positive")
    poles = int(cfg["rotor"]["pole_count"])
    slots = int(cfg["stator"]["slot_count"])
    # The solver's pole pairs: a pole count below 2 counts as one pair.
    pole_pairs = max(poles // 2, 1)
    pitches = args.pole_pitches or poles
    if not 1 <= pitches <= poles or (slots * pitches) % poles:
        sys.exit("--pole-pitches must be 1..%d and span a whole number of slots" % poles)

    angles = mechanical_angles(args.positions, args.span_elec_deg, pole_pairs)
    # Written as it is meshed; a failed mesh leaves no half-written document.
    tmp = args.output + ".part"
    try:
        with open(tmp, "w") as out:
            head = {}
            if args.keep_first_field_plot:
                head["keep_first_field_plot"] = True
            if args.keep_all_field_plots:
                head["keep_all_field_plots"] = True
            out.write(json.dumps(head, separators=(",", ":"))[:-1])
            out.write("," if head else "")
            out.write('"jobs":[')
            for i, angle in enumerate(angles):
                doc = mesh_at(cfg, args, pitches, angle)
                job = {"rotor_angle_deg": angle, "solve_mesh_artifact": doc}
                out.write(("," if i else "") + json.dumps(job, separators=(",", ":")))
                info = doc["mesh"]["info"]
                print("%s: job %d/%d at %.6g mech deg (%.6g elec deg): %d nodes, %d triangles"
                      % (args.output, i + 1, len(angles), angle, angle * pole_pairs, info["num_nodes"],
                         info["num_triangles"]), file=sys.stderr)
            out.write("]}\n")
        os.replace(tmp, args.output)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


if __name__ == "__main__":
    main()
