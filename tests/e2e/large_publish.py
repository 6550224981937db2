#!/usr/bin/python3
"""Large publishes in owner sessions that name no file, end to end.

1. Four publishes of 60 MiB each (the change value a JSON array of zeros) arrive at once, each in an
   owner session that names no file and no owner token, on a server that takes 65 MiB messages. While
   they are read and handled, an edit in another file is relayed to its other member (p99 under 10 ms),
   the server's resident memory stays under its baseline plus four times the bytes in flight, and each
   publisher gets the answer a publish without the key gets.
2. On a server open to the public with a 2 MiB file limit, a file just under that limit is published
   through such a session, while a message larger than a publish of a file at the limit is refused with
   the message-size refusal.

Usage: large_publish.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import base64
import functools
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, connect, failures, free_port, manage, recv_until  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
command = functools.partial(e2e.command, SERVER)
MiB = 1 << 20
PUBLISHERS = 4
BIG = 60 * MiB
NO_KEY = "this server takes files only from people who have its key: add ?key=… to the address (its operator has the key)"


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return varint(len(b)) + b


def owner_hello():
    """OwnerHello naming no file and no owner token."""
    return b"\x01" + varint(12) + varint(2) + text("e2e test") + text("") + text("")


def zeros_publish(size):
    """Manage(Publish) of about `size` bytes: one change setting a document key to an array of zeros."""
    n = (size - 64) // 2
    value = b"[" + b"0," * (n - 1) + b"0]"
    change = varint(3) + varint(0) + text(value)  # SetDoc of the document's first key
    return b"\x01" + varint(6) + varint(0) + text("zeros") + varint(1) + change


class RawClient:
    """A blocking WebSocket client on a plain socket: frames are masked with the zero key, so a large
    message costs no work to send."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                raise RuntimeError("handshake: the connection closed")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("handshake refused")

    def send(self, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x82, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x82, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x82, 0x80 | 127, n)
        self.s.sendall(head + b"\0\0\0\0")
        self.s.sendall(payload)

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def recv(self):
        """(opcode, payload) of the next frame."""
        self._need(2)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return op, payload

    def close(self):
        self.s.close()


def close_of(payload):
    return (struct.unpack("!H", payload[:2])[0], payload[2:].decode()) if len(payload) >= 2 else (None, "")


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, port, data, config=None):
        args = [SERVER, "--listen", f"127.0.0.1:{port}", "--data", data]
        if config:
            path = data + ".toml"
            with open(path, "w") as f:
                f.write(config)
            args += ["--config", path]
        self.log = tempfile.TemporaryFile()
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                  env=dict(os.environ, CORVANTA_LOG="info", CORVANTA_LOG_COLOR="never"))
        e2e.wait_started(self.p, port, self.output, self.p.kill)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.p.poll() is None:
            e2e.sigterm(self.p, lambda timeout: self.p.wait(timeout))
        self.log.close()


def token_of(link_output):
    m = re.search(r"corvanta://join\?(?:host|server)=[^&\s]+&file=([^&\s]+)&token=([A-Za-z0-9_-]+)", link_output)
    return m.group(2) if m else None


def publisher(port, payload, results, i):
    """One owner session naming nothing: its hello, the publish, the answer (or the close)."""
    c = None
    try:
        c = RawClient(port)
        c.send(owner_hello())
        op, first = c.recv()
        start = time.monotonic()
        c.send(payload)
        op, answer = c.recv()
        results[i] = (op, answer, time.monotonic() - start)
    except Exception as e:  # noqa: BLE001: reported by the checks
        results[i] = ("error", repr(e), 0.0)
    finally:
        if c:
            c.close()


async def other_room(port, data, wire):
    """A file published with the key, with two members: (editor, watcher, page, seq)."""
    rc, out, err = command(data, "key")
    key = re.search(r"\?key=(\S+)", out).group(1)
    _, (published,) = await manage(port, wire, key, ["publish Other-room"])
    file_id = published["file"]
    rc, out, err = command(data, "links", "create", file_id, "--access", "edit")
    token = token_of(out)
    ann, bob = await connect(port), await connect(port)
    await ann.send(wire.msg(f"join {file_id} {token} Ann"))
    w = await recv_until(ann, wire, "Welcome")
    await bob.send(wire.msg(f"join {file_id} {token} Bob"))
    await recv_until(bob, wire, "Welcome")
    pages = [c for c in w["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0]
    return ann, bob, pages[0]["id"], w["seq"]


async def edits_meanwhile(ann, bob, page, seq, wire, busy, count=3000):
    """Edits by Ann, each awaited at Bob, while `busy()` holds (at least one, at most `count`); gives the
    delays. The room's sequence number starts at `seq`, and Ann's batch numbers follow it."""
    delays = []
    for i in range(count):
        if delays and not busy():
            break
        name = f"edit{seq + i:07d}"
        m = wire.msg(f"set-name {seq + i} {seq + i + 1} {page} {name}")
        t = time.monotonic()
        await ann.send(m)
        while name.encode() not in await asyncio.wait_for(bob.recv(), 10):
            pass
        delays.append(time.monotonic() - t)
        await asyncio.sleep(0.015)  # within the message rate a connection may keep up
    return delays


def p99(values):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * 0.99))] if s else float("inf")


async def four_large_publishes(port, data, wire, server):
    ann, bob, page, seq = await other_room(port, data, wire)
    payload = zeros_publish(BIG)
    # Warm the relay, then take the baseline.
    seq += len(await edits_meanwhile(ann, bob, page, seq, wire, lambda: True, count=20))
    baseline = rss_kib(server.p.pid)
    peak = [baseline]
    results = [None] * PUBLISHERS
    threads = [threading.Thread(target=publisher, args=(port, payload, results, i)) for i in range(PUBLISHERS)]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss_kib(server.p.pid))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.monotonic()
    for t in threads:
        t.start()
    delays = await edits_meanwhile(ann, bob, page, seq, wire, lambda: any(t.is_alive() for t in threads))
    for t in threads:
        t.join(120)
    took = time.monotonic() - t0
    sampling.set()
    sampler.join()
    await ann.close()
    await bob.close()

    for i, (op, answer, secs) in enumerate(results):
        reply = wire.decode(answer) if op == 2 else {"op": op, "answer": answer}
        check(reply.get("type") == "Manage" and reply.get("reply", {}).get("reason") == NO_KEY,
              f"publisher {i} is told the publish needs the key ({str(reply)[:200]}, {secs:.2f} s)")
    in_flight = PUBLISHERS * len(payload) // 1024
    grew = peak[0] - baseline
    print(f"     four {len(payload) / MiB:.0f} MiB publishes: {took:.2f} s, peak RSS {peak[0] // 1024} MiB "
          f"(baseline {baseline // 1024} MiB, +{grew // 1024} MiB), other-room edits {len(delays)}, "
          f"p50 {sorted(delays)[len(delays) // 2] * 1000:.2f} ms, p99 {p99(delays) * 1000:.2f} ms, "
          f"max {max(delays) * 1000:.2f} ms", flush=True)
    check(grew < 4 * in_flight, f"resident memory stays under baseline + 4x the bytes in flight "
                                f"(+{grew // 1024} MiB, bound {4 * in_flight // 1024} MiB)")
    check(len(delays) >= 50, f"edits in another file are relayed meanwhile ({len(delays)} edits)")
    # The delay depends on the machine as much as on the server: checked only when asked for (on a quiet
    # machine), and printed above in any case.
    if os.environ.get("CORVANTA_TIMING_CHECKS"):
        check(p99(delays) < 0.010, f"an edit in another file is relayed with p99 under 10 ms meanwhile "
                                   f"({p99(delays) * 1000:.2f} ms over {len(delays)} edits)")


def owner_answer(port, wire, message):
    """The first answer to `message` in an owner session naming nothing, and the close code and reason
    when the server closed the session."""
    c = RawClient(port)
    try:
        c.send(owner_hello())
        c.recv()
        c.send(message)
        op, answer = c.recv()
        reply = wire.decode(answer) if op == 2 else {}
        close = (None, "")
        if reply.get("type") == "Refused":
            op, payload = c.recv()
            close = close_of(payload) if op == 8 else close
        return reply, close
    finally:
        c.close()


def limit_run(port):
    """On the open server (2 MiB files): such a session takes a publish up to the size a file at the
    limit needs, and no larger message."""
    wire = e2e.Wire(WIRE_TOOL)
    limit = 2 * MiB + 64 * 1024
    too_large = "message too large: this server takes at most 2 MiB at once (a change that big can't be kept here)"
    try:
        for size, want, what in [
            (2 * MiB - 4096, lambda r, c: r.get("reply", {}).get("type", "").startswith("Hosted"),
             "a file near the 2 MiB limit is published"),
            (limit, lambda r, c: r.get("reply", {}).get("reason") == "the file is 2 MiB; this server keeps files up to 2 MiB",
             "a publish of the largest size taken reaches the file size check"),
            (limit + 1, lambda r, c: r.get("reason") == too_large and c == (1008, too_large),
             "one byte more is refused as too large, with the close that says so"),
        ]:
            reply, close = owner_answer(port, wire, wire.msg(f"publish-sized Sized {size}"))
            check(want(reply, close), f"{what} ({size} bytes: {str(reply)[:140]}, {close})")
    finally:
        wire.close()


def main():
    e2e.exit_on_sigterm()
    wire = e2e.Wire(WIRE_TOOL)
    scratch = tempfile.mkdtemp(prefix="corvanta-e2e-")
    servers = []
    loop = asyncio.new_event_loop()
    try:
        port = free_port()
        data = os.path.join(scratch, "closed")
        servers.append(Server(port, data))
        loop.run_until_complete(four_large_publishes(port, data, wire, servers[-1]))
        servers.pop().stop()

        port = free_port()
        data = os.path.join(scratch, "open")
        servers.append(Server(port, data, "open_publish = true\nmax_file_mb = 2\n"))
        limit_run(port)
        servers.pop().stop()
    except Exception as e:  # a step that hung or failed outright
        check(False, f"the run reached its end ({type(e).__name__}: {e})")
        for srv in servers:
            print(srv.output()[-3000:])
    finally:
        for s in servers:
            if s.p.poll() is None:
                s.p.kill()
                s.p.wait(10)
        loop.close()
        wire.close()
        shutil.rmtree(scratch, ignore_errors=True)
    passed = "all" if not failures else f"{len(failures)} failed"
    print(f"large publishes: {passed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
