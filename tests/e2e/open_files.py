#!/usr/bin/python3
"""Connections past a low soft limit on open files: every connection holds several descriptors, so the
server raises its soft limit to the hard one at start. Started with a soft limit of 128 (the hard limit
left as it is), it takes 60 WebSocket connections at once, answers /healthz beside them and warns at
start when even the hard limit can't hold max_connections.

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

SERVER = os.path.abspath(sys.argv[1])
CONNECTIONS = 60
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthz(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while len(data) < 65536:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return body.strip() if head.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def upgrade(port):
    """A handshaken WebSocket connection (no hello sent yet), or None."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        if data.startswith(b"HTTP/1.1 101"):
            return s
        s.close()
    except OSError:
        pass
    return None


def low_soft_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, hard))


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1024:
        print(f"skipped: the hard limit on open files is {hard}")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        config = os.path.join(tmp, "server.toml")
        with open(config, "w") as f:
            # More connections than any limit here can hold: the start-up warning says so.
            f.write("max_connections = 100000000\n")
        p = subprocess.Popen([SERVER, "--listen", f"127.0.0.1:{port}", "--data", os.path.join(tmp, "data"),
                              "--config", config], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             preexec_fn=low_soft_limit, env=dict(os.environ, CORVANTA_LOG_COLOR="never"))
        try:
            deadline = time.monotonic() + 30
            while healthz(port) != b"ok" and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.1)
            check(p.poll() is None, "the server starts with a soft limit of 128 open files")
            held = [s for s in (upgrade(port) for _ in range(CONNECTIONS)) if s]
            check(len(held) == CONNECTIONS, f"{CONNECTIONS} connections are taken at once (got {len(held)})")
            check(healthz(port) == b"ok", "/healthz answers beside them")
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
        text = out.decode(errors="replace")
        check("enough for about" in text and "fewer than max_connections = 100000000" in text,
              "the start-up warning names the limit and max_connections")
        check(p.returncode == 0, f"the server stops with status 0 (got {p.returncode})")
    print("FAILED: " + "; ".join(failures) if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
