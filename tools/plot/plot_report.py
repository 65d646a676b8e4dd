#!/usr/bin/python3
"""Pictures of a strovane motor report: flux lines, |B| per triangle, sweep waveforms.

    tools/plot/plot_report.py REPORT [-o PREFIX] [--lines N] [--bmax T] [--job K]

REPORT is a solve report (a single angle), a batch report (the field_plot of
job K, 0 by default, where the batch kept it) or a sweep report. From a
report with a field_plot it writes

    PREFIX_flux.png   flux lines: equally spaced contours of A_z (in 2-D, the
                      lines of constant A_z are the field lines, and the flux
                      between two lines is their A_z difference per metre)
    PREFIX_bmag.png   |B| of each triangle, B = curl A_z of the first-order
                      triangle (the element field the solver uses)

and from a sweep report

    PREFIX_waveforms.png  torque per position (selected and Arkkio), the
                          no-load flux linkages, the phase EMF (the members
                          named "physical") and, when computed, the cogging
                          waveform

PREFIX defaults to the report's path without ".json". Needs numpy and
matplotlib (Debian: python3-numpy python3-matplotlib); draws off screen.
"""

import argparse
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.tri as mtri  # noqa: E402
import numpy as np  # noqa: E402

REGION_EDGE = {"magnet", "slot_winding"}


def element_b(nodes_m, tris, az):
    """B = (dA/dy, -dA/dx) of each linear triangle, in T."""
    p0, p1, p2 = (nodes_m[tris[:, k]] for k in range(3))
    a0, a1, a2 = (az[tris[:, k]] for k in range(3))
    # Gradient of the plane through the three nodal values.
    x10, y10 = p1[:, 0] - p0[:, 0], p1[:, 1] - p0[:, 1]
    x20, y20 = p2[:, 0] - p0[:, 0], p2[:, 1] - p0[:, 1]
    det = x10 * y20 - x20 * y10
    da1, da2 = a1 - a0, a2 - a0
    dadx = (da1 * y20 - da2 * y10) / det
    dady = (da2 * x10 - da1 * x20) / det
    return dady, -dadx


def draw_regions(ax, tri, regions):
    """Outlines of the magnets and slots (edges between differently tagged triangles)."""
    tags = np.array(regions)
    nb = tri.neighbors
    segs = []
    for t in range(len(tags)):
        for k in range(3):
            n = nb[t, k]
            if n > t and tags[n] != tags[t] and (tags[n] in REGION_EDGE or tags[t] in REGION_EDGE):
                a, b = tri.triangles[t, k], tri.triangles[t, (k + 1) % 3]
                segs.append([(tri.x[a], tri.y[a]), (tri.x[b], tri.y[b])])
    if segs:
        from matplotlib.collections import LineCollection
        ax.add_collection(LineCollection(segs, colors="0.3", linewidths=0.4))


def plot_field(fp, prefix, lines, bmax, title):
    nodes = np.asarray(fp["nodes_mm"], dtype=float)
    tris = np.asarray(fp["triangles"], dtype=int)
    az = np.asarray(fp["az_nodal"], dtype=float)
    tri = mtri.Triangulation(nodes[:, 0], nodes[:, 1], tris)
    span = "%g° model, %d pole pitches" % (fp["total_span_deg"], fp["n_pole_pitches"])

    fig, ax = plt.subplots(figsize=(7, 7))
    ax.triplot(tri, color="0.85", linewidth=0.2)
    draw_regions(ax, tri, fp["regions"])
    levels = np.linspace(az.min(), az.max(), lines + 2)[1:-1]
    ax.tricontour(tri, az, levels=levels, colors="k", linewidths=0.7, linestyles="solid")
    ax.set_aspect("equal")
    ax.set_xlabel("x, mm")
    ax.set_ylabel("y, mm")
    ax.set_title("%s: flux lines (%d A_z levels, %s)" % (title, lines, span), fontsize=9)
    fig.tight_layout()
    fig.savefig(prefix + "_flux.png", dpi=150)
    plt.close(fig)

    bx, by = element_b(nodes * 1e-3, tris, az)
    bmag = np.hypot(bx, by)
    fig, ax = plt.subplots(figsize=(7.6, 7))
    pc = ax.tripcolor(tri, facecolors=bmag, cmap="viridis", vmin=0.0, vmax=bmax or float(bmag.max()))
    draw_regions(ax, tri, fp["regions"])
    fig.colorbar(pc, ax=ax, label="|B|, T", shrink=0.8)
    ax.set_aspect("equal")
    ax.set_xlabel("x, mm")
    ax.set_ylabel("y, mm")
    ax.set_title("%s: |B| per triangle (largest %.3f T, %s)" % (title, bmag.max(), span), fontsize=9)
    fig.tight_layout()
    fig.savefig(prefix + "_bmag.png", dpi=150)
    plt.close(fig)
    return [prefix + "_flux.png", prefix + "_bmag.png"]


def plot_sweep(sw, prefix, title):
    x = sw["rotor_positions_elec_deg"]
    panels = [("torque, N·m", [("selected (torque_nm)", sw.get("torque_nm")),
                               ("Arkkio (torque_arkkio_nm)", sw.get("torque_arkkio_nm"))])]
    panels.append(("no-load flux linkage, Wb",
                   [("phase %s" % p.upper(), sw.get("no_load_flux_linkage_%s_wb" % p)) for p in "abc"]))
    panels.append(("phase EMF at %g rpm, V" % sw.get("rated_speed_rpm", 0),
                   [("phase %s" % p.upper(), sw.get("no_load_back_emf_%s_physical_v" % p)) for p in "abc"]))
    panels = [(label, [(n, v) for n, v in series if v]) for label, series in panels]
    panels = [(label, series) for label, series in panels if series]
    cog = sw.get("cogging_torque_waveform_nm")
    rows = len(panels) + (1 if cog else 0)
    fig, axes = plt.subplots(rows, 1, figsize=(7, 2.4 * rows), squeeze=False)
    for ax, (label, series) in zip(axes[:, 0], panels):
        for name, v in series:
            ax.plot(x, v, marker="o", markersize=3, label=name)
        ax.set_ylabel(label)
        ax.set_xlabel("rotor position, electrical degrees")
        ax.grid(True, linewidth=0.3)
        ax.legend(fontsize=7)
    if cog:
        ax = axes[-1, 0]
        ax.plot(sw["cogging_rotor_positions_elec_deg"], cog, marker=".", label=sw.get("cogging_torque_method"))
        ax.set_ylabel("cogging torque, N·m")
        ax.set_xlabel("rotor position, electrical degrees")
        ax.grid(True, linewidth=0.3)
        ax.legend(fontsize=7)
    ripple = sw.get("torque_ripple_pct")
    axes[0, 0].set_title("%s: %d positions, mean torque %.4g N·m%s" % (
        title, len(x), sw.get("avg_torque_nm") or 0.0,
        ", ripple %.3g %%" % ripple if ripple is not None else ""), fontsize=9)
    fig.tight_layout()
    fig.savefig(prefix + "_waveforms.png", dpi=150)
    plt.close(fig)
    return [prefix + "_waveforms.png"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("report", help="solve, batch or sweep report (JSON)")
    ap.add_argument("-o", "--prefix", help="output path prefix (default: the report path without .json)")
    ap.add_argument("--lines", type=int, default=30, help="number of flux lines (A_z levels), default 30")
    ap.add_argument("--bmax", type=float, default=None, help="top of the |B| colour scale in T (default: largest)")
    ap.add_argument("--job", type=int, default=0, help="batch report: the job whose field_plot is drawn")
    args = ap.parse_args()
    if args.lines < 1:
        sys.exit("--lines must be at least 1")

    with open(args.report, encoding="utf-8") as fh:
        doc = json.load(fh)
    prefix = args.prefix or (args.report[:-5] if args.report.endswith(".json") else args.report)
    title = os.path.basename(args.report)
    kind = doc.get("talvex_schema_kind")
    written = []
    if kind == "solve_report":
        written += plot_field(doc["field_plot"], prefix, args.lines, args.bmax, title)
    elif kind == "batch_solve_reports":
        reports = doc["reports"]
        if not 0 <= args.job < len(reports):
            sys.exit("--job must be 0..%d" % (len(reports) - 1))
        fp = reports[args.job].get("field_plot")
        if not fp:
            sys.exit("job %d kept no field_plot (keep_first_field_plot / keep_all_field_plots in the batch)" % args.job)
        written += plot_field(fp, prefix, args.lines, args.bmax, "%s job %d" % (title, args.job))
    elif kind == "sweep_report":
        written += plot_sweep(doc["sweep"], prefix, title)
    else:
        sys.exit("%s: not a solve, batch or sweep report (talvex_schema_kind %r)" % (args.report, kind))
    for path in written:
        print(path)


if __name__ == "__main__":
    main()
