#!/usr/bin/python3
"""A batch deleting a million layers holds nobody else up.

A file holding a frame of a million rectangles is published and joined by an editor and a watcher. The
editor deletes the frame, then at once sends a second batch renaming one of its rectangles. Meanwhile the load probe
times an edit in another room, which must keep being relayed; the server's resident memory is printed
(the deleted ids the session keeps grow it by about 12 MiB). The room's order holds: the editor reads the delete's
batch before the rename's refusal (the rectangle is gone by then), and the watcher reads the delete.
The edits' p99 is printed, and checked against 10 ms only with CORVANTA_TIMING_CHECKS set (on a quiet
machine).

Usage: large_delete.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import os
import sys

sys.dont_write_bytecode = True  # the shared modules leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import load_probe  # noqa: E402
from e2e_support import check  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
LAYERS = 1000000
FRAME = 2  # the frame of the published file (its page is 1)
STEP = 540  # seconds for a step on a million layers (a hang guard: a busy 2-core machine takes minutes)


async def join(srv, file_id, token, name, packed=False):
    # Kept alive: on a busy machine the delete may take longer than the live time-out, and both members
    # wait for it without sending anything.
    ws = await e2e.connect(srv.port, keepalive=True)
    await ws.send(srv.wire.msg(f"join{'-packed' if packed else ''} {file_id} {token} {name}"))
    seq = e2e.welcome_seq(await asyncio.wait_for(ws.recv(), STEP))
    check(seq is not None, f"{name}'s first message is the welcome")
    return ws, seq


async def batches(ws, wire, ctx, count):
    """The batches and refusals a member reads, in order, until `count` of them came."""
    seen = []
    while len(seen) < count:
        data = await asyncio.wait_for(ws.recv(), STEP)
        ctx.received(len(data))
        m = wire.decode(data)
        if m["type"] in ("Batch", "Rejected"):
            seen.append((m["type"], m["batch"]))
    return seen


def large_delete(srv, loop):
    file_id, edit_token, _ = srv.publish("Million", layers=LAYERS, framed=True)
    editor, seq = loop.run_until_complete(join(srv, file_id, edit_token, "Ed"))
    watcher, _ = loop.run_until_complete(join(srv, file_id, edit_token, "Wes", packed=True))
    outcome = {}

    def load(ctx):
        async def go():
            first = ctx.wire.msg(f"delete-node {seq} 1 {FRAME}")
            again = ctx.wire.msg(f"set-name {seq} 2 {FRAME + 1} Renamed")
            ctx.sent(len(first) + len(again))
            await editor.send(first)
            await editor.send(again)
            outcome["editor"] = await batches(editor, ctx.wire, ctx, 2)
            outcome["watcher"] = await batches(watcher, ctx.wire, ctx, 1)

        loop.run_until_complete(go())

    result = srv.measure(load, edits=150)
    # The session records the largest 262,144 of the million ids the 33-byte message deleted, as it must;
    # kept compact (2 MiB), they fit the slack the memory check allows beyond the bytes in flight.
    result.check("a batch deleting a million layers")
    check(outcome.get("editor") == [("Batch", 1), ("Rejected", 2)],
          f"the editor reads the delete, then the refusal of the rename sent after it ({outcome.get('editor')})")
    check(outcome.get("watcher") == [("Batch", 1)], f"the watcher reads the delete ({outcome.get('watcher')})")
    loop.run_until_complete(editor.close())
    loop.run_until_complete(watcher.close())


def main():
    e2e.exit_on_sigterm()
    loop = asyncio.new_event_loop()
    try:
        with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
            large_delete(srv, loop)
            srv.stop()
    except Exception as e:  # a step that hung or failed outright
        e2e.ran_out(e, "the load ran to its end")
    finally:
        loop.close()
    return e2e.summary("large delete", "all passed")


if __name__ == "__main__":
    sys.exit(main())
