#!/usr/bin/python3
"""Commands and a server in different PID namespaces that share the network and the data directory, as
a container beside the machine's server or a server in a container beside a command on the machine.

The server's record names its process by its number in its own namespace, so from the other one the
process that holds the lock can't be matched with it: the command is refused without the server key
going anywhere, with a text that says a server answers but its process can't be seen from here, and
that the command must run where the server runs. In the server's own namespace the command works. Run
as root where `unshare --pid --fork --mount-proc` works; otherwise it says it skipped.

Usage: pid_namespaces.py SERVER_BINARY
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, free_port, healthy  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc"]
EMPTY = "No files yet (publish one from Corvanta: File > Publish to server…).\n"


def unseen(port):
    return (f"corvanta-server: a server answers at 127.0.0.1:{port} but its process can't be seen from here "
            "(it runs in another PID namespace, such as another container's): run the command where the server "
            "runs, e.g. with `docker exec`; the server key wasn't sent\n")


def run(args, cwd, inside=False):
    r = subprocess.run([*(UNSHARE if inside else []), SERVER, *args], capture_output=True, cwd=cwd, timeout=60,
                       text=True)
    return r.returncode, r.stdout, r.stderr


def start(data, cwd, inside=False):
    """A server on a free port, in a PID namespace of its own when `inside` (ended with unshare)."""
    port = free_port()
    prefix = [*UNSHARE, "--kill-child"] if inside else []
    p = subprocess.Popen([*prefix, SERVER, "--listen", f"127.0.0.1:{port}", "--data", data], cwd=cwd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, CORVANTA_LOG_COLOR="never"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and p.poll() is None:
        if healthy(port) and os.path.exists(os.path.join(data, "server.json")):
            return p, port
        time.sleep(0.05)
    raise RuntimeError("the server didn't answer /healthz within 30 s")


def children(pid):
    """The processes `pid` started (its threads' children), as numbers."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(n) for n in f.read().split()]
    except OSError:
        pass
    return found


def end(p):
    """Ends a server and waits for it. One that unshare started is the first process of its namespace,
    which takes no SIGTERM it has no handler for: it is killed."""
    if p is None or p.poll() is not None:
        return
    inner = children(p.pid)
    for pid in inner:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not inner:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()  # unshare --kill-child takes its child along
        p.wait(timeout=10)


def main():
    e2e.exit_on_sigterm()
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: pid namespaces (needs root and unshare)")
        return 0
    probe = subprocess.run([*UNSHARE, "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        print(f"skipped: pid namespaces (unshare can't make one here: {probe.stderr.decode().strip()})")
        return 0
    cwd = tempfile.mkdtemp(prefix="corvanta-pidns-")
    servers = []
    try:
        # The server on the machine, the command in a namespace of its own.
        data = os.path.join(cwd, "data")
        p, port = start(data, cwd)
        servers.append(p)
        rc, out, err = run(["files", "--data", data], cwd, inside=True)
        check((rc, out, err) == (1, "", unseen(port)),
              f"a command in another PID namespace says the server's process can't be seen ({rc}, {out!r}, {err!r})")
        rc, out, err = run(["files", "--data", data], cwd)
        check((rc, out, err) == (0, EMPTY, ""), f"beside the server the command works ({rc}, {err!r})")
        end(p)

        # The server in a namespace of its own, the command on the machine.
        data = os.path.join(cwd, "contained")
        p, port = start(data, cwd, inside=True)
        servers.append(p)
        rc, out, err = run(["files", "--data", data], cwd)
        check((rc, out, err) == (1, "", unseen(port)),
              f"a command outside the server's PID namespace is refused the same way ({rc}, {out!r}, {err!r})")
        end(p)
    except Exception as e:  # a step that hung or failed outright
        e2e.ran_out(e)
    finally:
        for p in servers:
            end(p)
        shutil.rmtree(cwd, ignore_errors=True)
    return e2e.summary("pid namespaces")


if __name__ == "__main__":
    sys.exit(main())
