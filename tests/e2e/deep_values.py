#!/usr/bin/python3
"""Change values at the nesting limit, end to end: a file stays openable whatever its people send.

A colour given as text is written back as an object, one level deeper than it was read. Each form below
is sent to a file of its own through a running server twice: the deepest value below the reading
budget's edge, which the server keeps, then one nested as deep as the budget allows (127 levels), which
it must refuse because its written form would not read back. The forms: interactions whose colour sits
at the bottom of an expression chain, of a conditional's condition, or in a colour mix's literal; and a
ready-for-dev snapshot whose overlay background is such a text. After each form the server is stopped
with SIGTERM (which writes the file's snapshot) and started again, and the file must open.

Usage: deep_values.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import functools
import json
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, connect, manage  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
command = functools.partial(e2e.command, SERVER)
BUDGET = 127  # arrays and objects open at once that a reader accepts

COLOUR = {"value": {"type": "color", "value": "#ff0000"}}
MIX = {"value": {"type": "colorMix", "value": {"from": {"literal": "#ff0000"}, "to": {"variable": "a"}, "t": 0.5}}}


def expr_chain(levels, leaf):
    e = leaf
    for _ in range(levels):
        e = {"op": {"op": "add", "args": [e]}}
    return e


def conditionals(levels, innermost):
    a = innermost
    for _ in range(levels):
        a = {"type": "conditional", "blocks": [{"actions": [a]}]}
    return [{"actions": [a]}]


def set_variable(expr):
    return {"type": "setVariable", "variable": "v", "value": None, "expr": expr}


def condition(expr):
    return {"type": "conditional", "blocks": [{"condition": expr}]}


def overlay(page):
    return {"type": "openOverlay", "dest": page, "background": "#ff0000"}


def dev_snapshot(page, interactions):
    return {"nodes": [{"id": page, "name": "A", "type": "frame", "width": 10, "height": 20,
                       "interactions": interactions}]}


def depth(value):
    """Arrays and objects open at the deepest point of a value."""
    deepest, todo = 0, [(value, 1)]
    while todo:
        v, d = todo.pop()
        if isinstance(v, (list, dict)):
            deepest = max(deepest, d)
            todo.extend((e, d + 1) for e in (v.values() if isinstance(v, dict) else v))
    return deepest


def at_the_limit(make):
    """A value of the form read at the budget's edge, and the deepest one below it; `make` takes a count
    of conditionals and of operator levels, which together reach any depth."""
    edge, below = None, None
    for c in range(40):
        for e in range(50):
            v = make(c, e)
            d = depth(v)
            if d == BUDGET and edge is None:
                edge = v
            if d < BUDGET and (below is None or d > depth(below)):
                below = v
    return edge, below


def forms(page):
    return [
        ("an expression chain", "set-interactions",
         lambda c, e: conditionals(c, set_variable(expr_chain(e, COLOUR)))),
        ("a conditional's condition", "set-interactions",
         lambda c, e: conditionals(c, condition(expr_chain(e, COLOUR)))),
        ("a colour mix's literal", "set-interactions",
         lambda c, e: conditionals(c, set_variable(expr_chain(e, MIX)))),
        ("a ready-for-dev snapshot's overlay", "put-dev-snapshot",
         lambda c, e: dev_snapshot(page, conditionals(c, overlay(page)))),
    ]


def start_server(port, data, log):
    p = e2e.start_run_script(SOURCE, SERVER, port, data, stdout=log)
    e2e.wait_started(p, port, lambda: open(log.name).read(), p.kill)
    return p


async def publish(port, data, wire):
    """A new file and an edit link to it: (file id, token)."""
    rc, out, err = command(data, "key")
    m = re.search(r"\?key=(\S+)", out)
    check(rc == 0 and m is not None, f"`key` prints the publishing address ({err.strip()})")
    _, (published,) = await manage(port, wire, m.group(1), ["publish Deep-values"])
    check(published.get("type") == "Published", f"the file is published ({published})")
    file_id = published["file"]
    rc, out, err = command(data, "links", "create", file_id, "--access", "edit")
    token = re.search(r"&token=([A-Za-z0-9_-]+)", out)
    check(rc == 0 and token is not None, f"an edit link is made ({err.strip()})")
    return file_id, token.group(1)


async def join(port, wire, file_id, token):
    """A joined connection and its welcome, or (None, the refusal)."""
    ws = await connect(port)
    await ws.send(wire.msg(f"join {file_id} {token} Ann"))
    while True:
        m = wire.decode(await asyncio.wait_for(ws.recv(), e2e.STEP_TIMEOUT))
        if m["type"] == "Welcome":
            return ws, m
        if m["type"] == "Refused":
            await ws.close()
            return None, m


async def send_form(port, wire, file_id, token, form):
    """Sends the deepest value of the form that is kept, then the one at the budget's edge (last, so
    that a server keeping it would have to write it in the file's snapshot at the stop)."""
    ws, welcome = await join(port, wire, file_id, token)
    check(ws is not None, f"the file opens ({welcome})")
    if ws is None:
        return
    me, seq = welcome["client"], welcome["seq"]
    page = [c for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0][0]["id"]
    name, cmd, make = form(page)
    too_deep, deepest_kept = at_the_limit(make)
    for batch, value in ((1, deepest_kept), (2, too_deep)):
        text = json.dumps(value, separators=(",", ":"))
        await ws.send(wire.msg(f"{cmd} {seq} {batch} {page} {text}"))
        reply = None
        while reply is None:
            m = wire.decode(await asyncio.wait_for(ws.recv(), e2e.STEP_TIMEOUT))
            if m["type"] == "Rejected" and m["batch"] == batch or \
                    m["type"] == "Batch" and m["client"] == me and m["batch"] == batch:
                reply = m
        if batch == 1:
            check(reply["type"] == "Batch", f"{name}, {depth(value)} levels: kept" +
                  (f" (refused: {reply['reason']})" if reply["type"] == "Rejected" else ""))
            seq = reply.get("seq", seq)
        else:
            check(reply["type"] == "Rejected" and reply["reason"].endswith("recursion limit exceeded"),
                  f"{name}, {depth(value)} levels, written one deeper: refused with the nesting error "
                  f"({reply['type']} {reply.get('reason')})")
    await ws.close()


def main():
    e2e.exit_on_sigterm()
    with tempfile.NamedTemporaryFile("w+", prefix="corvanta-deep-log-") as log, \
            e2e.Walk(WIRE_TOOL, "corvanta-deep-") as run:
        wire, data, port, loop = run.wire, run.data, run.port, run.loop
        run.server = start_server(port, data, log)
        for i in range(len(forms(0))):
            file_id, token = loop.run_until_complete(publish(port, data, wire))
            form = lambda page, i=i: forms(page)[i]  # noqa: E731
            loop.run_until_complete(send_form(port, wire, file_id, token, form))
            # SIGTERM writes the file's snapshot; after the restart the file must open.
            e2e.sigterm(run.server, lambda timeout: run.server.wait(timeout))
            run.server = start_server(port, data, log)
            ws, answer = loop.run_until_complete(join(port, wire, file_id, token))
            check(ws is not None, f"after {forms(0)[i][0]} and a restart the file opens ({answer})")
            if ws is not None:
                loop.run_until_complete(ws.close())
        e2e.sigterm(run.server, lambda timeout: run.server.wait(timeout))
        run.server = None
        log.seek(0)
        check("can't be opened" not in log.read(), "the log names no file that can't be opened")
    return e2e.summary("deep values")


if __name__ == "__main__":
    sys.exit(main())
