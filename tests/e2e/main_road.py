#!/usr/bin/python3
"""The main road, end to end, with an outside WebSocket client (Debian's python3-websockets).

The server is started through scripts/run on a free loopback port with a fresh data directory. A file
is published with the server key, an edit link and a view link are made with the command line while the
server runs, two editors and a viewer join, batches and presence travel, a viewer's batch is refused, the
file is renamed, the view link is revoked while in use, the server is stopped with SIGTERM and started
again, and every accepted change is found in the rejoined full state.

Usage: main_road.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
The message bytes come from the project's wire-tool helper; the transport is python3-websockets.
"""
import asyncio
import functools
import os
import re
import subprocess
import sys
import time

import websockets

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import STEP_TIMEOUT, check, connect, manage, recv_until  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
command = functools.partial(e2e.command, SERVER)


def start_server(port, data):
    p = e2e.start_run_script(SOURCE, SERVER, port, data, stdout=subprocess.PIPE, text=True)
    e2e.wait_started(p, port, p.stdout.read, p.kill)
    return p


def stop_server(p):
    return e2e.sigterm(p, lambda timeout: p.communicate(timeout=timeout)[0])


async def closed_with(ws, timeout=STEP_TIMEOUT):
    """Reads until the connection closes; gives (code, reason)."""
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
    except websockets.ConnectionClosed as e:
        return e.code, e.reason
    except asyncio.TimeoutError:
        return None, None
    return None, None


def page_of(welcome):
    pages = [c for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0]
    return pages[0]["id"] if pages else None


def name_of(changes, node):
    name = None
    for c in changes:
        if c.get("id") == node and c["kind"] == "CreateNode" and "name" in c:
            name = c["name"]
        if c.get("id") == node and c["kind"] == "SetProp" and isinstance(c.get("value"), str):
            name = c["value"]
    return name


def token_of(link_output):
    m = re.search(r"corvanta://join\?(?:host|server)=[^&\s]+&file=([^&\s]+)&token=([A-Za-z0-9_-]+)", link_output)
    return m.group(2) if m else None


async def walk(port, data, wire):
    rc, out, err = command(data, "key")
    check(rc == 0, f"`key` works while the server runs ({err.strip()})")
    m = re.search(r"\?key=(\S+)", out)
    check(m is not None, "`key` prints the address with the key")
    key = m.group(1)

    ready, (published,) = await manage(port, wire, key, ["publish Main-road"])
    check(published.get("type") == "Published", f"publishing with the key gives Published ({published})")
    file_id = published["file"]

    rc, out, err = command(data, "links", "create", file_id, "--access", "edit", "--label", "Editors")
    check(rc == 0, f"`links create --access edit` works through the running server ({err.strip()})")
    edit_token = token_of(out)
    rc, out, err = command(data, "links", "create", file_id, "--access", "view")
    check(rc == 0, f"`links create --access view` works through the running server ({err.strip()})")
    view_token = token_of(out)
    m = re.search(r"New view link (\S+) for file", out)
    view_link_id = m.group(1) if m else None
    check(edit_token and view_token and view_link_id, "both links print their id and a join link with a token")
    rc, out, err = command(data, "links", "list", file_id)
    check(rc == 0 and view_link_id in out, "`links list` shows the new view link")
    # A token is shown once: when it can't be written, the command says so and fails.
    with open("/dev/full", "w") as full:
        r = subprocess.run([SERVER, "links", "create", file_id, "--access", "view", "--data", data], stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=30)
    check(r.returncode == 1 and r.stderr == "corvanta-server: write error: No space left on device\n",
          f"`links create > /dev/full` fails with a write error (status {r.returncode}, {r.stderr!r})")

    ann, bob, vic = await connect(port), await connect(port), await connect(port)
    await ann.send(wire.msg(f"join {file_id} {edit_token} Ann"))
    w_ann = await recv_until(ann, wire, "Welcome")
    await bob.send(wire.msg(f"join {file_id} {edit_token} Bob"))
    w_bob = await recv_until(bob, wire, "Welcome")
    await vic.send(wire.msg(f"join {file_id} {view_token} Vic"))
    w_vic = await recv_until(vic, wire, "Welcome")
    check(w_ann["access"] == "edit" and w_bob["access"] == "edit", "editors join with edit access")
    check(w_vic["access"] == "view", "the viewer joins with view access")
    page = page_of(w_ann)
    check(page is not None, "the welcome carries the page")

    await ann.send(wire.msg(f"set-name {w_vic['seq']} 1 {page} Renamed-by-Ann"))
    b = await recv_until(bob, wire, "Batch")
    check(name_of(b["changes"], page) == "Renamed-by-Ann", "Bob receives Ann's batch")
    b = await recv_until(vic, wire, "Batch")
    check(name_of(b["changes"], page) == "Renamed-by-Ann", "the viewer receives Ann's batch")
    seq = b["seq"]

    await vic.send(wire.msg(f"set-name {seq} 1 {page} Viewer-edit"))
    r = await recv_until(vic, wire, "Rejected")
    check(r["batch"] == 1, f"the viewer's batch is refused ({r['reason']})")

    await bob.send(wire.msg(f"set-name {seq} 1 {page} Second-by-Bob"))
    b = await recv_until(ann, wire, "Batch", where=lambda m: m["client"] == w_bob["client"])
    check(name_of(b["changes"], page) == "Second-by-Bob", "Ann receives Bob's batch")

    await ann.send(wire.msg("presence 10 20"))
    p = await recv_until(bob, wire, "Presence")
    check(p.get("x") == 10 and p.get("y") == 20, "Bob sees Ann's pointer")

    _, (renamed,) = await manage(port, wire, key, [f"rename {file_id} Main-road-renamed"])
    check(renamed.get("type") not in ("Failed",), f"renaming the file works ({renamed})")

    rc, out, err = command(data, "links", "revoke", file_id, view_link_id)
    check(rc == 0, f"`links revoke` works through the running server ({err.strip()})")
    code, reason = await closed_with(vic)
    check(code is not None and "Sharing was stopped" in (reason or ""),
          f"the viewer is disconnected when the view link is revoked ({code} {reason!r})")
    return file_id, edit_token, page, ann, bob


async def rejoin(port, wire, file_id, edit_token, page):
    ws = await connect(port)
    await ws.send(wire.msg(f"join {file_id} {edit_token} Ann"))
    w = await recv_until(ws, wire, "Welcome")
    check(name_of(w["changes"], page) == "Second-by-Bob", "after the restart the full state holds the last accepted change")
    await ws.close()


def main():
    e2e.exit_on_sigterm()
    with e2e.Walk(WIRE_TOOL, "corvanta-e2e-") as run:
        wire, data, port, loop = run.wire, run.data, run.port, run.loop
        run.server = start_server(port, data)
        file_id, edit_token, page, ann, bob = loop.run_until_complete(walk(port, data, wire))

        async def stop_and_watch():
            loop_ = asyncio.get_running_loop()
            fut = loop_.run_in_executor(None, stop_server, run.server)
            code, reason = await closed_with(ann, 25)
            out = await fut
            return code, reason, out

        code, reason, out = loop.run_until_complete(stop_and_watch())
        check(code == 1012 and reason == "The server is restarting",
              f"SIGTERM closes the people's connections with 1012 ({code} {reason!r})")
        check("stopped" in out, "the server logs that it stopped")
        run.server = start_server(port, data)
        loop.run_until_complete(rejoin(port, wire, file_id, edit_token, page))
        stop_server(run.server)
    return e2e.summary("main road")


if __name__ == "__main__":
    sys.exit(main())
