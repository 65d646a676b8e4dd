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

The mesh is made once into --work (default build/vs-getdp; about two minutes) and reused while the mesher
and the configuration are unchanged; the artifact and the GetDP files are written from it on every run.
"""
import argparse
import hashlib
import json
import math
import os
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


def make_inputs(work):
    """The solve mesh artifact with imported sources, and the same problem for GetDP."""
    os.makedirs(work, exist_ok=True)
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
    density = [J_PEAK * share(r) for r in ids]
    artifact = {"mesh": doc["mesh"], "rotor_angle_mech_deg": 0.0, "element_region_ids": ids,
                "element_current_density_a_per_m2": density, "element_magnetization": doc["element_magnetization"]}
    with open(os.path.join(work, "artifact.json"), "w") as fh:
        json.dump(artifact, fh, separators=(",", ":"))
    write_msh(os.path.join(work, "mesh_m.msh"), doc["mesh"], ids)
    br = MAGNET_BR_T[cfg["materials"]["magnet_grade"]]
    write_pro(os.path.join(work, "ms.pro"), contract, br, sorted(set(ids), key=region_tag))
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


def write_pro(path, contract, br, regions):
    nu_air = 1.0 / MU0
    lines = []
    for r in regions:
        c, tag = contract[r], region_tag(r)
        if c["kind"] in ("RotorCore", "StatorTooth", "StatorYoke"):
            lines.append("  nu[Region[%d]] = %.17g; // %s" % (tag, 1.0 / (MU0 * STEEL_MU_R), r))
        elif c["kind"] == "Magnet":
            a = math.radians(c["magnetization_angle_deg"])
            lines.append("  nu[Region[%d]] = %.17g; // %s" % (tag, 1.0 / (MU0 * MAGNET_MU_R), r))
            lines.append("  br[Region[%d]] = Vector[%.17g, %.17g, 0];" % (tag, br * math.cos(a), br * math.sin(a)))
        else:
            lines.append("  nu[Region[%d]] = %.17g; // %s" % (tag, nu_air, r))
            if c["kind"] == "SlotWinding":
                lines.append("  js[Region[%d]] = Vector[0, 0, %.17g];" % (tag, J_PEAK * PHASE_SHARE[c["source_group"]]))
    tags = [region_tag(r) for r in regions]
    group = lambda pred: ", ".join(str(region_tag(r)) for r in regions if pred(contract[r]))
    text = PRO.format(dom=", ".join(map(str, tags)), outer=OUTER, domj=group(lambda c: c["kind"] == "SlotWinding"),
                      domm=group(lambda c: c["kind"] == "Magnet"), functions="\n".join(lines))
    with open(path, "w") as fh:
        fh.write(text)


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
Jacobian {{ {{ Name Vol; Case {{ {{ Region All; Jacobian Vol; }} }} }} }}
Integration {{ {{ Name I1; Case {{ {{ Type Gauss; Case {{ {{ GeoElement Triangle; NumberOfPoints 3; }}
  {{ GeoElement Line; NumberOfPoints 2; }} }} }} }} }} }}
Constraint {{ {{ Name Dir; Case {{ {{ Region Outer; Value 0.; }} }} }} }}
FunctionSpace {{
  {{ Name Ha; Type Form1P;
    BasisFunction {{ {{ Name se; NameOfCoef ae; Function BF_PerpendicularEdge; Support Dom; Entity NodesOf[All]; }} }}
    Constraint {{ {{ NameOfCoef ae; EntityType NodesOf; NameOfConstraint Dir; }} }}
  }}
}}
Formulation {{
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


def timed(cmd, cwd, env=None):
    """Wall time (s) and peak resident memory (MB) of one whole process, by /usr/bin/time."""
    e = {k: v for k, v in os.environ.items() if not k.startswith(("STROVANE_", "VOLNIX_"))}
    e.update(env or {})
    out = os.path.join(cwd, "time.txt")
    p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", out] + cmd, cwd=cwd, env=e,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.decode(errors='replace')[-500:]}")
    wall, peak_kb = open(out).read().split()[-2:]
    return float(wall), int(peak_kb) / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("strovane", help="the strovane executable")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "vs-getdp"),
                    help="folder for the mesh, the GetDP files and the runs' outputs")
    a = ap.parse_args()
    for tool in ("getdp", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (Debian packages getdp and time)")
    if a.rounds < 1:
        sys.exit("--rounds must be at least 1")
    strovane = os.path.abspath(a.strovane)
    work = os.path.abspath(a.work)
    triangles = make_inputs(work)
    print(f"{triangles} triangles", flush=True)
    report = os.path.join(work, "report.json")
    run_s = lambda: timed([strovane, CONFIG, "--mesh-input", "artifact.json", "-o", report], work,
                          {"VOLNIX_STROVANE_LINEAR_STEEL_MU_REL": "%g" % STEEL_MU_R})
    run_g = lambda: timed(["getdp", "ms.pro", "-msh", "mesh_m.msh", "-solve", "MS", "-pos", "MS", "-v", "2"], work)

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
        az = json.load(fh)["field_plot"]["az_nodal"]
    ref = {}
    for line in open(os.path.join(work, "az.txt")):
        p = line.split()
        if len(p) == 2:
            ref[int(p[0]) - 1] = float(p[1])
    m = max(abs(v) for v in ref.values())
    diff = max(abs(az[i] - v) for i, v in ref.items()) / m
    speed = statistics.median(g[0] / s[0] for s, g in rounds)
    mem = statistics.median(s[1] / g[1] for s, g in rounds)
    print(f"{len(az)} nodes; same problem: max|dA_z|/max|A_z| = {diff:.1e}")
    print(f"median over {len(rounds)} rounds: GetDP/strovane wall {speed:.2f}, strovane/GetDP peak memory {mem:.2f}")


if __name__ == "__main__":
    main()
