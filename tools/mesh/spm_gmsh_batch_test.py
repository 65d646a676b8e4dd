#!/usr/bin/env python3
"""spm_gmsh_batch.py on the example motor, at two positions of a half model:
the jobs step as a sweep does, each artifact is the one spm_gmsh.py draws at
its angle (at angle 0 the committed sector mesh), the keep flags reach the
document, refused requests leave no file, and the solver runs the batch.
Exits 77 (skipped) without Gmsh's Python module.

    tools/mesh/spm_gmsh_batch_test.py [STROVANE_BINARY]
"""
import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CONFIG = ROOT / "schemas/v1/examples/spm_4p12s_drone.json"
SECTOR = ROOT / "schemas/v1/examples/spm_4p12s_drone_mesh_sector.json"


# The tools run under the interpreter they name (Debian's, where python3-gmsh
# installs the module), whichever Python runs this test.
PYTHON = (HERE / "spm_gmsh_batch.py").read_text().splitlines()[0][2:].strip()


def tool(name, *args):
    return subprocess.run([PYTHON, str(HERE / name), *map(str, args)], capture_output=True, text=True)


def main():
    try:
        found = subprocess.run([PYTHON, "-c", "import gmsh"], capture_output=True).returncode == 0
    except OSError:
        found = False
    if not found:
        print("skipped: no gmsh Python module for %s" % PYTHON)
        return 77
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        batch = tmp / "batch.json"
        # 4 poles: 2 positions over 30 electrical degrees are 0 and 7.5 mechanical.
        r = tool("spm_gmsh_batch.py", CONFIG, "--positions", 2, "--span-elec-deg", 30, "--pole-pitches", 2,
                 "--keep-first-field-plot", "-o", batch)
        check(r.returncode == 0, "batch run failed: " + r.stderr)
        doc = json.loads(batch.read_text()) if batch.exists() else {}
        check(set(doc) == {"keep_first_field_plot", "jobs"} and doc.get("keep_first_field_plot") is True,
              "document members: %s" % sorted(doc))
        jobs = doc.get("jobs", [])
        check([j.get("rotor_angle_deg") for j in jobs] == [0.0, 7.5], "job angles")
        check(jobs[:1] and jobs[0]["solve_mesh_artifact"] == json.loads(SECTOR.read_text()),
              "job 0 is not the committed sector mesh")
        single = tmp / "single.json"
        r = tool("spm_gmsh.py", CONFIG, "--pole-pitches", 2, "--rotor-angle-deg", 7.5, "-o", single)
        check(r.returncode == 0, "single mesh failed: " + r.stderr)
        check(len(jobs) == 2 and jobs[1]["solve_mesh_artifact"] == json.loads(single.read_text()),
              "job 1 is not spm_gmsh.py's mesh at 7.5 deg")
        check(not (tmp / "batch.json.part").exists(), "partial file left behind")

        # Refused requests: no document, no partial file.
        refused = (["--positions", 0], ["--positions", 2, "--pole-pitches", 5], ["--positions", 2, "--span-elec-deg", 0])
        for args in refused:
            out = tmp / "refused.json"
            r = tool("spm_gmsh_batch.py", CONFIG, *args, "-o", out)
            check(r.returncode != 0 and not out.exists() and not (tmp / "refused.json.part").exists(),
                  "not refused cleanly: %s" % args)

        if len(sys.argv) > 1 and batch.exists():
            report = tmp / "report.json"
            r = subprocess.run([sys.argv[1], str(CONFIG), "--batch-input", str(batch), "-o", str(report)],
                               capture_output=True, text=True)
            check(r.returncode == 0, "the solver refused the batch: " + r.stderr[-2000:])
            reports = json.loads(report.read_text()).get("reports", []) if report.exists() else []
            check(len(reports) == 2, "two job reports")
            check([("field_plot" in x) for x in reports] == [True, False], "field plot kept in the first job only")

    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
