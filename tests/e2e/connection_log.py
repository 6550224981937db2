#!/usr/bin/python3
"""Who comes and goes, in the debug log: each admission and each leave of a connection is a line with
its connection id, its address as the server counts it (the X-Forwarded-For of a trusted proxy), and
the file, link id and access it joined with; never a token or the server key. At info level neither
line is written.

The server runs with trusted_proxy = "127.0.0.1" and CORVANTA_LOG=debug: an editor joins straight from
127.0.0.1, a viewer through the "proxy" (X-Forwarded-For: 203.0.113.7), both leave; then the server runs
again at info level and an editor joins and leaves.

Usage: connection_log.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

import websockets

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, manage, recv_until  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
PROXIED = "203.0.113.7"
LINE = re.compile(r"DEBUG corvanta_collab_net::hub\] event=(admitted|left) conn=(\d+) ip=(\S+) kind=(\S+)(.*)$")


def start(run, side, level):
    """The server on the walk's port and data, its settings and its log in the folder `side`."""
    config = os.path.join(side, "config.toml")
    with open(config, "w") as f:
        f.write(f'listen = "127.0.0.1:{run.port}"\ndata = "{run.data}"\ntrusted_proxy = "127.0.0.1"\n')
    run.log = os.path.join(side, f"{level}.log")
    out = open(run.log, "w")
    env = dict(os.environ, CORVANTA_LOG=level)
    run.server = subprocess.Popen([SERVER, "--config", config], env=env, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    e2e.wait_started(run.server, run.port, lambda: open(run.log).read(), run.server.kill)


def stop(run):
    e2e.sigterm(run.server, lambda timeout: run.server.wait(timeout))
    run.server = None
    with open(run.log) as f:
        return f.read()


def entries(log):
    """The admission and leave lines: (event, conn, ip, kind, {key: value} of the rest)."""
    out = []
    for line in log.splitlines():
        m = LINE.search(line)
        if m:
            rest = dict(item.split("=", 1) for item in m.group(5).split())
            out.append((m.group(1), int(m.group(2)), m.group(3), m.group(4), rest))
    return out


async def join(port, wire, file_id, token, name, forwarded=None):
    headers = {"X-Forwarded-For": forwarded} if forwarded else None
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/", max_size=1 << 30, ping_interval=None,
                                  extra_headers=headers)
    await ws.send(wire.msg(f"join {file_id} {token} {name}"))
    return ws, await recv_until(ws, wire, "Welcome")


async def leave(ws):
    await ws.close()


def link(data, file_id, access):
    """A new link: (its id, its token)."""
    rc, out, err = e2e.command(SERVER, data, "links", "create", file_id, "--access", access)
    check(rc == 0, f"`links create --access {access}` works ({err.strip()})")
    return (re.search(r"New \w+ link (\S+) for file", out).group(1),
            re.search(r"&token=([A-Za-z0-9_-]+)", out).group(1))


def settled(run, want, what):
    """The log once `want(entries)` holds (bounded: 10 s), or as it is then."""
    deadline = time.monotonic() + 10
    while True:
        with open(run.log) as f:
            log = f.read()
        if want(entries(log)) or time.monotonic() > deadline:
            check(want(entries(log)), what)
            return log
        time.sleep(0.05)


async def debug_walk(run, wire):
    rc, out, err = e2e.command(SERVER, run.data, "key")
    key = re.search(r"\?key=(\S+)", out).group(1)
    _, (published,) = await manage(run.port, wire, key, ["publish Who"])
    file_id = published["file"]
    edit_id, edit_token = link(run.data, file_id, "edit")
    view_id, view_token = link(run.data, file_id, "view")

    ann, w_ann = await join(run.port, wire, file_id, edit_token, "Ann")
    vic, w_vic = await join(run.port, wire, file_id, view_token, "Vic", forwarded=PROXIED)
    await leave(ann)
    await leave(vic)

    def both_left(found):
        return sum(1 for e in found if e[0] == "left" and e[3] == "member") == 2

    log = settled(run, both_left, "both leaves are logged")
    found = entries(log)
    members = [e for e in found if e[3] == "member"]
    by_name = {}
    for e in members:
        by_name.setdefault(e[4].get("client"), []).append(e)
    for name, welcome, ip, access, link_id in (("Ann", w_ann, "127.0.0.1", "edit", edit_id),
                                               ("Vic", w_vic, PROXIED, "view", view_id)):
        mine = by_name.get(str(welcome["client"]), [])
        want = {"file": file_id, "link": link_id, "access": access, "client": str(welcome["client"])}
        check([e[0] for e in mine] == ["admitted", "left"],
              f"{name}'s admission and leave are logged, once each ({mine})")
        for e in mine:
            check(e[2] == ip and e[4] == want,
                  f"{name}'s {e[0]} line has the address {ip}, the file, link id and access ({e})")
        if len(mine) == 2:
            check(mine[0][1] == mine[1][1], f"{name}'s two lines name the same connection ({mine})")
    # The publishing session and the command line's are logged too, as manage sessions.
    manages = [e for e in found if e[3] == "manage"]
    admitted = sorted(e[1] for e in manages if e[0] == "admitted")
    check(admitted and admitted == sorted(e[1] for e in manages if e[0] == "left")
          and all(e[2] == "127.0.0.1" and e[4] == {} for e in manages),
          f"each manage session's admission and leave are logged ({manages})")
    for secret, what in ((key, "the server key"), (edit_token, "the edit token"), (view_token, "the view token")):
        check(secret not in log, f"the log never holds {what}")


async def info_walk(run, wire):
    key = re.search(r"\?key=(\S+)", e2e.command(SERVER, run.data, "key")[1]).group(1)
    _, (published,) = await manage(run.port, wire, key, ["publish Quiet"])
    _, token = link(run.data, published["file"], "edit")
    ws, _ = await join(run.port, wire, published["file"], token, "Ann")
    await leave(ws)


def main():
    e2e.exit_on_sigterm()
    with e2e.Walk(WIRE_TOOL, "corvanta-e2e-") as run, tempfile.TemporaryDirectory(prefix="corvanta-e2e-") as side:
        start(run, side, "debug")
        run.loop.run_until_complete(debug_walk(run, run.wire))
        stop(run)

        start(run, side, "info")
        run.loop.run_until_complete(info_walk(run, run.wire))
        log = stop(run)
        check("event=admitted" not in log and "event=left" not in log,
              "at info level no admission or leave line is written")
    return e2e.summary("connection log")


if __name__ == "__main__":
    sys.exit(main())
