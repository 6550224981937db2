#!/usr/bin/python3
"""How connections end, through the running server, with raw sockets so that the bytes on the wire and
their timing are the test's own:

1. What a client is owed reaches it before its refusal: an editor sending 450 small batches in one write
   gets the acknowledgements of the first 400 (the message bucket's burst), in order, then `Refused`
   "too many messages", then close 1008; a management session sending 450 or 2,000 pings gets 400
   pongs, then the refusal and the close.
2. Over the server's connection cap, a new connection is closed at once, also while the connections
   that fill the cap trickle their request heads.
3. Pings buy no memory: a client that never reads sends 125-byte pings as fast as the server takes them,
   before its hello and after it; the server grows by less than 64 MiB and is back within 8 MiB of its
   baseline after the connection ends.
4. A peer gone in the middle of a large message is noticed: admitted peers send 1.5 MiB of a 2 MiB frame,
   then half of them close and half reset; within a few seconds the server holds none of them, and those
   that closed see the server close. The same for peers that reset while their first bytes are sniffed.

Usage: connection_ends.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import os
import socket
import struct
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared modules leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import load_probe  # noqa: E402
from e2e_support import check  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
MIB = 1 << 20
SANITIZED = os.environ.get("CORVANTA_SANITIZED") == "1"


# ---- a WebSocket client on a plain socket ----

def frame(opcode, payload=b"", fin=True):
    """A client frame; its mask is zero, so the payload goes as it is (masking large payloads in Python
    would take longer than the test)."""
    n = len(payload)
    b0 = (0x80 if fin else 0) | opcode
    if n < 126:
        head = bytes([b0, 0x80 | n])
    elif n < 65536:
        head = bytes([b0, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


def frame_head(opcode, length):
    """The head of a client binary frame of `length` bytes (zero mask), for sending the payload later."""
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length) + b"\0\0\0\0"


class Raw:
    """One connection: the handshake, then frames in and out."""

    def __init__(self, port, upgrade=True, timeout=10.0, rcvbuf=None):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(timeout)
        self.s.connect(("127.0.0.1", port))
        self.buf = b""
        if upgrade:
            self.buf = e2e.websocket_upgrade(self.s, port)

    def send(self, data):
        self.s.sendall(data)

    def _need(self, n, deadline):
        while len(self.buf) < n:
            self.s.settimeout(max(deadline - time.monotonic(), 0.001))
            got = self.s.recv(65536)
            if not got:
                raise EOFError
            self.buf += got

    def next_frame(self, timeout=10.0):
        """(opcode, payload) of the server's next frame; EOFError at the end of the stream, socket.timeout
        when nothing comes in time."""
        deadline = time.monotonic() + timeout
        self._need(2, deadline)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4, deadline)
            n, at = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10, deadline)
            n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(at + n, deadline)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return op, payload

    def until_closed(self, wire, timeout=20.0):
        """The messages (decoded) until the close frame, and the close's (code, reason); the close is None
        when the stream ends without one or nothing more comes in time."""
        got = []
        deadline = time.monotonic() + timeout
        try:
            while True:
                op, payload = self.next_frame(max(deadline - time.monotonic(), 0.001))
                if op == 2:
                    got.append(wire.decode(payload))
                elif op == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                    return got, (code, payload[2:].decode())
        except (EOFError, socket.timeout, ConnectionError):
            return got, None

    def message(self, wire, want, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            op, payload = self.next_frame(max(deadline - time.monotonic(), 0.001))
            if op == 2:
                m = wire.decode(payload)
                if m["type"] == want:
                    return m

    def reset(self):
        """Ends the connection with a reset instead of a close."""
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.s.close()

    def close(self):
        self.s.close()


def rss(pid):
    return load_probe.rss_bytes(pid) or 0


def sockets_of(pid):
    """How many sockets the process has open."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def settles(what, limit_s, step=0.05):
    """Waits up to `limit_s` seconds for `what()` to hold; gives whether it did."""
    deadline = time.monotonic() + limit_s
    while True:
        if what():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def manage_hello(srv, c):
    c.send(frame(2, srv.wire.msg(f"hello-manage {srv.key}")))
    c.message(srv.wire, "Manage")


# ---- 1. owed answers, then the refusal, then the close ----

def owed_then_refused(srv):
    wire = srv.wire
    # Alone in its file (the room empties with its refusal), and with another member watching.
    for watched in (False, True):
        file_id, token, _ = srv.publish("Owed")
        watcher = None
        if watched:
            watcher = Raw(srv.port)
            watcher.send(frame(2, wire.msg(f"join {file_id} {token} Watcher")))
            watcher.message(wire, "Welcome")
        editor = Raw(srv.port)
        editor.send(frame(2, wire.msg(f"join {file_id} {token} Editor")))
        welcome = editor.message(wire, "Welcome")
        me, seq = welcome["client"], welcome["seq"]
        page = next(c["id"] for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0)

        sent = 1000
        started = time.monotonic()
        editor.send(b"".join(frame(2, wire.msg(f"set-name {seq} {n} {page} Name-{n}")) for n in range(1, sent + 1)))
        got, close = editor.until_closed(wire)
        elapsed = time.monotonic() - started
        editor.close()
        who = "an editor " + ("watched by another member" if watched else "alone in its file")
        acks = [m["batch"] for m in got if m["type"] == "Batch" and m["client"] == me]
        refused = [i for i, m in enumerate(got) if m["type"] == "Refused"]
        # The bucket holds 400 and refills at 100 a second while the write is read, so a few more may pass
        # (how many follows from how long the server took, which a slow build stretches): every one that
        # passed is acknowledged, in order, before the refusal.
        allowed = 400 + int(100 * elapsed) + 1
        check(400 <= len(acks) <= min(allowed, sent - 1) and acks == list(range(1, len(acks) + 1)),
              f"{who} gets the acknowledgements of its first 400 batches (or the few more the refill lets "
              f"through), in order ({len(acks)} of at most {allowed} in {elapsed:.2f} s: {acks[:3]}...)")
        check(len(refused) == 1 and refused[0] == len(got) - 1 and got[-1]["reason"] == "too many messages"
              and close == (1008, "too many messages"),
              f"{who}: then Refused \"too many messages\" and close 1008, nothing after ({got[-2:]}, {close})")
        if watcher:
            relayed = 0
            try:
                while relayed < len(acks):
                    m = watcher.message(wire, "Batch")
                    relayed += m["client"] == me
            except (EOFError, socket.timeout):
                pass
            check(relayed == len(acks), f"the other member receives the {len(acks)} batches ({relayed})")
            watcher.close()

    for pings in (450, 2000):
        c = Raw(srv.port)
        manage_hello(srv, c)
        started = time.monotonic()
        c.send(frame(2, wire.msg("ping")) * pings)
        got, close = c.until_closed(wire)
        allowed = 400 + int(100 * (time.monotonic() - started)) + 1
        c.close()
        kinds = [m["type"] for m in got]
        pongs = kinds.count("Pong")
        check(400 <= pongs <= min(allowed, pings - 1) and kinds == ["Pong"] * pongs + ["Refused"]
              and got[-1]["reason"] == "too many messages"
              and close == (1008, "too many messages"),
              f"{pings} pings in one write: 400 pongs, then the refusal, then close 1008 "
              f"({kinds.count('Pong')} pongs, last {kinds[-2:]}, {close})")


def refused_while_sending(srv):
    """A peer refused for a message over the limit while it is still sending the message gets the refusal
    and the close, not a reset: the server reads and discards what it still sends."""
    c = Raw(srv.port)
    manage_hello(srv, c)
    c.send(frame_head(2, 1 << 40))
    sent = True
    try:
        for _ in range(16):  # 1 MiB more over about a second
            c.send(b"x" * 65536)
            time.sleep(0.05)
    except OSError:
        sent = False
    got, close = c.until_closed(srv.wire)
    c.close()
    reason = got[-1].get("reason", "") if got else ""
    check(sent and [m["type"] for m in got] == ["Refused"] and reason.startswith("message too large")
          and close == (1008, reason[:123]),
          f"a peer still sending a message over the limit gets the refusal and the close, not a reset "
          f"(sending {'went on' if sent else 'failed'}, {got}, {close})")


# ---- 2. over the connection cap ----

def over_the_cap(srv, cap):
    stop = threading.Event()
    tricklers = [Raw(srv.port, upgrade=False) for _ in range(cap)]
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"a" * 4096

    def trickle():
        for i in range(len(head)):
            for t in tricklers:
                try:
                    t.send(head[i:i + 1])
                except OSError:
                    pass
            if stop.wait(0.25):
                return

    feeder = threading.Thread(target=trickle)
    feeder.start()
    try:
        time.sleep(1.0)  # every trickler has been accepted and sent a few bytes
        extra = Raw(srv.port, upgrade=False, timeout=3.0)
        start = time.monotonic()
        try:
            ended = extra.s.recv(1) == b""
        except ConnectionResetError:
            ended = True
        except socket.timeout:
            ended = False
        took = time.monotonic() - start
        extra.close()
        check(ended and took < 1.0,
              f"a connection over the cap of {cap} is closed at once while the others trickle "
              f"({'closed' if ended else 'still open'} after {took:.2f} s)")
    finally:
        stop.set()
        feeder.join(timeout=5)
        for t in tricklers:
            t.close()


# ---- 3. pings buy no memory ----

def ping_flood(srv, after_hello):
    where = "after the hello" if after_hello else "before the hello"
    time.sleep(0.5)  # what the earlier steps let go has been given back
    base = rss(srv.pid)
    c = Raw(srv.port, rcvbuf=4096)
    if after_hello:
        manage_hello(srv, c)
    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    ping = frame(9, b"p" * 125) * 512  # 66 KiB a write
    peak = base
    sent = 0
    reader_stop = threading.Event()

    def read_slowly():
        # After the hello the client reads 4 KiB every 20 ms: progress enough for any send time-out.
        while not reader_stop.wait(0.02):
            try:
                if c.s.recv(4096, socket.MSG_DONTWAIT) == b"":
                    return
            except BlockingIOError:
                pass
            except OSError:
                return

    reader = threading.Thread(target=read_slowly) if after_hello else None
    if reader:
        reader.start()
    # Bounded in time (inside the hello deadline) and in bytes; a server that stops reading ends it.
    c.s.settimeout(4.0)
    deadline = time.monotonic() + 4.0
    while time.monotonic() < deadline and sent < 1024 * MIB:
        try:
            c.s.sendall(ping)
            sent += len(ping)
        except OSError:  # the time-out included
            break
        peak = max(peak, rss(srv.pid))
    peak = max(peak, rss(srv.pid))
    reader_stop.set()
    if reader:
        reader.join(timeout=5)
    c.reset()
    grew = peak - base
    print(f"ping flood {where}: {sent / MIB:.0f} MiB of pings sent, resident memory +{grew / MIB:.1f} MiB at most")
    if SANITIZED:
        return
    check(grew < 64 * MIB, f"a ping flood {where} grows the server by under 64 MiB (+{grew / MIB:.1f} MiB)")
    back = settles(lambda: rss(srv.pid) - base < 8 * MIB, 5.0)
    check(back, f"after the flood {where} ends the server is back within 8 MiB of its baseline "
                f"(+{(rss(srv.pid) - base) / MIB:.1f} MiB)")


# ---- 4. peers gone in the middle of a message, or while sniffed ----

def gone_mid_message(srv, peers=40):
    base = sockets_of(srv.pid)
    conns = []
    for _ in range(peers):
        c = Raw(srv.port)
        manage_hello(srv, c)
        conns.append(c)
    part = b"x" * (3 * MIB // 2)
    for c in conns:
        c.send(frame_head(2, 2 * MIB) + part)
    # They end at once, while the server may still have their bytes to read.
    closers, resetters = conns[:peers // 2], conns[peers // 2:]
    for c in closers:
        c.s.shutdown(socket.SHUT_WR)
    for c in resetters:
        c.reset()
    seen = 0
    for c in closers:
        try:
            while True:
                c.next_frame(timeout=3.0)
        except (EOFError, ConnectionError):
            seen += 1
        except socket.timeout:
            pass
        c.close()
    check(seen == len(closers),
          f"peers that close in the middle of a 2 MiB message see the server close ({seen} of {len(closers)})")
    check(settles(lambda: sockets_of(srv.pid) <= base, 3.0),
          f"the server lets go of every peer gone in the middle of a message "
          f"({sockets_of(srv.pid) - base} still held)")

    sniffed = []
    for _ in range(peers):
        c = Raw(srv.port, upgrade=False)
        c.send(b"GE")
        sniffed.append(c)
    time.sleep(0.3)
    for c in sniffed:
        c.reset()
    check(settles(lambda: sockets_of(srv.pid) <= base, 2.0),
          f"the server lets go of peers that reset while their first bytes are sniffed "
          f"({sockets_of(srv.pid) - base} still held)")


def main():
    e2e.exit_on_sigterm()
    cap = 8
    with tempfile.TemporaryDirectory(prefix="corvanta-ends-") as cfg_dir:
        cfg = os.path.join(cfg_dir, "server.toml")
        with open(cfg, "w") as f:
            f.write(f"max_connections = {cap}\n")
        try:
            with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
                owed_then_refused(srv)
                refused_while_sending(srv)
                ping_flood(srv, after_hello=False)
                ping_flood(srv, after_hello=True)
                gone_mid_message(srv)
                srv.stop()
            with load_probe.Server(SERVER, WIRE_TOOL, SOURCE, extra=("--config", cfg)) as srv:
                over_the_cap(srv, cap)
                srv.stop()
        except Exception as e:  # a step that hung or failed outright
            e2e.ran_out(e)
    return e2e.summary("connection ends")


if __name__ == "__main__":
    sys.exit(main())
