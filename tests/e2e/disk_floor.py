#!/usr/bin/python3
"""The free-space floor said in the log: a server whose data directory is on a small disk of its own.

The data directory is put on a tmpfs of 1088 MiB (root only: the script is skipped, with exit status 77,
when the mount is refused), below which the server keeps 1 GiB free. A file is published and joined;
then a filler file takes the disk below the floor, and the changes sent are refused with the disk's
reason, while the log says so once, with the free bytes and the minimum; the filler removed, a change is
taken and the log says that once; filled again, refused and said again. Started again on the full disk,
the server says so at start, before any change.

Usage: disk_floor.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, connect, manage, recv_until  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
SKIPPED = 77

MIB = 1048576
DISK_MIB = 1088  # the floor is 1 GiB (max_file_mb is left at 64): 64 MiB above it when empty
FILLER_MIB = 128  # takes the disk 64 MiB below the floor
FLOOR = 1073741824
DISK_FULL = "the server's disk is nearly full: it takes no changes or new files for now (tell its operator)"
REFUSING = re.compile(r"WARN  corvanta_server::store\] the disk of the data directory (\S+) has (\d+) bytes "
                      r"\((\d+) MiB\) free, less than the (\d+) bytes \(1024 MiB\) kept free: no changes or new "
                      r"files are taken until it has more$")
TAKING = re.compile(r"WARN  corvanta_server::store\] the disk of the data directory (\S+) has (\d+) bytes "
                    r"\((\d+) MiB\) free, at least the (\d+) bytes \(1024 MiB\) kept free: changes and new files "
                    r"are taken again$")


class Server:
    """The program on 127.0.0.1:`port` with `data`, its log in the file `log` (on another disk)."""

    def __init__(self, port, data, log):
        self.port, self.log = port, log
        self.out = open(log, "w")
        env = dict(os.environ, CORVANTA_LOG="info")
        self.p = subprocess.Popen([SERVER, "--listen", f"127.0.0.1:{port}", "--data", data], env=env,
                                  stdout=self.out, stderr=subprocess.STDOUT)
        try:
            e2e.wait_started(self.p, port, self.lines_text, self.p.kill)
        except BaseException:
            self.kill()
            raise

    def lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def lines_text(self):
        return "\n".join(self.lines())

    def turns(self):
        """The floor's lines so far: ("refusing" | "taking", free bytes, minimum, the path named)."""
        out = []
        for line in self.lines():
            for kind, pattern in (("refusing", REFUSING), ("taking", TAKING)):
                m = pattern.search(line)
                if m:
                    out.append((kind, int(m.group(2)), int(m.group(4)), m.group(1)))
        return out

    def stop(self):
        e2e.sigterm(self.p, lambda timeout: self.p.wait(timeout))
        self.out.close()

    def kill(self):
        e2e.kill(self.p)
        self.out.close()


def fill(path, mib):
    subprocess.run(["fallocate", "-l", f"{mib}M", path], check=True, timeout=30)


class Editor:
    """A person in the file renaming its page, one batch at a time."""

    def __init__(self, ws, wire, welcome):
        self.ws, self.wire = ws, wire
        self.client, self.seq = welcome["client"], welcome["seq"]
        pages = [c for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0]
        self.page = pages[0]["id"]
        self.batch = 0

    async def rename(self, text):
        """Sends one batch; gives None when it was taken, or the reason it was refused for."""
        self.batch += 1
        await self.ws.send(self.wire.msg(f"set-name {self.seq} {self.batch} {self.page} {text}"))
        mine = self.batch

        def answer(m):
            return (m["type"] == "Rejected" and m["batch"] == mine) or (
                m["type"] == "Batch" and m["client"] == self.client)

        deadline = time.monotonic() + e2e.STEP_TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise asyncio.TimeoutError(f"no answer to batch {mine}")
            m = self.wire.decode(await asyncio.wait_for(self.ws.recv(), left))
            if m["type"] == "Batch":
                self.seq = m["seq"]
            if answer(m):
                return m["reason"] if m["type"] == "Rejected" else None

    async def until(self, want, what, tries=60):
        """Renames (bounded: `tries` times, 0.25 s apart, past the server's one-second reading of the free
        space) until the answer is `want` (None: taken); gives whether it came."""
        for n in range(tries):
            got = await self.rename(f"{what}-{n}")
            if got == want:
                return True
            await asyncio.sleep(0.25)
        return False


async def walk(server, data, wire, filler):
    rc, out, err = e2e.command(SERVER, data, "key")
    check(rc == 0, f"`key` works ({err.strip()})")
    key = re.search(r"\?key=(\S+)", out).group(1)
    _, (published,) = await manage(server.port, wire, key, ["publish Floor"])
    check(published.get("type") == "Published", f"a file is published above the floor ({published})")
    file_id = published["file"]
    rc, out, err = e2e.command(SERVER, data, "links", "create", file_id, "--access", "edit")
    check(rc == 0, f"`links create` works ({err.strip()})")
    token = re.search(r"&token=([A-Za-z0-9_-]+)", out).group(1)
    ws = await connect(server.port)
    try:
        await ws.send(wire.msg(f"join {file_id} {token} Ann"))
        ann = Editor(ws, wire, await recv_until(ws, wire, "Welcome"))
        check(await ann.rename("Above") is None, "a change is taken above the floor")
        check(server.turns() == [], f"nothing is said of the floor above it ({server.turns()})")

        fill(filler, FILLER_MIB)
        check(await ann.until(DISK_FULL, "Below"), "below the floor a change is refused with the disk's reason")
        for n in range(3):
            check(await ann.rename(f"Still-below-{n}") == DISK_FULL, "each change below the floor is refused")
        turns = server.turns()
        check([t[0] for t in turns] == ["refusing"], f"the log says once that the floor refuses ({turns})")
        if turns:
            _, free, floor, where = turns[0]
            check(floor == FLOOR and free < FLOOR and free > (DISK_MIB - FILLER_MIB - 8) * MIB,
                  f"the line has the free bytes and the minimum ({free}, {floor})")
            check(where == data, f"the line names the data directory ({where})")

        os.unlink(filler)
        check(await ann.until(None, "Above-again"), "with the filler gone a change is taken again")
        check(await ann.rename("Above-still") is None, "and the next one")
        turns = server.turns()
        check([t[0] for t in turns] == ["refusing", "taking"],
              f"the log says once that changes are taken again ({turns})")
        if len(turns) == 2:
            check(turns[1][1] >= FLOOR and turns[1][2] == FLOOR,
                  f"the line has the free bytes and the minimum ({turns[1]})")

        fill(filler, FILLER_MIB)
        check(await ann.until(DISK_FULL, "Below-again"), "filled again, a change is refused again")
        check(await ann.rename("Below-still") == DISK_FULL, "and the next one")
        turns = server.turns()
        check([t[0] for t in turns] == ["refusing", "taking", "refusing"],
              f"refusing again is said again, once ({turns})")
    finally:
        await ws.close()


def main():
    e2e.exit_on_sigterm()
    top = tempfile.mkdtemp(prefix="corvanta-e2e-floor-")
    disk = os.path.join(top, "disk")
    os.mkdir(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_MIB}m,mode=0700", "tmpfs", disk],
                             capture_output=True, text=True, timeout=30)
    if mounted.returncode != 0:
        shutil.rmtree(top, ignore_errors=True)
        print(f"disk floor: skipped: can't mount a small disk for the data directory "
              f"({(mounted.stderr or mounted.stdout).strip()}); this test needs root")
        return SKIPPED
    wire = e2e.Wire(WIRE_TOOL)
    loop = asyncio.new_event_loop()
    server = None
    try:
        data = os.path.join(disk, "data")
        filler = os.path.join(disk, "filler")
        server = Server(e2e.free_port(), data, os.path.join(top, "first.log"))
        loop.run_until_complete(walk(server, data, wire, filler))
        server.stop()
        server = None

        # The disk is below the floor (the walk's last step filled it): said at start, before any change.
        server = Server(e2e.free_port(), data, os.path.join(top, "second.log"))
        turns = server.turns()
        check([t[0] for t in turns] == ["refusing"] and turns[0][2] == FLOOR and turns[0][1] < FLOOR,
              f"a server started below the floor says so at start ({turns})")
        server.stop()
        server = None
    except Exception as e:  # a step that hung or failed outright
        e2e.ran_out(e)
    finally:
        if server is not None:
            server.kill()
        loop.close()
        wire.close()
        # The server has ended (or was killed): nothing holds the disk.
        r = subprocess.run(["umount", disk], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            check(False, f"the small disk is unmounted ({r.stderr.strip()})")
        else:
            shutil.rmtree(top, ignore_errors=True)
    return e2e.summary("disk floor")


if __name__ == "__main__":
    sys.exit(main())
