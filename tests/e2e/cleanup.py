#!/usr/bin/python3
"""Every end-to-end script cleans up what it made, also when it fails: each one runs here with a server
program that ends at once (so it fails early, the way a broken build makes it fail), with TMPDIR set to a
folder of its own, and that folder must be empty once the script has ended. The scripts' passing runs
are their own CTest cases.

Usage: cleanup.py WIRE_TOOL
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures  # noqa: E402

WIRE_TOOL = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(HERE))
FAILING_SERVER = "/bin/false"


def main():
    e2e.exit_on_sigterm()
    scripts = sorted(p for p in glob.glob(os.path.join(HERE, "*.py"))
                     if os.path.basename(p) not in ("e2e_support.py", "load_probe.py", "cleanup.py"))
    check(len(scripts) >= 6, f"the end-to-end scripts are found ({len(scripts)})")
    with tempfile.TemporaryDirectory(prefix="corvanta-cleanup-") as root:
        # An empty build tree for the scripts that take one, outside the watched folders.
        empty_build = os.path.join(root, "build")
        os.mkdir(empty_build)
        for script in scripts:
            name = os.path.basename(script)
            tmp = os.path.join(root, name + ".tmp")
            os.mkdir(tmp)
            # Each script reads the arguments it needs from the front of one list.
            r = subprocess.run(["/usr/bin/python3", script, FAILING_SERVER, WIRE_TOOL, SOURCE, empty_build],
                               env=dict(os.environ, TMPDIR=tmp), capture_output=True, text=True, timeout=300)
            check(r.returncode != 0 or r.stdout.startswith("skipped"),
                  f"{name} fails with a server that ends at once (status {r.returncode})")
            left = sorted(os.listdir(tmp))
            check(left == [], f"{name} leaves nothing in its temporary folder ({left})")
            shutil.rmtree(tmp, ignore_errors=True)
    print("cleanup: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
