#!/usr/bin/python3
"""Ten people joining a large file at once hold nobody else up.

A file whose welcome is about 20 MiB is published and opened by a first member, who keeps renaming one
of its layers while ten more people join it together, half of them asking for the packed welcome. Meanwhile the
load probe times an edit in another room, which must keep being relayed, and the server's resident
memory must stay under its baseline plus 4x the bytes in flight (the ten welcomes, which the server may
hold at once, and what the joiners sent). The edits' p99 is printed, and checked against 10 ms only with
CORVANTA_TIMING_CHECKS set (on a quiet machine). Each joiner's first message must be its welcome, and
no batch its welcome already holds may follow it.

Usage: large_joins.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import os
import sys
import time

sys.dont_write_bytecode = True  # the shared modules leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import load_probe  # noqa: E402
from e2e_support import check, failures  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
LAYERS = 360000  # frames on the page: a welcome of about 20 MiB
JOINERS = 10
EDITED = 2  # the first frame of the published file (its page is 1)
MIB = 1 << 20
FAST_EDITS, FAST_PACE, SLOW_PACE = 100, 0.02, 1.0  # the holder's edits while the welcomes are built


async def first_member(port, wire, file_id, token):
    ws = await e2e.connect(port)
    await ws.send(wire.msg(f"join {file_id} {token} Holder"))
    data = await asyncio.wait_for(ws.recv(), 360)
    seq = e2e.welcome_seq(data)
    if seq is None:
        raise RuntimeError("the first member's first message isn't its welcome")
    return ws, seq, len(data)


async def joins(ctx, file_id, token, holder, base):
    """The ten joins, with the holder's edits going on until every welcome is out; then one closing edit
    that each joiner reads up to."""
    wire = ctx.wire
    welcomed = asyncio.Event()
    count = {"welcomed": 0}

    async def edit():
        # Every 20 ms for the first 100 edits, then once a second: the welcomes are built while the room
        # changes either way, and on a slow machine the edits (which every joiner reads and decodes) do not
        # grow with the time the welcomes take.
        n = 0
        while not welcomed.is_set() and n < 10 ** 4:
            n += 1
            await holder.send(wire.msg(f"set-name {base} {n} {EDITED} during-{n}"))
            try:
                await asyncio.wait_for(welcomed.wait(), FAST_PACE if n < FAST_EDITS else SLOW_PACE)
            except asyncio.TimeoutError:
                pass
        await holder.send(wire.msg(f"set-name {base} {n + 1} {EDITED} closing"))
        return n

    async def join(i):
        # Kept alive: a member that sends nothing for the live time-out (45 s) is closed, and a slow
        # machine can take that long to deliver ten 20 MiB welcomes.
        ws = await e2e.connect(ctx.port, keepalive=True)
        try:
            message = wire.msg(f"{'join-packed' if i % 2 else 'join'} {file_id} {token} Joiner{i}")
            ctx.sent(len(message))
            started = time.monotonic()
            await ws.send(message)
            first = await asyncio.wait_for(ws.recv(), 360)
            took = time.monotonic() - started
            ctx.received(len(first))
            count["welcomed"] += 1
            if count["welcomed"] == JOINERS:
                welcomed.set()
            later = []
            for _ in range(10 ** 5):
                m = wire.decode(await asyncio.wait_for(ws.recv(), 180))
                later.append(m)
                if m["type"] == "Batch" and m["changes"][0].get("value") == "closing":
                    break
            return {"seq": e2e.welcome_seq(first), "size": len(first), "took": took, "later": later}
        finally:
            await ws.close()

    editor = asyncio.ensure_future(edit())
    try:
        results = await asyncio.gather(*(join(i) for i in range(JOINERS)))
    finally:
        welcomed.set()
        edits = await editor
    return results, edits


def main():
    e2e.exit_on_sigterm()
    loop = asyncio.new_event_loop()
    try:
        with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
            file_id, token, _ = srv.publish("Big", layers=LAYERS)
            # The file is open before the measure starts: its first member is in it.
            holder, base, size = loop.run_until_complete(first_member(srv.port, srv.wire, file_id, token))
            check(size > 18 * MIB, f"the file's welcome is about 20 MiB ({size / MIB:.1f} MiB)")
            outcome = {}

            def load(ctx):
                outcome["results"], outcome["edits"] = loop.run_until_complete(
                    joins(ctx, file_id, token, holder, base))
                # The server may hold all ten welcomes at once.
                ctx.in_flight = sum(r["size"] for r in outcome["results"]) + ctx.bytes_sent

            result = srv.measure(load)
            label = f"ten joins of a {size / MIB:.0f} MiB file"
            if os.environ.get("CORVANTA_TIMING_CHECKS"):
                result.check(label)  # the relay's p99 as well: meaningful on a quiet machine only
            else:
                # The relay's delay depends on the machine as much as on the server: printed, not checked.
                print("     " + result.describe(label), flush=True)
                check(not result.timed_out and len(result.latencies) >= 20,
                      f"{label}: edits in another room were relayed meanwhile ({len(result.latencies)})")
                allowed = result.baseline + load_probe.MEMORY_FACTOR * result.in_flight + load_probe.MEMORY_SLACK
                check(result.peak < allowed, f"{label}: resident memory stays under the baseline plus "
                                             f"{load_probe.MEMORY_FACTOR}x the bytes in flight: {result.peak} < {allowed}")
            results = outcome["results"]
            for i, r in enumerate(results):
                print(f"     joiner {i}: welcome of {r['size'] / MIB:.2f} MiB after {r['took']:.2f} s", flush=True)
            check(all(r["seq"] is not None for r in results), "every joiner's first message is its welcome")
            check(outcome["edits"] >= 2 and max(r["seq"] for r in results) > base,
                  f"the room was edited while the welcomes were built ({outcome['edits']} edits)")
            for i, r in enumerate(results):
                seen = [m["seq"] for m in r["later"] if m["type"] == "Batch"]
                check(bool(seen) and seen == list(range((r["seq"] or 0) + 1, (r["seq"] or 0) + 1 + len(seen))),
                      f"joiner {i} gets every batch after its welcome's and none it holds ({seen[:3]}...)")
            loop.run_until_complete(holder.close())
    finally:
        loop.close()
    print("large joins: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
