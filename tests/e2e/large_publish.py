#!/usr/bin/python3
"""Large publishes in owner sessions that name no file, end to end.

1. Two, then four publishes of 60 MiB each (the change value a JSON array of zeros) arrive at once,
   each in an owner session that names no file and no owner token, on a server that takes 65 MiB
   messages. Each publisher gets the answer a publish without the key gets, edits in another room keep
   being relayed and the server's resident memory at its peak stays under its baseline plus four times
   the bytes in flight (the load probe, load_probe.py, measures both). The edits' p99 is printed, and checked against 10 ms
   only with CORVANTA_TIMING_CHECKS set (on a quiet machine).
2. On a server open to the public with a 2 MiB file limit, such a session publishes a file near that
   limit, a publish of the largest size it takes reaches the file size check, and one byte more is
   refused with the message-size refusal.

Usage: large_publish.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import load_probe  # noqa: E402
from e2e_support import check, failures  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
MiB = 1 << 20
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
        self.s = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.buf = e2e.websocket_upgrade(self.s, port)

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


def large_publishes(srv, publishers):
    payload = zeros_publish(BIG)
    results = [None] * publishers

    def load(ctx):
        threads = [threading.Thread(target=publisher, args=(ctx.port, payload, results, i))
                   for i in range(publishers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        ctx.sent(publishers * len(payload))

    r = srv.measure(load)
    for i, (op, answer, secs) in enumerate(results):
        reply = srv.wire.decode(answer) if op == 2 else {"op": op, "answer": answer}
        check(reply.get("type") == "Manage" and reply.get("reply", {}).get("reason") == NO_KEY,
              f"publisher {i} is told the publish needs the key ({str(reply)[:200]}, {secs:.2f} s)")
    label = f"{publishers} publishes of {len(payload) / MiB:.0f} MiB at once"
    if os.environ.get("CORVANTA_TIMING_CHECKS"):
        r.check(label)  # the relay's p99 as well: meaningful on a quiet machine only
        return
    # The relay's delay depends on the machine as much as on the server: printed, not checked.
    print("     " + r.describe(label), flush=True)
    check(not r.timed_out and len(r.latencies) >= 20,
          f"{label}: edits in another room were relayed meanwhile ({len(r.latencies)})")
    allowed = r.baseline + load_probe.MEMORY_FACTOR * r.in_flight + load_probe.MEMORY_SLACK
    check(r.peak < allowed, f"{label}: resident memory stays under the baseline plus "
                            f"{load_probe.MEMORY_FACTOR}x the bytes in flight: {r.peak} < {allowed}")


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
    scratch = tempfile.mkdtemp(prefix="corvanta-e2e-")
    try:
        with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
            large_publishes(srv, 2)
            large_publishes(srv, 4)
            srv.stop()
        config = os.path.join(scratch, "open.toml")
        with open(config, "w") as f:
            f.write("open_publish = true\nmax_file_mb = 2\n")
        with load_probe.Server(SERVER, WIRE_TOOL, SOURCE, extra=("--config", config)) as srv:
            limit_run(srv.port)
            srv.stop()
    except Exception as e:  # a step that hung or failed outright
        check(False, f"the run reached its end ({type(e).__name__}: {e})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    passed = "all" if not failures else f"{len(failures)} failed"
    print(f"large publishes: {passed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
