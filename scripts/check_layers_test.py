#!/usr/bin/env python3
"""The layer check on tiny planted trees: a downward include passes; an
upward include, an include across one layer, and an unplaced folder fail and
are named."""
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
]


def main():
    failures = 0
    for name, extra, status, text in CASES:
        code, err = run({**BASE, **extra})
        if code != status or text not in err:
            print(f"FAIL {name}: status {code} (want {status}), stderr:\n{err}", file=sys.stderr)
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
