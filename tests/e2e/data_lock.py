#!/usr/bin/python3
"""The data directory's lock against a LOCK file removed or replaced by hand.

A server runs on a data directory; LOCK is removed, then replaced by a new file, then by a folder. Each
time a second server started on the same directory must be refused with the usual text and exit 1, while
the first one keeps serving. Once the first has stopped, a server starts there again.

Usage: data_lock.py SERVER_BINARY
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures, free_port, healthy  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
LINE = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)"


def start(data, cwd):
    port = free_port()
    p = subprocess.Popen([SERVER, "--listen", f"127.0.0.1:{port}", "--data", data], cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, CORVANTA_LOG_COLOR="never", CORVANTA_LOG="info"))
    return p, port


def wait_healthy(p, port):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if p.poll() is not None:
            return False
        if healthy(port):
            return True
        time.sleep(0.05)
    return False


def last_message(out):
    lines = [re.fullmatch(LINE, line) for line in out.splitlines()]
    lines = [m for m in lines if m]
    return (lines[-1].group(1).strip(), lines[-1].group(2), lines[-1].group(3)) if lines else None


def stop(p, sig=signal.SIGTERM, timeout=30):
    if p.poll() is None:
        p.send_signal(sig)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return p.returncode, out.decode()


def remove(path):
    if os.path.isdir(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)


def main():
    e2e.exit_on_sigterm()
    cwd = tempfile.mkdtemp(prefix="corvanta-lock-")
    data = os.path.join(cwd, "data")
    lock = os.path.join(data, "LOCK")
    first, port = start(data, cwd)
    second = again = None
    try:
        check(wait_healthy(first, port), "the first server serves")

        def replace_with_file():
            remove(lock)
            with open(lock + ".new", "w"):
                pass
            os.rename(lock + ".new", lock)

        def replace_with_folder():
            remove(lock)
            os.mkdir(lock)

        for what, tamper in (("removed", lambda: remove(lock)), ("replaced by a new file", replace_with_file),
                             ("replaced by a folder", replace_with_folder)):
            tamper()
            second, _ = start(data, cwd)
            out = second.communicate(timeout=30)[0].decode()
            rc = second.returncode
            check(rc == 1 and last_message(out) ==
                  ("ERROR", "corvanta_server", f"another corvanta-server (or a command) is using {data}"),
                  f"LOCK {what}: a second server on the directory is refused ({rc}, {last_message(out)})")
            check(first.poll() is None and healthy(port), f"LOCK {what}: the first server goes on serving")
        rc, _ = stop(first)
        check(rc == 0, f"the first server stops with status 0 ({rc})")
        remove(lock)
        again, port = start(data, cwd)
        check(wait_healthy(again, port), "once it has stopped, a server starts on the directory again")
        rc, _ = stop(again)
        check(rc == 0, f"and stops with status 0 ({rc})")
    except Exception as e:  # a step that hung or failed outright
        check(False, f"the walk ran to its end ({type(e).__name__}: {e})")
    finally:
        for p in (first, second, again):
            if p is not None and p.poll() is None:
                p.kill()
                p.communicate()
        shutil.rmtree(cwd, ignore_errors=True)
    passed = "all" if not failures else f"{len(failures)} failed"
    print(f"data lock: {passed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
