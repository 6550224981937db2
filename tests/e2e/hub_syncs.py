#!/usr/bin/python3
"""No file is synced on the hub thread: other end-to-end tests run again with every fsync and fdatasync
of the server watched (tests/tools/sync_watch.c, preloaded), and none may come from the thread named hub.

Usage: hub_syncs.py SYNC_WATCH_LIBRARY TEST_SCRIPT [ARGS...] [-- TEST_SCRIPT [ARGS...]]...
"""
import os
import subprocess
import sys
import tempfile


def main():
    library, rest = sys.argv[1], sys.argv[2:]
    runs, current = [], []
    for arg in rest:
        if arg == "--":
            runs.append(current)
            current = []
        else:
            current.append(arg)
    runs.append(current)
    failed = False
    for run in runs:
        with tempfile.TemporaryDirectory() as tmp:
            watch = os.path.join(tmp, "syncs")
            env = dict(os.environ, LD_PRELOAD=library, CORVANTA_SYNC_WATCH=watch)
            name = os.path.basename(run[0])
            r = subprocess.run([sys.executable, *run], env=env, timeout=900)
            if r.returncode != 0:
                print(f"FAIL: {name} exited with {r.returncode}")
                failed = True
                continue
            lines = open(watch).read().split() if os.path.exists(watch) else []
            on_hub, others = lines.count("hub"), lines.count("other")
            print(f"{name}: {on_hub} syncs on the hub thread, {others} on other threads")
            if others == 0:
                print(f"FAIL: {name}: no sync was seen at all (the watch wasn't in place)")
                failed = True
            if on_hub != 0:
                print(f"FAIL: {name}: the hub thread synced a file {on_hub} times")
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
