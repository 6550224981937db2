"""Helpers shared by the end-to-end scripts: the check list, free ports, /healthz, the server started
through scripts/run, the wire helper and the WebSocket steps.

Each script puts its own folder on sys.path before importing this module, so it runs from any working
directory.
"""
import asyncio
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

STEP_TIMEOUT = 10.0
CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the checkout these scripts are in
failures = []


def programs(argv):
    """(SERVER_BINARY, WIRE_TOOL, SOURCE_DIR) of a command line `SERVER_BINARY WIRE_TOOL [SOURCE_DIR]`; the
    source directory defaults to the checkout these scripts are in."""
    source = argv[3] if len(argv) > 3 else CHECKOUT
    return argv[1], argv[2], source


def exit_on_sigterm():
    """SIGTERM (a stop from outside, such as a test run's time limit) ends the script like an error, so
    its cleanup (finally blocks, temporary folders) still runs."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def ran_out(e, what="the walk ran to its end"):
    """Records a step that hung or failed outright with the exception `e`."""
    check(False, f"{what} ({type(e).__name__}: {e})")


def summary(name, passed="all"):
    """Prints the script's last line, "NAME: all" or "NAME: N failed", and gives its exit status."""
    print(f"{name}: " + (passed if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthz(port, timeout=2):
    """The body of GET /healthz (a plain socket, so no proxy setting of the environment interferes)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while len(data) < 65536:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return body if head.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def healthy(port, timeout=2):
    """Whether GET /healthz answers ok."""
    return (healthz(port, timeout) or b"").strip() == b"ok"


# The exit statuses of the program, as docs/operating.md lists them.
STATUS_FAILED = 1  # a start that may pass when tried again (port taken, data directory in use); a command's failure
STATUS_USAGE = 2  # a wrong command line or settings file
STATUS_NO_PERMISSION = 77  # the data directory, a file in it or the port refused to the server's user


def unit_settings(path=None):
    """The settings of a service unit file (by default docs/corvanta-server.service of this checkout), key
    to value; comments left out."""
    path = path or os.path.join(CHECKOUT, "docs", "corvanta-server.service")
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, eq, v = line.strip().partition("=")
            if eq and not k.startswith("#"):
                keys[k] = v
    return keys


def operators_search():
    """The pattern that docs/operating.md's `journalctl --grep` finds the server's warnings and errors with
    (journald keeps each line of the output as an entry of its own, and the pattern is searched in each),
    compiled; it reads the same in Python's re as in journalctl's PCRE."""
    page = os.path.join(CHECKOUT, "docs", "operating.md")
    with open(page, encoding="utf-8") as f:
        m = re.search(r"journalctl -u corvanta-server --since today --grep '([^']+)'", f.read())
    return re.compile(m.group(1))


def found_by_search(output):
    """The lines of the output (text or bytes) that the operating page's search for warnings and errors
    finds."""
    text = output.decode(errors="replace") if isinstance(output, bytes) else output
    pattern = operators_search()
    return [line for line in text.splitlines() if pattern.search(line)]


def start_run_script(source, server, port, data, extra=(), env=None, **popen):
    """The program started by scripts/run on 127.0.0.1:`port` with `data`; its output goes where `popen`
    says, standard error with standard output."""
    env = dict(os.environ, CORVANTA_SERVER_BINARY=server, CORVANTA_LOG="info", **(env or {}))
    return subprocess.Popen([os.path.join(source, "scripts", "run"), "--listen", f"127.0.0.1:{port}",
                             "--data", data, *extra],
                            env=env, stderr=subprocess.STDOUT, **popen)


def wait_started(p, port, ended_output, kill):
    """Waits up to 60 s for /healthz to answer ok; raises with `ended_output()` if the process ends first,
    and after `kill()` if it never answers."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise RuntimeError("the server ended at start: " + ended_output())
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1) as r:
                if r.read().strip() == b"ok":
                    return
        except OSError:
            time.sleep(0.1)
    kill()
    raise RuntimeError("the server didn't answer /healthz within 60 s")


def sigterm(p, wait):
    """SIGTERM, then `wait(timeout)`; checks the stop and the exit status. Gives what `wait` gave, or the
    output after a kill."""
    p.send_signal(signal.SIGTERM)
    try:
        out = wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        out = wait(None)
        check(False, "the server stops within 20 s of SIGTERM")
        return out
    check(p.returncode == 0, f"the server exits with status 0 after SIGTERM (got {p.returncode})")
    return out


def kill(p):
    """Kills the process `p` when it still runs and waits for it (its output, if piped, is dropped)."""
    if p is not None and p.poll() is None:
        p.kill()
        p.communicate(timeout=10)


class Walk:
    """A walk against a server started by the script, as a `with` block: the wire helper, a new data
    folder, a free port and an event loop; the script keeps its server process in `server`. A step that
    raises ends the walk as a failed check; leaving the block kills a server still running and removes
    what the walk made."""

    def __init__(self, wire_tool, prefix):
        self.wire = Wire(wire_tool)
        self.data = tempfile.mkdtemp(prefix=prefix)
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        self.server = None

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb):
        if isinstance(e, Exception):  # a step that hung or failed outright
            ran_out(e)
        kill(self.server)
        self.loop.close()
        self.wire.close()
        shutil.rmtree(self.data, ignore_errors=True)
        return isinstance(e, Exception)


def command(server, data, *args):
    r = subprocess.run([server, *args, "--data", data], capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout, r.stderr


class Wire:
    """The project's wire helper: commands in, hex or JSON lines out."""

    def __init__(self, wire_tool):
        self.p = subprocess.Popen([wire_tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = self.p.stdout.readline().strip()
        if out.startswith("error:"):
            raise RuntimeError(f"wire-tool {line!r}: {out}")
        return out

    def msg(self, line):
        return bytes.fromhex(self.ask(line))

    def decode(self, data):
        return json.loads(self.ask("decode " + data.hex()))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def varint(data, pos):
    """An unsigned varint read at `pos`: (value, the position after it)."""
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def welcome_seq(data):
    """The sequence number of a welcome read from its first bytes (the version byte, the message's kind,
    then its session, client and seq), without decoding the document; None for any other message."""
    if len(data) < 5 or data[0] != 1 or data[1] != 0:
        return None
    pos = 2
    for _ in range(2):
        _, pos = varint(data, pos)
    return varint(data, pos)[0]


def websocket_upgrade(s, port):
    """Upgrades the plain socket `s` to a WebSocket connection (no hello sent); gives the bytes that came
    after the server's head. RuntimeError when the server closes first or answers anything but 101."""
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        if len(buf) > 65536:
            raise RuntimeError("the server's handshake has no end")
        got = s.recv(4096)
        if not got:
            raise RuntimeError("the server closed during the handshake")
        buf += got
    head, _, rest = buf.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(f"no upgrade: {head!r}")
    return rest


async def connect(port, source=None, keepalive=False):
    """A WebSocket connection to the server (from the loopback address `source` when given). With
    `keepalive`, it pings the server every 10 s while the event loop runs, as the application keeps a
    member that sends nothing alive: a member silent for the live time-out (45 s) is closed."""
    import websockets

    extra = {"local_addr": (source, 0)} if source else {}
    pings = {"ping_interval": 10, "ping_timeout": None} if keepalive else {"ping_interval": None}
    return await websockets.connect(f"ws://127.0.0.1:{port}/", max_size=1 << 30, **pings, **extra)


async def recv_until(ws, wire, want, timeout=STEP_TIMEOUT, where=lambda m: True, received=None):
    """Receives messages until one of type `want` for which `where` holds; gives it (the others are
    skipped). `received`, when given, is called with each message's size as it arrives."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            left = deadline - time.monotonic()
            if left <= 0:
                raise asyncio.TimeoutError
            data = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            raise asyncio.TimeoutError(f"no {want} within {timeout} s") from None
        if received:
            received(len(data))
        m = wire.decode(data)
        if m["type"] == want and where(m):
            return m


async def read_until_closed(ws, wire, timeout=STEP_TIMEOUT, received=None):
    """Reads until the connection closes: (the messages read, the close code, the close reason). When it
    is still open after `timeout` seconds it is closed here and the code and reason are None. `received`,
    when given, is called with each message's size as it arrives."""
    import websockets

    got = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            data = await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
            if received:
                received(len(data))
            got.append(wire.decode(data))
    except websockets.ConnectionClosed as e:
        return got, e.code, e.reason
    except asyncio.TimeoutError:
        pass
    await ws.close()
    return got, None, None


async def manage(port, wire, key, requests):
    """Sends `requests` on a manage connection; gives (the first reply, the replies to them)."""
    ws = await connect(port)
    await ws.send(wire.msg(f"hello-manage {key}"))
    ready = await recv_until(ws, wire, "Manage")
    replies = []
    for r in requests:
        await ws.send(wire.msg(r))
        replies.append((await recv_until(ws, wire, "Manage"))["reply"])
    await ws.close()
    return ready["reply"], replies
