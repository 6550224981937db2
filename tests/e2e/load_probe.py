"""Measuring the running server while a load runs: how long an edit in another room takes to reach a
second member of that room, and how much resident memory the server takes on top of its baseline.

    import load_probe
    with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
        big = srv.publish("Big", layers=20000)          # (file, edit token, view token)
        ...                                             # set the load up (joins, files)
        r = srv.measure(load)                           # load(ctx) runs on this thread
        r.check("101 viewer deletes")                   # p99 under 10 ms, memory under 4x in flight

The server runs on a free loopback port with a fresh data directory, in memory (/dev/shm) when the
machine has it and no TMPDIR is set, so the figures measure the server and not the disk's sync time (an
idle disk here syncs in about 5 ms); its output goes to a file there, so a full pipe never holds it up.
CORVANTA_E2E_DATA_DIR names another folder for it (one on the machine's disk, to measure with the disk's
syncs); every load prints which it was, in memory or on disk.
The probe is a process of its own (the load's Python work never delays it): two members join a small file
of their own; the first renames the page every 20 ms (half the message rate a connection may keep up)
from the load's start until the load has returned and at least `edits` edits were sent, and the second
stamps the moment each batch arrives (an edit still missing 30 s after the last one went out counts as
30 s). Edits go out on that schedule whatever the server does, so a stall makes every edit due during it
late. A thread reads VmRSS from /proc/PID/status every 5 ms meanwhile; the baseline is read after the
setup and the probe's joins, just before the load starts.

The load is given a `Load` context: `port`, `key`, `wire` (a wire helper of its own), `sent(n)` and
`received(n)` to count the bytes it sent and the largest message it received. Bytes in flight are those
sent plus the largest received (the server holds at least that much for it at once), unless the load
sets `in_flight` itself.

Run as `load_probe.py probe PORT WIRE_TOOL FILE TOKEN PACE MAX_SECONDS` it is the probe process; the
harness starts it.
"""
import asyncio
import json
import math
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # the shared modules leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

# An edit still missing this long after the last one went out counts as this long.
EDIT_TIMEOUT = 30.0
# A hang guard for a publish's answer: a file of a million layers takes about 45 s on 2 quiet cores and
# three times that on 2 cores another build keeps busy.
PUBLISH_TIMEOUT = 540.0
# At most this many edits (3 minutes at one per 20 ms).
MAX_EDITS = 9000
# What the checks allow. The allocator keeps a little of what a load freed and the probe's own traffic
# moves the figure too: a fixed slack of 4 MiB is allowed on top of the bytes in flight.
P99_LIMIT_MS = 10.0
MEMORY_FACTOR = 4
# Set by the test runner for a server built with the sanitizers.
SANITIZED = os.environ.get("CORVANTA_SANITIZED") == "1"
MEMORY_SLACK = 4 << 20
# The p99 is a timing: on a shared, busy machine the scheduler alone moves it past 10 ms. It is always
# printed, and checked when CORVANTA_TIMING_CHECKS is set.
TIMING_CHECKS = bool(os.environ.get("CORVANTA_TIMING_CHECKS"))


def rss_bytes(pid):
    """The process's resident memory (VmRSS), or None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def percentile(values, q):
    """The nearest-rank percentile (q in 0..100) of a non-empty list."""
    s = sorted(values)
    return s[max(0, math.ceil(q / 100.0 * len(s)) - 1)]


class Load:
    """What a load callable is given."""

    def __init__(self, server):
        self.port = server.port
        self.key = server.key
        self.wire = server.wire
        self.server = server
        self.bytes_sent = 0
        self.largest_received = 0
        self.in_flight = None

    def sent(self, n):
        self.bytes_sent += n

    def received(self, n):
        self.largest_received = max(self.largest_received, n)

    def flight(self):
        return self.in_flight if self.in_flight is not None else self.bytes_sent + self.largest_received


class Result:
    def __init__(self, latencies, baseline, peak, in_flight, load_seconds, timed_out):
        self.latencies = latencies  # seconds, one per measured edit
        self.baseline = baseline
        self.peak = peak
        self.in_flight = in_flight
        self.load_seconds = load_seconds
        self.timed_out = timed_out

    @property
    def p99_ms(self):
        return percentile(self.latencies, 99) * 1000 if self.latencies else float("inf")

    @property
    def max_ms(self):
        return max(self.latencies) * 1000 if self.latencies else float("inf")

    @property
    def growth(self):
        return max(0, self.peak - self.baseline)

    def describe(self, label):
        mib = 1 << 20
        return (f"{label}: {len(self.latencies)} edits, p50 {percentile(self.latencies, 50) * 1000:.2f} ms, "
                f"p99 {self.p99_ms:.2f} ms, max {self.max_ms:.2f} ms; load {self.load_seconds:.2f} s; "
                f"RSS baseline {self.baseline / mib:.1f} MiB, peak {self.peak / mib:.1f} MiB "
                f"(+{self.growth / mib:.2f} MiB), in flight {self.in_flight / mib:.2f} MiB"
                if self.latencies else f"{label}: no edit measured")

    def check(self, label, min_edits=20):
        """The checks: at least `min_edits` edits relayed, p99 under 10 ms (with CORVANTA_TIMING_CHECKS),
        and the peak resident memory under the baseline plus 4x the bytes in flight. Prints the figures."""
        print("     " + self.describe(label), flush=True)
        e2e.check(not self.timed_out and len(self.latencies) >= min_edits,
                  f"{label}: at least {min_edits} edits in another room were relayed ({len(self.latencies)})")
        if TIMING_CHECKS:
            e2e.check(self.p99_ms < P99_LIMIT_MS,
                      f"{label}: an edit in another room is relayed with p99 under {P99_LIMIT_MS:g} ms "
                      f"({self.p99_ms:.2f} ms)")
        else:
            print(f"     {label}: p99 {self.p99_ms:.2f} ms (checked against {P99_LIMIT_MS:g} ms only with "
                  "CORVANTA_TIMING_CHECKS set, on a quiet machine)", flush=True)
        allowed = self.baseline + MEMORY_FACTOR * self.in_flight + MEMORY_SLACK
        if SANITIZED:
            print(f"     {label}: resident memory not checked (a sanitized server keeps freed memory in "
                  "quarantine)", flush=True)
            return
        e2e.check(self.peak < allowed,
                  f"{label}: resident memory stays under the baseline plus {MEMORY_FACTOR}x the bytes in flight "
                  f"(and 4 MiB of slack): {self.peak} < {allowed}")


def place_of(path):
    """Whether a folder is in memory (where a sync costs nothing) or on a disk."""
    try:
        fs = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True,
                            timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        fs = ""
    if not fs:
        return "file system unknown"
    return f"in memory, {fs}" if fs in ("tmpfs", "ramfs") else f"on disk, {fs}"


class Server:
    """A server on a free loopback port with a fresh data directory, ended (and its folder removed) on
    leaving the `with` block."""

    def __init__(self, server, wire_tool, source, extra=(), env=None, on_disk=False):
        self.binary, self.wire_tool, self.source = server, wire_tool, source
        self.extra, self.env = tuple(extra), env
        # A TMPDIR set on purpose (the cleanup check sets one) is where the folder goes.
        in_memory = not on_disk and "TMPDIR" not in os.environ and os.access("/dev/shm", os.W_OK)
        self.parent = os.environ.get("CORVANTA_E2E_DATA_DIR") or ("/dev/shm" if in_memory else None)
        self.root = self.p = self.wire = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.root = tempfile.mkdtemp(prefix="corvanta-load-", dir=self.parent)
        print(f"     data directory in {os.path.dirname(self.root)} ({place_of(self.root)})", flush=True)
        self.data = os.path.join(self.root, "data")
        self.log_path = os.path.join(self.root, "server.log")
        self.port = e2e.free_port()
        self.log = open(self.log_path, "w")
        self.p = e2e.start_run_script(self.source, self.binary, self.port, self.data, self.extra, self.env,
                                      stdout=self.log)
        e2e.wait_started(self.p, self.port, self.output, self.p.kill)
        self.pid = self.p.pid  # scripts/run execs the program
        rc, out, err = e2e.command(self.binary, self.data, "key")
        m = re.search(r"\?key=(\S+)", out)
        if rc != 0 or not m:
            raise RuntimeError(f"`key` failed: {err.strip()}")
        self.key = m.group(1)
        self.wire = e2e.Wire(self.wire_tool)

    def output(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """SIGTERM and the checks of a clean stop; gives the server's output."""
        if self.p is not None and self.p.poll() is None:
            e2e.sigterm(self.p, lambda timeout: self.p.wait(timeout))
        return self.output()

    def close(self):
        if self.p is not None and self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=10)
        if self.wire is not None:
            self.wire.close()
            self.wire = None
        if getattr(self, "log", None) is not None:
            self.log.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def rss(self):
        return rss_bytes(self.pid)

    def publish(self, name, layers=0, source=None, framed=False):
        """Publishes a file of one page (with `layers` frames on it, or with `framed` one frame holding
        `layers` rectangles) with the key, from the loopback address `source` when given (changes to the
        server's files are counted per address): (file, edit token, view token)."""
        line = f"publish-{'frame' if framed else 'layers'} {name} {layers}" if layers else f"publish {name}"

        async def go():
            ws = await e2e.connect(self.port, source)
            try:
                await ws.send(self.wire.msg(f"hello-manage {self.key}"))
                await e2e.recv_until(ws, self.wire, "Manage")
                await ws.send(self.wire.msg(line))
                return (await e2e.recv_until(ws, self.wire, "Manage", timeout=PUBLISH_TIMEOUT))["reply"]
            finally:
                await ws.close()

        reply = asyncio.run(go())
        if reply.get("type") != "Published":
            raise RuntimeError(f"publishing {name} failed: {reply}")
        return reply["file"], reply["edit"]["token"], reply["view"]["token"]

    def measure(self, load, edits=100, pace=0.02, max_seconds=540):
        """Runs `load(ctx)` while the probe measures; gives a Result."""
        file_id, token, _ = self.publish("Probe")
        probe = subprocess.Popen([sys.executable, os.path.abspath(__file__), "probe", str(self.port),
                                  self.wire_tool, file_id, token, str(pace), str(max_seconds)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        samples = []
        stop_sampling = threading.Event()
        sampler = None
        try:
            ready = read_line(probe, 30)
            if ready != "ready":
                raise RuntimeError(f"the probe didn't start ({ready!r})")
            base = []
            for _ in range(5):
                base.append(self.rss() or 0)
                time.sleep(0.05)
            baseline = sorted(base)[len(base) // 2]

            def sample():
                while not stop_sampling.is_set():
                    v = self.rss()
                    if v is None:
                        return
                    samples.append(v)
                    stop_sampling.wait(0.005)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            ctx = Load(self)
            probe.stdin.write("go\n")
            probe.stdin.flush()
            started = time.monotonic()
            load(ctx)
            load_seconds = time.monotonic() - started
            probe.stdin.write(f"stop {edits}\n")
            probe.stdin.flush()
            answer = read_line(probe, max_seconds + EDIT_TIMEOUT + 10)
            report = json.loads(answer) if answer else {"latencies": [], "timed_out": True}
        finally:
            stop_sampling.set()
            if sampler is not None:
                sampler.join(timeout=5)
            if probe.poll() is None:
                probe.stdin.close()
                try:
                    probe.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    probe.kill()
                    probe.wait(timeout=10)
        return Result(report["latencies"], baseline, max(samples or [baseline]), ctx.flight(), load_seconds,
                      report["timed_out"])


def read_line(p, timeout):
    """One line of the probe's output within `timeout` seconds, or None."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    if not ready:
        return None
    return p.stdout.readline().strip() or None


# ---------------------------------------------------------------------------------------------- the probe

async def probe(port, wire_tool, file_id, token, pace, max_seconds):
    """Edits go out on a fixed schedule, not one after the other's arrival, so a stall of the server
    makes every edit due during it late, as it does for people."""
    wire = e2e.Wire(wire_tool)
    loop = asyncio.get_running_loop()
    commands = asyncio.Queue()

    def on_stdin():
        line = sys.stdin.readline()
        commands.put_nowait(line.strip() if line else "stop 0")

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    writer = await e2e.connect(port)
    watcher = await e2e.connect(port)
    tasks = []
    try:
        await writer.send(wire.msg(f"join {file_id} {token} Prober"))
        welcome = await e2e.recv_until(writer, wire, "Welcome")
        await watcher.send(wire.msg(f"join {file_id} {token} Watcher"))
        await e2e.recv_until(watcher, wire, "Welcome")
        me = welcome["client"]
        page = next(c["id"] for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0)
        sent = {}
        # Every edit is encoded before the run: nothing but the edits themselves competes with the
        # timing while it runs.
        seq = welcome["seq"]
        planned = [None] + [wire.msg(f"set-name {seq} {n} {page} edit-{n}") for n in range(1, MAX_EDITS + 1)]
        print("ready", flush=True)
        if await commands.get() != "go":
            return {"latencies": [], "timed_out": False}

        # Arrivals are stamped and kept; they are decoded after the run, off the timed path.
        watched, echoed = [], []

        async def watch():
            for _ in range(10 ** 6):
                data = await watcher.recv()
                watched.append((time.perf_counter(), data))

        async def echoes():
            for _ in range(10 ** 6):
                echoed.append(await writer.recv())

        tasks = [asyncio.create_task(watch()), asyncio.create_task(echoes())]
        want = None
        start = time.perf_counter()
        end = time.monotonic() + max_seconds
        number = 0
        last_ping = time.monotonic()
        while time.monotonic() < end and number < MAX_EDITS:
            if want is None and not commands.empty():
                want = int((await commands.get()).split()[1])
            if want is not None and number >= want:
                break
            if time.monotonic() - last_ping > 10:
                # The watcher sends nothing else: a ping keeps it within its receive time-out.
                await watcher.send(wire.msg("ping"))
                last_ping = time.monotonic()
            number += 1
            due = start + number * pace
            await asyncio.sleep(max(0.0, due - time.perf_counter()))
            # Every edit names the welcome's sequence number as its base: the probe's own edits don't
            # conflict, and nothing needs decoding while the run is timed.
            message = planned[number]
            sent[number] = time.perf_counter()
            await writer.send(message)
        # Every edit sent is waited for, at most 30 s after the last one went out.
        wait_end = time.monotonic() + EDIT_TIMEOUT
        while len(watched) < len(sent) and time.monotonic() < wait_end:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
        arrived = {}
        for at, data in watched:
            m = wire.decode(data)
            if m["type"] == "Batch" and m["client"] == me:
                arrived.setdefault(m["batch"], at)
        refused = [m for m in map(wire.decode, echoed) if m["type"] in ("Rejected", "Refused")]
        if refused:
            print(f"probe: an edit was refused: {refused[0]}", file=sys.stderr, flush=True)
        latencies = [(arrived[n] - t) if n in arrived else EDIT_TIMEOUT for n, t in sorted(sent.items())]
        return {"latencies": latencies, "timed_out": len(arrived) < len(sent) or bool(refused)}
    finally:
        for t in tasks:
            t.cancel()
        loop.remove_reader(sys.stdin.fileno())
        await writer.close()
        await watcher.close()
        wire.close()


def probe_main(argv):
    port, wire_tool, file_id, token, pace, max_seconds = argv
    report = asyncio.run(probe(int(port), wire_tool, file_id, token, float(pace), float(max_seconds)))
    print(json.dumps(report), flush=True)
    return 0


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "probe":
    sys.exit(probe_main(sys.argv[2:]))
