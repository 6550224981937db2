#!/usr/bin/python3
"""Connections under low limits on open files. The server raises its soft limit to the hard one at start:
started with a soft limit of 128 (the hard limit left as it is), it takes 60 WebSocket connections at once,
answers /healthz beside them and warns at start when even the hard limit can't hold max_connections. A
connection holds one descriptor: with a hard limit of 256 it takes 120 connections at once.

Usage: open_files.py SERVER_BINARY
"""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures, free_port, healthy  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
CONNECTIONS = 60


def upgrade(port):
    """A handshaken WebSocket connection (no hello sent yet), or None."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return None
    try:
        e2e.websocket_upgrade(s, port)
        return s
    except (OSError, RuntimeError):
        s.close()
        return None


def open_still(s):
    """Whether the server still holds the connection open (nothing to read, no end, no reset)."""
    s.setblocking(False)
    try:
        return s.recv(1) is None
    except BlockingIOError:
        return True
    except OSError:
        return False


def low_soft_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, hard))


def low_hard_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))


def hold(limit, connections, what):
    """Starts the server under `limit`, holds `connections` handshaken connections at once and checks
    /healthz beside them; gives the server's output."""
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        config = os.path.join(tmp, "server.toml")
        with open(config, "w") as f:
            # More connections than any limit here can hold: the start-up warning says so.
            f.write("max_connections = 100000000\n")
        p = subprocess.Popen([SERVER, "--listen", f"127.0.0.1:{port}", "--data", os.path.join(tmp, "data"),
                              "--config", config], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             preexec_fn=limit, env=dict(os.environ, CORVANTA_LOG_COLOR="never"))
        try:
            deadline = time.monotonic() + 30
            while not healthy(port, 5) and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.1)
            check(p.poll() is None, f"the server starts with {what}")
            held = [s for s in (upgrade(port) for _ in range(connections)) if s]
            # A connection the server couldn't keep is ended right after its handshake.
            time.sleep(0.5)
            held_open = sum(1 for s in held if open_still(s))
            check(held_open == connections, f"{connections} connections are taken and held at once with {what} "
                                            f"(got {len(held)}, {held_open} still open)")
            check(healthy(port, 5), f"/healthz answers beside them with {what}")
            for s in held:
                s.close()
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                out, _ = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
        check(p.returncode == 0, f"the server stops with status 0 (got {p.returncode})")
        return out.decode(errors="replace")


def main():
    e2e.exit_on_sigterm()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1024:
        print(f"skipped: the hard limit on open files is {hard}")
        return 0
    # The soft limit is raised to the hard one.
    text = hold(low_soft_limit, CONNECTIONS, "a soft limit of 128 open files")
    check("enough for about" in text and "fewer than max_connections = 100000000" in text,
          "the start-up warning names the limit and max_connections")
    # A connection holds one descriptor, not one per part of the server that handles it.
    hold(low_hard_limit, 120, "a hard limit of 256 open files")
    print("FAILED: " + "; ".join(failures) if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
