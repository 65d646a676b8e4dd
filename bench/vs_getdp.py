#!/usr/bin/env python3
"""Whole-process wall time and peak memory of a strovane single-angle run against GetDP on the same problem.

The problem: the shipped example motor (schemas/v1/examples/spm_4p12s_drone.json), meshed by
tools/mesh/spm_gmsh.py at size factor 0.093 (281,270 triangles, 141,289 nodes, full 360-degree model), linear steel
(mu_r 1000 through VOLNIX_STROVANE_LINEAR_STEEL_MU_REL), magnets of the configured grade (mu_r 1.05,
parallel magnetisation per magnet), and the slot current densities of phase A at its peak (5 A/mm^2 in the
phase-A slots, -2.5 A/mm^2 in the others, signs by the winding's coil sides) imported with the mesh, so
that both programs read the same sources. GetDP solves the same discrete problem (first-order nodal A_z,
the same nodes, triangles, reluctivities and sources, A_z = 0 on the outer circle) from a Gmsh 2.2 file
in metres and a .pro file written here.

Both whole processes are timed by /usr/bin/time (wall time, peak resident memory): read, solve,
post-process and write (strovane: every torque method and the report written with -o; GetDP: generate,
solve, write A_z). Rounds alternate the order (strovane first, then GetDP first, ...); the ratios are the
medians over the rounds; the load average is printed per round. It also checks that both solve the same
problem: max |A_z difference| over max |A_z| (1e-10 or below; a different source or material gives 1e-3 and more).

    apt-get install -y getdp time python3-gmsh
    /usr/bin/python3 bench/vs_getdp.py build/release/strovane --rounds 5
    /usr/bin/python3 bench/vs_getdp.py build/release/strovane --rounds 3 --newton

--newton solves the saturable problem instead: the sources times NEWTON_J_SCALE (20 A/mm^2 in the phase-A
slots, about 2.6 times the example's 20 A, which takes teeth and yoke to about 1.9 T) and the steels on the solver's
built-in M350-50A table. GetDP is given the solver's own reluctivity law, not an approximation of it: H(B)
interpolated linearly in B on the same table (its last segment continued), nu = H(B)/B at |B| of at least
1e-4 T, the secant mu_r clamped to [1, 1e4]; its Newton iteration (IterativeLoop with GenerateJac/SolveJac,
the tangent's dnu/dB term as a JacNL term with the table's own slope dH/dB) runs from A_z = 0 until the
relative correction is below NEWTON_GETDP_EPS (1e-8: its last correction, about 1e-8, follows one of
about 3e-6, so the field is within about 1e-13), and strovane's damped Newton, over its current stages and
with a difference-quotient tangent, until its residual is below NEWTON_STROVANE_TOL (1e-10; its residual
falls 1.5e-10 -> 2e-12 in the last step). Both converged that far, their A_z distance is that of the two
laws, the same law here: about 5e-11 (strovane at its default tolerance, a residual of 1e-6 and a last
step of at most 1e-5 of max|A_z|, stops about 2e-6 from it, one step earlier). Both iteration counts are
printed.

The mesh is made once into --work (default build/vs-getdp; about two minutes) and reused while the mesher
and the configuration are unchanged; the artifact and the GetDP files are written from it on every run.
"""
import argparse
import hashlib
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(ROOT, "schemas", "v1", "examples", "spm_4p12s_drone.json")
MESHER = os.path.join(ROOT, "tools", "mesh", "spm_gmsh.py")
SIZE_FACTOR = 0.093
STEEL_MU_R = 1000.0
MAGNET_MU_R = 1.05  # the solver's magnet permeability (src/materials/props.hpp)
MAGNET_BR_T = {"N35": 1.23, "N38": 1.26, "N42": 1.315, "N45": 1.35, "N48": 1.4, "N52": 1.45}
MU0 = 4e-7 * math.pi  # the solver's vacuum permeability (src/common/numeric.hpp)
J_PEAK = 5e6  # A/m^2 in the slots of phase A at its peak; B and C carry minus half of it
NEWTON_J_SCALE = 4.0
NEWTON_GETDP_EPS = 1e-8  # relative correction |dA|/|A| at which GetDP's Newton loop stops
NEWTON_GETDP_MAX_ITER = 60
NEWTON_STROVANE_TOL = 1e-10  # STROVANE_NEWTON_TOL: the residual |b - K(A) A| / |b| strovane's Newton reaches
CURVE_SOURCE = os.path.join(ROOT, "src", "materials", "m350_50a.cpp")  # the solver's built-in M350-50A table
STEEL_MU_R_BOUNDS = (1.0, 1e4)  # the solver's default clamp of the secant mu_r
B_FLOOR_T = 1e-4  # the secant reluctivity is taken at |B| of at least this
# Coil-side phases of the slots in order, as the mesher's contract names them (spm_gmsh.py PHASES).
PHASE_SHARE = {"A+": 1.0, "A-": -1.0, "B+": -0.5, "B-": 0.5, "C+": -0.5, "C-": 0.5}

# GetDP physical tags of the contract regions; magnets 100 + n, slots 200 + m, outer circle 1000.
FIXED_TAGS = {"rotor_core": 1, "rotor_interpole_air": 2, "airgap": 3, "slot_opening": 4, "stator_tooth": 5,
              "stator_yoke": 6}
OUTER = 1000


def region_tag(region_id):
    if region_id in FIXED_TAGS:
        return FIXED_TAGS[region_id]
    kind, index = region_id.rsplit("_", 1)
    return {"magnet": 100, "slot": 200}[kind] + int(index)


def mesh_stamp():
    h = hashlib.sha256()
    for path in (CONFIG, MESHER):
        with open(path, "rb") as fh:
            h.update(fh.read())
    h.update(str(SIZE_FACTOR).encode())
    return h.hexdigest()


def steel_curve():
    """The (B in T, H in A/m) rows of the solver's built-in M350-50A table, as compiled in."""
    with open(CURVE_SOURCE) as fh:
        rows = [(float(b), float(h)) for b, h in re.findall(r'"([0-9.]+),([0-9.]+)\\n"', fh.read())]
    if len(rows) < 2 or rows[0] != (0.0, 0.0):
        sys.exit(f"no B-H table found in {CURVE_SOURCE}")
    return rows


def make_inputs(work, run_dir, j_scale, newton):
    """The solve mesh artifact with imported sources (in run_dir), and the same problem for GetDP."""
    os.makedirs(run_dir, exist_ok=True)
    raw = os.path.join(work, "mesh_contract.json")
    stamp_path = raw + ".sha256"
    stamp = mesh_stamp()
    if not (os.path.exists(raw) and os.path.exists(stamp_path) and open(stamp_path).read() == stamp):
        print(f"meshing {os.path.relpath(CONFIG, ROOT)} at size factor {SIZE_FACTOR} (about two minutes)", flush=True)
        subprocess.run([sys.executable, MESHER, CONFIG, "--contract", "--size-factor", str(SIZE_FACTOR), "-o", raw],
                       check=True)
        with open(stamp_path, "w") as fh:
            fh.write(stamp)
    with open(raw) as fh:
        doc = json.load(fh)
    with open(CONFIG) as fh:
        cfg = json.load(fh)
    contract = {r["id"]: r for r in doc["physics_contract"]["regions"]}
    ids = doc["element_region_ids"]
    share = lambda r: PHASE_SHARE[contract[r]["source_group"]] if contract[r]["kind"] == "SlotWinding" else 0.0
    density = [j_scale * J_PEAK * share(r) for r in ids]
    artifact = {"mesh": doc["mesh"], "rotor_angle_mech_deg": 0.0, "element_region_ids": ids,
                "element_current_density_a_per_m2": density, "element_magnetization": doc["element_magnetization"]}
    with open(os.path.join(run_dir, "artifact.json"), "w") as fh:
        json.dump(artifact, fh, separators=(",", ":"))
    write_msh(os.path.join(run_dir, "mesh_m.msh"), doc["mesh"], ids)
    br = MAGNET_BR_T[cfg["materials"]["magnet_grade"]]
    write_pro(os.path.join(run_dir, "ms.pro"), contract, br, sorted(set(ids), key=region_tag), j_scale, newton)
    return len(doc["mesh"]["triangles"])


def write_msh(path, mesh, ids):
    nodes, tris = mesh["nodes"], mesh["triangles"]
    boundary = set(mesh["boundary_nodes"])
    edges = {}
    for t in tris:
        for a, b in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
            key = (min(a, b), max(a, b))
            edges[key] = edges.get(key, 0) + 1
    outer = [e for e, n in edges.items() if n == 1 and e[0] in boundary and e[1] in boundary]
    with open(path, "w") as fh:
        fh.write("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n%d\n" % len(nodes))
        fh.write("".join("%d %.17g %.17g 0\n" % (i + 1, 1e-3 * x, 1e-3 * y) for i, (x, y) in enumerate(nodes)))
        fh.write("$EndNodes\n$Elements\n%d\n" % (len(outer) + len(tris)))
        k = 0
        for a, b in outer:
            k += 1
            fh.write("%d 1 2 %d %d %d %d\n" % (k, OUTER, OUTER, a + 1, b + 1))
        for t, r in zip(tris, ids):
            k += 1
            tag = region_tag(r)
            fh.write("%d 2 2 %d %d %d %d %d\n" % (k, tag, tag, t[0] + 1, t[1] + 1, t[2] + 1))
        fh.write("$EndElements\n")


STEEL_KINDS = ("RotorCore", "StatorTooth", "StatorYoke")


def steel_law_lines():
    """GetDP functions of the solver's saturable steel: nuS[b] and the tangent's extra term dhdbS[b].

    The solver's secant reluctivity is nu(B) = H(Bq)/Bq, Bq = max(|B|, B_FLOOR_T), with H linear in B
    between the table's points and the last segment continued above it, nu held within the mu_r clamp;
    GetDP's InterpolationLinear on the same (B, H) pairs is the same H. With h = nu b, dh/db = nu I +
    (dnu/dB / B) b b^T and dnu/dB = (H'(B) - nu) / B, the JacNL term is (H' - nu) / B^2 b b^T (exact
    away from the floor and the clamp, which the field does not reach in steel).
    """
    rows = steel_curve()
    (b0, h0), (b1, h1) = rows[-2:]
    far = 100.0  # the last segment continued: InterpolationLinear's table must cover every |B|
    rows.append((far, h1 + (h1 - h0) / (b1 - b0) * (far - b1)))
    lo, hi = STEEL_MU_R_BOUNDS
    table = ",\n    ".join(", ".join("%.17g, %.17g" % p for p in rows[i:i + 4]) for i in range(0, len(rows), 4))
    return ["  bh() = {\n    %s};" % table,
            "  bq[] = Max[Norm[$1], %.17g];" % B_FLOOR_T,
            "  nuS[] = Min[Max[InterpolationLinear[bq[$1]]{List[bh]} / bq[$1], %.17g], %.17g];"
            % (1.0 / (MU0 * hi), 1.0 / (MU0 * lo)),
            "  dhdbS[] = (dInterpolationLinear[bq[$1]]{List[bh]} - nuS[$1]) / (bq[$1] * bq[$1]) * SquDyadicProduct[$1];"]


def write_pro(path, contract, br, regions, j_scale, newton):
    nu_air = 1.0 / MU0
    lines = steel_law_lines() if newton else []
    for r in regions:
        c, tag = contract[r], region_tag(r)
        if c["kind"] in STEEL_KINDS:
            if not newton:
                lines.append("  nu[Region[%d]] = %.17g; // %s" % (tag, 1.0 / (MU0 * STEEL_MU_R), r))
        elif c["kind"] == "Magnet":
            a = math.radians(c["magnetization_angle_deg"])
            lines.append("  nu[Region[%d]] = %.17g; // %s" % (tag, 1.0 / (MU0 * MAGNET_MU_R), r))
            lines.append("  br[Region[%d]] = Vector[%.17g, %.17g, 0];" % (tag, br * math.cos(a), br * math.sin(a)))
        else:
            lines.append("  nu[Region[%d]] = %.17g; // %s" % (tag, nu_air, r))
            if c["kind"] == "SlotWinding":
                lines.append("  js[Region[%d]] = Vector[0, 0, %.17g];"
                             % (tag, j_scale * J_PEAK * PHASE_SHARE[c["source_group"]]))
    tags = [region_tag(r) for r in regions]
    group = lambda pred: ", ".join(str(region_tag(r)) for r in regions if pred(contract[r]))
    fields = dict(dom=", ".join(map(str, tags)), outer=OUTER, domj=group(lambda c: c["kind"] == "SlotWinding"),
                  domm=group(lambda c: c["kind"] == "Magnet"), functions="\n".join(lines))
    if newton:
        text = PRO_NEWTON.format(doml=group(lambda c: c["kind"] not in STEEL_KINDS),
                                 domnl=group(lambda c: c["kind"] in STEEL_KINDS), max_iter=NEWTON_GETDP_MAX_ITER,
                                 eps="%g" % NEWTON_GETDP_EPS, **fields)
    else:
        text = PRO.format(**fields)
    with open(path, "w") as fh:
        fh.write(text)


# The geometry, integration, boundary and function space both problems share.
PRO_SPACE = """Jacobian {{ {{ Name Vol; Case {{ {{ Region All; Jacobian Vol; }} }} }} }}
Integration {{ {{ Name I1; Case {{ {{ Type Gauss; Case {{ {{ GeoElement Triangle; NumberOfPoints 3; }}
  {{ GeoElement Line; NumberOfPoints 2; }} }} }} }} }} }}
Constraint {{ {{ Name Dir; Case {{ {{ Region Outer; Value 0.; }} }} }} }}
FunctionSpace {{
  {{ Name Ha; Type Form1P;
    BasisFunction {{ {{ Name se; NameOfCoef ae; Function BF_PerpendicularEdge; Support Dom; Entity NodesOf[All]; }} }}
    Constraint {{ {{ NameOfCoef ae; EntityType NodesOf; NameOfConstraint Dir; }} }}
  }}
}}
"""


PRO = """// Linear magnetostatic motor problem, first-order nodal A_z (written by bench/vs_getdp.py)
Group {{
  Dom = Region[{{{dom}}}];
  Outer = Region[{{{outer}}}];
  DomJ = Region[{{{domj}}}];
  DomM = Region[{{{domm}}}];
}}
Function {{
{functions}
}}
""" + PRO_SPACE + """Formulation {{
  {{ Name MS; Type FemEquation;
    Quantity {{ {{ Name a; Type Local; NameOfSpace Ha; }} }}
    Equation {{
      Galerkin {{ [ nu[] * Dof{{d a}}, {{d a}} ]; In Dom; Jacobian Vol; Integration I1; }}
      Galerkin {{ [ -js[], {{a}} ]; In DomJ; Jacobian Vol; Integration I1; }}
      Galerkin {{ [ -nu[] * br[], {{d a}} ]; In DomM; Jacobian Vol; Integration I1; }}
    }}
  }}
}}
Resolution {{ {{ Name MS; System {{ {{ Name S; NameOfFormulation MS; }} }}
  Operation {{ Generate[S]; Solve[S]; SaveSolution[S]; }} }} }}
PostProcessing {{ {{ Name MS; NameOfFormulation MS; Quantity {{
  {{ Name az; Value {{ Local {{ [ CompZ[{{a}}] ]; In Dom; Jacobian Vol; }} }} }}
}} }} }}
PostOperation {{ {{ Name MS; NameOfPostProcessing MS; Operation {{
  Print[ az, OnElementsOf Dom, Format NodeTable, File "az.txt" ];
}} }} }}
"""


PRO_NEWTON = """// Saturable magnetostatic motor problem, first-order nodal A_z, Newton (written by bench/vs_getdp.py)
Group {{
  Dom = Region[{{{dom}}}];
  Outer = Region[{{{outer}}}];
  DomJ = Region[{{{domj}}}];
  DomM = Region[{{{domm}}}];
  DomL = Region[{{{doml}}}];
  DomNL = Region[{{{domnl}}}];
}}
Function {{
{functions}
}}
""" + PRO_SPACE + """Formulation {{
  {{ Name MS; Type FemEquation;
    Quantity {{ {{ Name a; Type Local; NameOfSpace Ha; }} }}
    Equation {{
      Galerkin {{ [ nu[] * Dof{{d a}}, {{d a}} ]; In DomL; Jacobian Vol; Integration I1; }}
      Galerkin {{ [ nuS[{{d a}}] * Dof{{d a}}, {{d a}} ]; In DomNL; Jacobian Vol; Integration I1; }}
      Galerkin {{ JacNL[ dhdbS[{{d a}}] * Dof{{d a}}, {{d a}} ]; In DomNL; Jacobian Vol; Integration I1; }}
      Galerkin {{ [ -js[], {{a}} ]; In DomJ; Jacobian Vol; Integration I1; }}
      Galerkin {{ [ -nu[] * br[], {{d a}} ]; In DomM; Jacobian Vol; Integration I1; }}
    }}
  }}
}}
Resolution {{ {{ Name MS; System {{ {{ Name S; NameOfFormulation MS; }} }}
  Operation {{ InitSolution[S];
    IterativeLoop[{max_iter}, {eps}, 1] {{ GenerateJac[S]; SolveJac[S]; }}
    SaveSolution[S]; }} }} }}
PostProcessing {{ {{ Name MS; NameOfFormulation MS; Quantity {{
  {{ Name az; Value {{ Local {{ [ CompZ[{{a}}] ]; In Dom; Jacobian Vol; }} }} }}
}} }} }}
PostOperation {{ {{ Name MS; NameOfPostProcessing MS; Operation {{
  Print[ az, OnElementsOf Dom, Format NodeTable, File "az.txt" ];
}} }} }}
"""


def timed(cmd, cwd, env=None):
    """Wall time (s) and peak resident memory (MB) of one whole process, by /usr/bin/time."""
    e = {k: v for k, v in os.environ.items() if not k.startswith(("STROVANE_", "VOLNIX_"))}
    e.update(env or {})
    out = os.path.join(cwd, "time.txt")
    with open(os.path.join(cwd, "stdout.txt"), "wb") as log:
        p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", out] + cmd, cwd=cwd, env=e, stdout=log,
                           stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.decode(errors='replace')[-500:]}")
    with open(out) as fh:
        wall, peak_kb = fh.read().split()[-2:]
    return float(wall), int(peak_kb) / 1024, p.stderr.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("strovane", help="the strovane executable")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "vs-getdp"),
                    help="folder for the mesh, the GetDP files and the runs' outputs")
    ap.add_argument("--newton", action="store_true",
                    help="the saturable problem (M350-50A steel, sources times %g), both programs' Newton" % NEWTON_J_SCALE)
    a = ap.parse_args()
    for tool in ("getdp", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (Debian packages getdp and time)")
    if a.rounds < 1:
        sys.exit("--rounds must be at least 1")
    strovane = os.path.abspath(a.strovane)
    work = os.path.abspath(a.work)
    # The saturable problem has files of its own beside the linear one's; the mesh is shared.
    run_dir = os.path.join(work, "newton") if a.newton else work
    triangles = make_inputs(work, run_dir, NEWTON_J_SCALE if a.newton else 1.0, a.newton)
    print(f"{triangles} triangles", flush=True)
    report = os.path.join(run_dir, "report.json")
    steel_env = {"STROVANE_NONLINEAR_SOLVER": "newton", "STROVANE_NEWTON_TOL": "%g" % NEWTON_STROVANE_TOL} if a.newton else {
        "VOLNIX_STROVANE_LINEAR_STEEL_MU_REL": "%g" % STEEL_MU_R}
    run_s = lambda: timed([strovane, CONFIG, "--mesh-input", "artifact.json", "-o", report], run_dir, steel_env)
    # Verbosity 3 has GetDP print its Newton loop's outcome (a few lines more).
    run_g = lambda: timed(["getdp", "ms.pro", "-msh", "mesh_m.msh", "-solve", "MS", "-pos", "MS", "-v",
                           "3" if a.newton else "2"], run_dir)

    rounds = []
    for i in range(a.rounds):
        load = float(open("/proc/loadavg").read().split()[0])
        if i % 2 == 0:
            s, g = run_s(), run_g()
        else:
            g, s = run_g(), run_s()
        rounds.append((s, g))
        print(f"round {i + 1}: load {load:.1f}  strovane {s[0]:.2f} s {s[1]:.0f} MB   GetDP {g[0]:.2f} s {g[1]:.0f} MB"
              f"   GetDP/strovane {g[0] / s[0]:.2f}", flush=True)

    with open(report) as fh:
        doc = json.load(fh)
    az = doc["field_plot"]["az_nodal"]
    ref = {}
    for line in open(os.path.join(run_dir, "az.txt")):
        p = line.split()
        if len(p) == 2:
            ref[int(p[0]) - 1] = float(p[1])
    m = max(abs(v) for v in ref.values())
    diff = max(abs(az[i] - v) for i, v in ref.items()) / m
    speed = statistics.median(g[0] / s[0] for s, g in rounds)
    mem = statistics.median(s[1] / g[1] for s, g in rounds)
    if a.newton:
        info = doc["solve_info"]
        with open(os.path.join(run_dir, "stdout.txt"), errors="replace") as fh:
            log = fh.read().splitlines() + rounds[-1][1][2].splitlines()
        loop = [line.split(":", 1)[-1].strip() for line in log if "IterativeLoop" in line]
        print(f"strovane: {info['solver_method']}, {info['nonlinear_iterations']} Newton iterations, last residual "
              f"{info['nonlinear_residual_history'][-1]:.1e} (stop at {NEWTON_STROVANE_TOL:g}); peak B tooth "
              f"{doc['results']['peak_b_tooth_t']:.2f} T, yoke {doc['results']['peak_b_yoke_t']:.2f} T")
        print(f"GetDP: {loop[-1] if loop else 'no IterativeLoop line'} (stop at |dA|/|A| < {NEWTON_GETDP_EPS:g})")
        print(f"{len(az)} nodes; both converged on the same law: max|dA_z|/max|A_z| = {diff:.1e}")
    else:
        print(f"{len(az)} nodes; same problem: max|dA_z|/max|A_z| = {diff:.1e}")
    print(f"median over {len(rounds)} rounds: GetDP/strovane wall {speed:.2f}, strovane/GetDP peak memory {mem:.2f}")


if __name__ == "__main__":
    main()
