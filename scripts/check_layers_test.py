#!/usr/bin/env python3
"""The layer check on tiny planted trees: a downward include passes; an
upward include, an include across one layer, an include from a folder into
its own placed sub-folder, and an unplaced folder fail and are named. A
placed sub-folder on or below its parent's layer is refused in LAYERS."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parent / "check_layers.py"


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for rel, text in files.items():
            path = src / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        r = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)
        return r.returncode, r.stderr


BASE = {
    "common/a.hpp": "#pragma once\n#include <vector>\n",
    "mesh/b.hpp": '#pragma once\n#include "common/a.hpp"\n#include "mesh/c.hpp"\n',
    "mesh/c.hpp": "#pragma once\n",
    "solve/problem/d.cpp": '#include "solve/problem/d.hpp"\n#include "mesh/b.hpp"\n#include "strovane/build_info.hpp"\n',
    "solve/problem/d.hpp": "#pragma once\n",
    "solve/drivers/g.cpp": '#include "solve/problem/d.hpp"\n',
    "main.cpp": '#include "solve/problem/d.hpp"\n',
    # The post-processing floors, each including the ones below it.
    "postprocess/airgap.hpp": '#pragma once\n#include "mesh/b.hpp"\n',
    "postprocess/torque/arkkio.hpp": '#pragma once\n#include "postprocess/airgap.hpp"\n',
    "postprocess/summary/records.hpp": '#pragma once\n#include "postprocess/torque/arkkio.hpp"\n'
                                       '#include "postprocess/airgap.hpp"\n',
}

CASES = [
    # (name, extra files, expected status, text expected on standard error)
    ("downward includes", {}, 0, ""),
    ("upward include", {"common/a.hpp": '#pragma once\n#include "mesh/b.hpp"\n'}, 1,
     "common/a.hpp:2: includes mesh/b.hpp from a higher layer"),
    ("include across one layer", {"json/e.cpp": '\n#include "sparse/f.hpp"\n', "sparse/f.hpp": ""}, 1,
     "json/e.cpp:2: includes sparse/f.hpp from the same layer"),
    ("unplaced folder", {"extras/h.cpp": "\n"}, 1, "extras/h.cpp: folder has no layer"),
    ("solve floors upward", {"solve/problem/d.hpp": '#pragma once\n#include "solve/drivers/g.hpp"\n'}, 1,
     "solve/problem/d.hpp:2: includes solve/drivers/g.hpp from a higher layer"),
    ("solve folder unplaced", {"solve/k.cpp": "\n"}, 1, "solve/k.cpp: folder has no layer"),
    ("json and sparse apart", {"sparse/pcg.cpp": '#include "json/number_format.hpp"\n'}, 1,
     "sparse/pcg.cpp:1: includes json/number_format.hpp from the same layer"),
    ("postprocess into its torque floor",
     {"postprocess/airgap.cpp": '#include "postprocess/airgap.hpp"\n#include "postprocess/torque/arkkio.hpp"\n'}, 1,
     "postprocess/airgap.cpp:2: includes postprocess/torque/arkkio.hpp from a higher layer"
     " (its own sub-folder postprocess/torque)"),
    ("torque into the summary floor",
     {"postprocess/torque/arkkio.cpp": '#include "postprocess/torque/arkkio.hpp"\n'
                                       '#include "postprocess/summary/records.hpp"\n'}, 1,
     "postprocess/torque/arkkio.cpp:2: includes postprocess/summary/records.hpp from a higher layer"),
]


def main():
    failures = 0
    sys.path.insert(0, str(CHECK.parent))
    import check_layers

    if check_layers.misplaced_sub_folders(check_layers.RANK):
        print("FAIL the real LAYERS place a sub-folder on or below its parent", file=sys.stderr)
        failures += 1
    for rank in ({"a": 1, "a/b": 1}, {"a": 1, "a/b": 0}):
        if check_layers.misplaced_sub_folders(rank) != ["a/b is not above its parent a"]:
            print(f"FAIL sub-folder not above its parent not refused in {rank}", file=sys.stderr)
            failures += 1
    for name, extra, status, text in CASES:
        code, err = run({**BASE, **extra})
        if code != status or text not in err:
            print(f"FAIL {name}: status {code} (want {status}), stderr:\n{err}", file=sys.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
