#!/usr/bin/python3
"""Solve mesh artifact of a surface-magnet motor, meshed with Gmsh.

Reads a motor configuration document (topology "spm") and writes the solve
mesh artifact the solver takes with --mesh-input: first-order triangles in
millimetres, one region tag per triangle, the outer-circle nodes as
boundary_nodes, the sector edge pairs of a periodic sector, and a header
filled from the geometry. Optionally adds an imported physics contract with
one region per magnet and per slot, element_region_ids and the
magnetisation angle of every magnet triangle.

Geometry conventions of the solver: the machine centre at the origin, angles
counter-clockwise from +x, slot m centred at m*360/N, pole n centred at
n*360/p, even poles magnetised outward and odd poles inward, parallel to the
pole axis. The magnet window of a pole is e*tau wide with
e = magnet_width / ((R + t/2) * tau), the same rule the solver uses when it
retags the magnet ring for a rotor angle, so at angle 0 the retagged tags
equal the mesh tags.

Stator: teeth of constant width from the tip ring to the slot bottom, a tip
ring between the bore and r_tip with a slot opening of the configured width
(air), slots (winding) between the teeth, and the yoke. Rotor: core between
the shaft radius (rotor.ID_mm / 2, or solid) and R, then the magnet ring
R .. R + t.

Examples:
  tools/mesh/spm_gmsh.py schemas/v1/examples/spm_4p12s_drone.json -o full.json
  tools/mesh/spm_gmsh.py CONFIG --pole-pitches 2 -o sector.json
  tools/mesh/spm_gmsh.py CONFIG --contract -o contract.json
  tools/mesh/spm_gmsh.py CONFIG --size-factor 0.5 -o fine.json   # ~4x triangles
  tools/mesh/spm_gmsh.py CONFIG --size-factor 0.5 --scale-grading -o fine.json   # gap edges refined too

Needs Gmsh's Python API (Debian package python3-gmsh). Runs offline.
"""

import argparse
import json
import math
import sys

import gmsh

REGION_LAYERS = ["rotor_core", "magnet", "airgap", "stator_tooth", "slot_winding", "stator_yoke"]
# Sector model: sector_edges "none" in the contract; the solver couples the pairs.
CONTRACT_VERSION = "strovane_imported_physics/v0"
PHASES = ["A+", "C-", "B+", "A-", "C+", "B-"]
# Elements per cogging period across the gap at size factor 1 (see build()).
# On a 10-pole 12-slot machine the A_z contour torque was up to 21 % of the
# cogging amplitude off the same mesh's virtual work with 5 per period and
# 4.4 % with 10; with 20 it is within 1.0 % (a half-model sector 2.3 % at size
# factor 1, where 30 per period gives 0.9 % for 1.85 times the triangles).
CAP_ELEMENTS_PER_PERIOD = 20


class Geometry:
    def __init__(self, cfg, tip_depth_mm, rotor_angle_deg=0.0):
        st, ro = cfg["stator"], cfg["rotor"]
        self.slots = int(st["slot_count"])
        self.poles = int(ro["pole_count"])
        self.r_out = st["OD_mm"] / 2.0
        self.r_bore = st["ID_mm"] / 2.0
        self.r_slot_bottom = self.r_out - st["yoke_thickness_mm"]
        self.r_tip = self.r_bore + tip_depth_mm
        self.opening = st["slot_opening_mm"]
        self.tooth = st["tooth_width_mm"]
        self.R = ro["OD_mm"] / 2.0
        self.t = ro["magnet_thickness_mm"]
        self.r_shaft = (ro.get("ID_mm") or 0.0) / 2.0
        tau = 2.0 * math.pi / self.poles
        r_m = self.R + self.t / 2.0
        self.embrace = min(max(ro["magnet_width_mm"] / (r_m * tau), 0.0), 1.0)
        self.magnet_half_angle = self.embrace * tau / 2.0
        # Mechanical rotor angle the mesh is drawn at: pole n sits at n*tau + rotor_angle.
        self.rotor_angle = math.radians(rotor_angle_deg)
        self.rotor_angle_deg = rotor_angle_deg
        self.check()

    def check(self):
        radii = [self.r_shaft, self.R, self.R + self.t, self.r_bore, self.r_tip, self.r_slot_bottom, self.r_out]
        if any(b <= a for a, b in zip(radii[1:], radii[2:])) or radii[0] >= radii[1] or radii[0] < 0:
            sys.exit("radii must increase: shaft < rotor < magnet outer < bore < tip < slot bottom < outer: %r" % radii)
        pitch_tip = 2.0 * math.pi * self.r_tip / self.slots
        if self.tooth >= pitch_tip or self.opening <= 0 or self.opening >= 2 * math.pi * self.r_bore / self.slots:
            sys.exit("tooth width and slot opening must fit the slot pitch")
        if self.embrace >= 1.0:
            sys.exit("magnets must leave a gap between poles (embrace %.4f)" % self.embrace)

    # Region of a point, by the same radial rules the solver uses.
    def classify(self, x, y):
        r = math.hypot(x, y)
        th = math.atan2(y, x) % (2.0 * math.pi)
        if r < self.R:
            return "RotorCore", None
        if r < self.R + self.t:
            tau = 2.0 * math.pi / self.poles
            u = ((th - self.rotor_angle) % (2.0 * math.pi)) / tau
            n = int(math.floor(u + 0.5))
            if abs(u - n) <= self.embrace / 2.0:
                return "Magnet", n % self.poles
            return "Airgap", "rotor"
        if r < self.r_bore:
            return "Airgap", "gap"
        slot_pitch = 2.0 * math.pi / self.slots
        m = int(math.floor(th / slot_pitch + 0.5)) % self.slots
        # Signed distance from the slot centre line.
        phi = th - m * slot_pitch
        d = r * math.sin(phi)
        if r < self.r_tip:
            return ("Airgap", "opening") if abs(d) < self.opening / 2.0 else ("StatorTooth", None)
        if r < self.r_slot_bottom:
            k = int(math.floor(th / slot_pitch)) % self.slots
            tooth_axis = (k + 0.5) * slot_pitch
            dt = r * math.sin(th - tooth_axis)
            return ("StatorTooth", None) if abs(dt) < self.tooth / 2.0 else ("SlotWinding", m)
        return "StatorYoke", None


def rotated_rect(occ, r0, r1, width, angle):
    """Rectangle r0..r1 along the ray at `angle`, `width` across it."""
    c, s = math.cos(angle), math.sin(angle)
    pts = []
    for (a, b) in [(r0, -width / 2), (r1, -width / 2), (r1, width / 2), (r0, width / 2)]:
        pts.append(occ.addPoint(a * c - b * s, a * s + b * c, 0))
    lines = [occ.addLine(pts[i], pts[(i + 1) % 4]) for i in range(4)]
    return (2, occ.addPlaneSurface([occ.addCurveLoop(lines)]))


def wedge(occ, half, angle, reach):
    pts = [occ.addPoint(0, 0, 0)]
    for a in (angle - half, angle, angle + half):
        rr = reach / math.cos(half) if a != angle else reach / math.cos(half) ** 2
        pts.append(occ.addPoint(rr * math.cos(a), rr * math.sin(a), 0))
    lines = [occ.addLine(pts[i], pts[(i + 1) % 4]) for i in range(4)]
    return (2, occ.addPlaneSurface([occ.addCurveLoop(lines)]))


def annulus(occ, r0, r1):
    outer = (2, occ.addDisk(0, 0, 0, r1, r1))
    if r0 <= 0:
        return outer
    inner = (2, occ.addDisk(0, 0, 0, r0, r0))
    out, _ = occ.cut([outer], [inner])
    return out[0]


def build(g, pole_pitches, size_factor, scale_grading=False):
    occ = gmsh.model.occ
    span = 2.0 * math.pi * pole_pitches / g.poles
    full = pole_pitches == g.poles
    slot_pitch = 2.0 * math.pi / g.slots

    pieces = [
        annulus(occ, g.r_shaft, g.R),
        annulus(occ, g.R, g.R + g.t),
        annulus(occ, g.R + g.t, g.r_bore),
        annulus(occ, g.r_bore, g.r_tip),
        annulus(occ, g.r_tip, g.r_slot_bottom),
        annulus(occ, g.r_slot_bottom, g.r_out),
    ]
    # Teeth, slot openings and magnets clipped to their rings, so that the
    # fragment below splits the rings exactly along their sides.
    tools = []
    for k in range(g.slots):
        ring = annulus(occ, g.r_tip, g.r_slot_bottom)
        rect = rotated_rect(occ, g.r_tip - 0.5, g.r_slot_bottom + 0.5, g.tooth, (k + 0.5) * slot_pitch)
        out, _ = occ.intersect([ring], [rect])
        tools += out
        ring = annulus(occ, g.r_bore, g.r_tip)
        rect = rotated_rect(occ, g.r_bore - 0.5, g.r_tip + 0.5, g.opening, k * slot_pitch)
        out, _ = occ.intersect([ring], [rect])
        tools += out
    magnets = []
    for n in range(g.poles):
        ring = annulus(occ, g.R, g.R + g.t)
        w = wedge(occ, g.magnet_half_angle, n * 2.0 * math.pi / g.poles, 2.0 * g.r_out)
        out, _ = occ.intersect([ring], [w])
        magnets += out
    tools += magnets
    # The rotor (core, magnet ring and magnets) is drawn at angle 0 and turned
    # rigidly by the rotor angle, so its curves turn with it; the gap circles
    # and the stator stay where they are.
    if g.rotor_angle != 0.0:
        occ.rotate(pieces[:2] + magnets, 0, 0, 0, 0, 0, 1, g.rotor_angle)
    everything, _ = occ.fragment(pieces, tools)
    occ.synchronize()

    if not full:
        # Keep the sector 0 <= theta <= span: intersect with a wedge-shaped polygon.
        reach = 2.0 * g.r_out
        model_faces = occ.getEntities(2)
        pts = [occ.addPoint(0, 0, 0)]
        steps = max(2, int(math.ceil(span / (math.pi / 4))))
        for i in range(steps + 1):
            a = span * i / steps
            rr = reach / math.cos(span / steps / 2.0)
            pts.append(occ.addPoint(rr * math.cos(a), rr * math.sin(a), 0))
        lines = [occ.addLine(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
        sector = (2, occ.addPlaneSurface([occ.addCurveLoop(lines)]))
        everything, _ = occ.intersect(model_faces, [sector])
        occ.removeAllDuplicates()
        occ.synchronize()

    # Element size: fine across the air gap and the magnet ring, coarser away from it.
    # The size grows by 0.5 per mm of distance from mid-gap; with scale_grading
    # that growth scales with the size factor too, so that the gap's edges (the
    # magnet surface, the bore and the tooth tips) refine with it. Without it
    # their elements stay near size factor 1's.
    h_gap = (g.r_bore - g.R - g.t) / 3.0 * size_factor
    h_far = 1.5 * size_factor
    grading = 0.5 * (size_factor if scale_grading else 1.0)
    r_mid = (g.R + g.t + g.r_bore) / 2.0
    # Cogging comes from the slot harmonics of the gap field: the stator's slot
    # orders and the magnets' orders beat at lcm(poles, slots) per turn, so the
    # cogging period is 2*pi/lcm. Across the gap band (magnet surface to bore)
    # the elements are capped at 2*pi*r/(CAP_ELEMENTS_PER_PERIOD*lcm) at size
    # factor 1 (r the magnet surface's, so that no circle of the band gets
    # fewer); the cap scales as the growth does and grows away from the band at
    # the same rate. Low-order machines are finer than the cap already.
    r_in = g.R + g.t
    cap = 2.0 * math.pi * r_in / (CAP_ELEMENTS_PER_PERIOD * math.lcm(g.poles, g.slots)) * grading / 0.5
    r = "Sqrt(x*x+y*y)"
    size = "Min(Min(%r, %r + %r*Abs(%s-%r)), %r + %r*Max(0, Max(%r-%s, %s-%r)))" % (
        h_far, h_gap, grading, r, r_mid, cap, grading, r_in, r, r, g.r_bore)
    f = gmsh.model.mesh.field.add("MathEval")
    gmsh.model.mesh.field.setString(f, "F", size)
    gmsh.model.mesh.field.setAsBackgroundMesh(f)
    gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
    gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
    gmsh.option.setNumber("Mesh.Algorithm", 6)
    gmsh.option.setNumber("Mesh.ElementOrder", 1)
    gmsh.option.setNumber("Mesh.RandomSeed", 1)

    if not full:
        set_sector_periodicity(span)
    gmsh.model.mesh.generate(2)


def set_sector_periodicity(span):
    """Curves on theta = span are copies of those on theta = 0 rotated by span."""
    eps = 1e-7
    c, s = math.cos(span), math.sin(span)

    def on_ray(curve, angle):
        """Sorted end radii of a straight curve lying on the ray at `angle`, else None."""
        ends = gmsh.model.getBoundary([(1, curve)], oriented=False)
        coords = [gmsh.model.getValue(0, p[1], []) for p in ends]
        if len(coords) != 2:
            return None
        ca, sa = math.cos(angle), math.sin(angle)
        for x, y, _ in coords:
            if abs(-x * sa + y * ca) > eps or x * ca + y * sa < -eps:
                return None
        return sorted(math.hypot(x, y) for x, y, _ in coords)

    start, end = {}, {}
    for _, curve in gmsh.model.getEntities(1):
        r = on_ray(curve, 0.0)
        if r:
            start[(round(r[0], 6), round(r[1], 6))] = curve
        r = on_ray(curve, span)
        if r:
            end[(round(r[0], 6), round(r[1], 6))] = curve
    if sorted(start) != sorted(end):
        sys.exit("sector edges do not match: %r vs %r" % (sorted(start), sorted(end)))
    affine = [c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    for key, curve in start.items():
        gmsh.model.mesh.setPeriodic(1, [end[key]], [curve], affine)


def extract(g, pole_pitches):
    span = 2.0 * math.pi * pole_pitches / g.poles
    full = pole_pitches == g.poles
    tags, coords, _ = gmsh.model.mesh.getNodes()
    xyz = {int(t): (coords[3 * i], coords[3 * i + 1]) for i, t in enumerate(tags)}

    triangles, surface_of = [], []
    for _, surf in gmsh.model.getEntities(2):
        types, _, nodes = gmsh.model.mesh.getElements(2, surf)
        for ty, nl in zip(types, nodes):
            if ty != 2:
                sys.exit("unexpected element type %d" % ty)
            for i in range(0, len(nl), 3):
                triangles.append([int(nl[i]), int(nl[i + 1]), int(nl[i + 2])])
                surface_of.append(surf)

    # A surface's region is the majority of its triangles' centroid regions.
    def centroid(tri):
        return (sum(xyz[n][0] for n in tri) / 3.0, sum(xyz[n][1] for n in tri) / 3.0)

    per_tri = [g.classify(*centroid(t)) for t in triangles]
    votes = {}
    for surf, cls in zip(surface_of, per_tri):
        votes.setdefault(surf, {}).setdefault(cls, 0)
        votes[surf][cls] += 1
    surface_class = {s: max(v.items(), key=lambda kv: kv[1])[0] for s, v in votes.items()}
    classes = [surface_class[s] for s in surface_of]
    disagree = sum(1 for a, b in zip(classes, per_tri) if a != b)
    if disagree:
        print("warning: %d triangle centroids fall outside their surface's region" % disagree, file=sys.stderr)

    # Renumber referenced nodes from 0 in order of node tag; unreferenced nodes are dropped.
    used = sorted({n for t in triangles for n in t})
    index = {n: i for i, n in enumerate(used)}
    nodes = [[xyz[n][0], xyz[n][1]] for n in used]
    tris = [[index[n] for n in t] for t in triangles]

    # Orient every triangle counter-clockwise.
    for t in tris:
        (x0, y0), (x1, y1), (x2, y2) = nodes[t[0]], nodes[t[1]], nodes[t[2]]
        if (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0) < 0:
            t[1], t[2] = t[2], t[1]

    tol = 1e-9 * g.r_out
    boundary = [i for i, (x, y) in enumerate(nodes) if abs(math.hypot(x, y) - g.r_out) <= tol]
    # Snap the outer nodes onto the circle exactly as far as doubles allow.
    for i in boundary:
        x, y = nodes[i]
        k = g.r_out / math.hypot(x, y)
        nodes[i] = [x * k, y * k]

    pairs = []
    if not full:
        c, s = math.cos(span), math.sin(span)
        eps = 1e-7
        first = [i for i, (x, y) in enumerate(nodes) if abs(y) <= eps and x > 0]
        last = [i for i, (x, y) in enumerate(nodes) if abs(-x * s + y * c) <= eps and x * c + y * s > 0]
        first.sort(key=lambda i: math.hypot(*nodes[i]))
        last.sort(key=lambda i: math.hypot(*nodes[i]))
        if len(first) != len(last):
            sys.exit("sector edges carry %d and %d nodes" % (len(first), len(last)))
        for a, b in zip(first, last):
            if abs(math.hypot(*nodes[a]) - math.hypot(*nodes[b])) > 1e-7:
                sys.exit("sector edge nodes %d and %d are at different radii" % (a, b))
            pairs.append([a, b])

    return nodes, tris, classes, boundary, pairs


def artifact(cfg, g, pole_pitches, size_factor, with_contract):
    nodes, tris, classes, boundary, pairs = extract(g, pole_pitches)
    span_deg = 360.0 * pole_pitches / g.poles
    magnet_outer = g.R + g.t
    gap_nodes = set()
    for t, (kind, _) in zip(tris, classes):
        if kind == "Airgap":
            gap_nodes.update(n for n in t if abs(math.hypot(*nodes[n]) - magnet_outer) < 1e-9)
    divisions = len(gap_nodes) - (0 if pole_pitches == g.poles else 1)
    density = "normal" if size_factor == 1.0 else "size_factor_%g" % size_factor

    info = {
        "num_nodes": len(nodes),
        "num_triangles": len(tris),
        "pole_pitch_deg": 360.0 / g.poles,
        "n_pole_pitches": pole_pitches,
        "total_span_deg": span_deg,
        "angular_divisions": divisions,
        "radial_rings": 3,
        "mesh_density": density,
        "radial_layers": REGION_LAYERS,
        "airgap_inner_radius_mm": magnet_outer,
        "airgap_outer_radius_mm": g.r_bore,
        "mesh_source": "gmsh",
        "magnet_outer_radius_mm": magnet_outer,
        "magnet_embrace": g.embrace,
        "stator_inner_radius_mm": g.r_bore,
        "stator_slot_outer_radius_mm": g.r_slot_bottom,
        "stator_outer_radius_mm": g.r_out,
    }
    doc = {}
    regions = []
    if with_contract:
        grades = cfg["materials"]
        contract_regions = [
            {"id": "rotor_core", "kind": "RotorCore", "material": "steel:rotor:" + grades["rotor_steel"],
             "motion_group": "rotor"},
        ]
        for n in range(g.poles):
            contract_regions.append({"id": "magnet_%d" % n, "kind": "Magnet",
                                     "material": "magnet:" + grades["magnet_grade"], "motion_group": "rotor",
                                     "magnetization_angle_deg": magnetization_deg(g, n)})
        contract_regions += [
            {"id": "rotor_interpole_air", "kind": "Airgap", "material": "air", "motion_group": "rotor"},
            {"id": "airgap", "kind": "Airgap", "material": "air"},
            {"id": "slot_opening", "kind": "Airgap", "material": "air"},
            {"id": "stator_tooth", "kind": "StatorTooth", "material": "steel:stator:" + grades["stator_steel"]},
            {"id": "stator_yoke", "kind": "StatorYoke", "material": "steel:stator:" + grades["stator_steel"]},
        ]
        for m in range(g.slots):
            contract_regions.append({"id": "slot_%02d" % m, "kind": "SlotWinding",
                                     "material": "conductor:" + grades["conductor"],
                                     "source_group": PHASES[(3 * g.poles * m // g.slots) % 6]})
        doc["physics_contract"] = {
            "version": CONTRACT_VERSION,
            "topology_hint": "spm",
            "units": {"length": "mm", "angle": "deg", "current_density": "A_per_m2", "magnetization_angle": "deg"},
            "motion": {"rotor_state": "fixed_mesh_retagged", "rotor_angle_mech_deg": g.rotor_angle_deg},
            "boundary_policy": {"outer_boundary": "dirichlet_az_zero", "sector_edges": "none"},
            "regions": contract_regions,
            "provenance": {"mesher": "gmsh", "gmsh_version": gmsh.__version__, "script": "tools/mesh/spm_gmsh.py",
                           "size_factor": size_factor},
        }
    ids, magnetization = [], []
    for kind, detail in classes:
        regions.append(kind)
        if kind == "Magnet":
            ids.append("magnet_%d" % detail)
            magnetization.append(magnetization_deg(g, detail))
        else:
            magnetization.append(None)
            ids.append({"RotorCore": "rotor_core", "StatorTooth": "stator_tooth", "StatorYoke": "stator_yoke",
                        "SlotWinding": "slot_%02d" % detail if kind == "SlotWinding" else None,
                        "Airgap": {"rotor": "rotor_interpole_air", "gap": "airgap", "opening": "slot_opening"}.get(
                            detail)}[kind])
    doc["rotor_angle_mech_deg"] = g.rotor_angle_deg
    doc["mesh"] = {
        "nodes": nodes,
        "triangles": tris,
        "regions": regions,
        "boundary_nodes": boundary,
        "sector_edge_pairs": pairs,
        "info": info,
    }
    if with_contract:
        doc["element_region_ids"] = ids
        doc["element_magnetization"] = magnetization
    return doc


def magnetization_deg(g, pole):
    """Parallel magnetisation along the pole axis: outward on even poles, inward on odd ones."""
    axis = 360.0 * pole / g.poles + g.rotor_angle_deg
    return axis % 360.0 if pole % 2 == 0 else (axis + 180.0) % 360.0


def write(doc, path):
    # One list entry per line keeps the files readable and diffable.
    def dump(v):
        return json.dumps(v, separators=(", ", ": "))

    out = ["{"]
    top = list(doc.items())
    for i, (k, v) in enumerate(top):
        tail = "," if i + 1 < len(top) else ""
        if k == "mesh":
            out.append('  "mesh": {')
            items = list(v.items())
            for j, (mk, mv) in enumerate(items):
                mtail = "," if j + 1 < len(items) else ""
                if isinstance(mv, list) and mv and isinstance(mv[0], list):
                    out.append('    "%s": [' % mk)
                    out.append(",\n".join("      " + dump(e) for e in mv))
                    out.append("    ]" + mtail)
                else:
                    out.append('    "%s": %s%s' % (mk, json.dumps(mv, indent=None, separators=(", ", ": ")), mtail))
            out.append("  }" + tail)
        else:
            out.append('  "%s": %s%s' % (k, json.dumps(v, separators=(", ", ": ")), tail))
    out.append("}")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("config", help="motor configuration document (topology spm)")
    ap.add_argument("-o", "--output", required=True, help="artifact path to write")
    ap.add_argument("--pole-pitches", type=int, default=None,
                    help="pole pitches to model (default: all, a full 360-degree model)")
    ap.add_argument("--size-factor", type=float, default=1.0,
                    help="scales the element sizes of the gap's middle and of the far field; 0.5 gives about four "
                    "times the triangles")
    ap.add_argument("--scale-grading", action="store_true",
                    help="scale the growth of the element size away from mid-gap as well, so that the magnet "
                    "surface, the bore and the tooth tips refine with the size factor")
    ap.add_argument("--tip-depth-mm", type=float, default=1.0, help="radial depth of the tooth tips")
    ap.add_argument("--contract", action="store_true", help="add an imported physics contract")
    ap.add_argument("--rotor-angle-deg", type=float, default=0.0,
                    help="mechanical rotor angle the mesh is drawn at (rotor turned rigidly; solve it at this angle)")
    args = ap.parse_args()

    with open(args.config) as fh:
        cfg = json.load(fh)
    if cfg.get("topology", "").lower() != "spm":
        sys.exit("only surface-magnet (spm) configurations are supported")
    if not math.isfinite(args.rotor_angle_deg):
        sys.exit("--rotor-angle-deg must be finite")
    g = Geometry(cfg, args.tip_depth_mm, args.rotor_angle_deg)
    pitches = args.pole_pitches or g.poles
    if not 1 <= pitches <= g.poles or (g.slots * pitches) % g.poles:
        sys.exit("--pole-pitches must be 1..%d and span a whole number of slots" % g.poles)
    if not args.size_factor > 0:
        sys.exit("--size-factor must be positive")

    gmsh.initialize(["spm_gmsh"], readConfigFiles=False)
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        gmsh.model.add("spm")
        build(g, pitches, args.size_factor, args.scale_grading)
        doc = artifact(cfg, g, pitches, args.size_factor, args.contract)
    finally:
        gmsh.finalize()
    write(doc, args.output)
    info = doc["mesh"]["info"]
    print("%s: %d nodes, %d triangles, %d pole pitches" % (args.output, info["num_nodes"], info["num_triangles"],
                                                           pitches), file=sys.stderr)


if __name__ == "__main__":
    main()
