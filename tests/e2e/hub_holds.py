#!/usr/bin/python3
"""Loads that used to hold the hub thread, each run while an edit in another room is timed and the
server's resident memory is read (load_probe.py):

1. Viewers of a file of 20,000 layers delete the page. Each refusal's corrections rebuild the whole
   page (over 1 MiB), built off the hub thread and paid for from the viewer's message bucket as they are
   built: a refusal is served with every correction and runs the bucket into debt, so the viewer's next
   message is read only once the debt is paid back (a viewer deleting the page again and again is
   slowed to what its bucket pays for). A viewer sending 101 such messages in one write has them read
   before the first is charged: once it owes more than a full bucket it is disconnected with "too many
   messages", and coming back it is given the whole file, not what it missed (the corrections of its
   last refusals never reached it). A viewer's refused delete of a single layer is answered with its
   corrections. An editor whose honest batch is refused with over 1 MiB of corrections is served them,
   and its next message is read once it has paid for them.
2. 100 rooms are emptied at once, each file with an unsaved change: their saves run in the background,
   and every change is found when the files are joined again.

While each load runs, an edit in another room is relayed with p99 under 10 ms (printed always, checked
with CORVANTA_TIMING_CHECKS set, on a quiet machine) and the resident memory stays under the baseline
plus 4x the bytes in flight.

Usage: hub_holds.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import os
import sys
import time

sys.dont_write_bytecode = True  # the shared modules leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import load_probe  # noqa: E402
from e2e_support import check  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
LAYERS = 20000
BIG_LAYERS = 25000
ROOMS = 100
# The server's message bucket (400 messages, refilled 100 a second) and what corrections cost from it:
# one message per 2 KiB of their binary form.
BUCKET, RATE, CORRECTION_BYTES_PER_MESSAGE = 400, 100, 2048


def least_wait(answer_bytes):
    """The least time from the send of a message refused with `answer_bytes` of corrections (charged to
    at most a full bucket) until its sender's next message is answered: the debt's pay-back. It is
    counted from the send, since the charge comes after it and the pay-back starts at the charge; the
    refusal's arrival may come later still, by as long as the server takes to write it."""
    return (answer_bytes / CORRECTION_BYTES_PER_MESSAGE - BUCKET) / RATE


def page_of(welcome):
    return next(c["id"] for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0)


def viewer_deletes(srv, loop):
    file_id, _, view_token = srv.publish("Layers", layers=LAYERS)

    async def join(name):
        ws = await e2e.connect(srv.port)
        await ws.send(srv.wire.msg(f"join {file_id} {view_token} {name}"))
        return ws, await e2e.recv_until(ws, srv.wire, "Welcome", timeout=60)

    # A refused delete of one layer costs little: it is answered with the layer's corrections.
    ws, welcome = loop.run_until_complete(join("Vera"))
    page = page_of(welcome)
    layer = next(c["id"] for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == page)
    loop.run_until_complete(ws.send(srv.wire.msg(f"delete-node {welcome['seq']} 1 {layer}")))
    rejected = loop.run_until_complete(e2e.recv_until(ws, srv.wire, "Rejected"))
    check(rejected["batch"] == 1 and rejected["corrections"] == 1,
          f"a viewer's refused delete of one layer comes back with its correction ({rejected})")
    loop.run_until_complete(ws.close())

    # Vic deletes the page twice, waiting for each answer; Val sends 101 such messages in one write.
    vic, _ = loop.run_until_complete(join("Vic"))
    val, welcome = loop.run_until_complete(join("Val"))
    outcome = {}

    def load(ctx):
        def delete(ws, number):
            m = ctx.wire.msg(f"delete-node {welcome['seq']} {number} {page}")
            ctx.sent(len(m))
            return ws.send(m)

        async def answered(ws, number):
            """Sends a delete of the page, then gives (its Rejected, its bytes, when they arrived, when
            the delete was sent)."""
            sent = time.monotonic()
            await delete(ws, number)
            arrived = []
            m = await e2e.recv_until(ws, ctx.wire, "Rejected", timeout=60,
                                     received=lambda n: (arrived.append((n, time.monotonic())), ctx.received(n)))
            return (m, *arrived[-1], sent)

        async def go():
            outcome["paced"] = [await answered(vic, 1), await answered(vic, 2)]
            await vic.close()
            for number in range(1, 102):
                await delete(val, number)
            outcome["seen"], outcome["code"], outcome["reason"] = await e2e.read_until_closed(
                val, ctx.wire, 60, received=ctx.received)

        loop.run_until_complete(go())

    result = srv.measure(load, edits=150)
    result.check("101 viewer deletes on a file of 20,000 layers")
    paced = outcome.get("paced", [])
    seen = outcome.get("seen", [])
    served = [m for m, _, _, _ in paced] + [m for m in seen if m["type"] == "Rejected"]
    check(len(served) > 2 and all(m["corrections"] == LAYERS + 1 for m in served),
          f"the viewers' refusals are served, each with every correction ({len(served)} served)")
    if len(paced) == 2:
        (_, first_bytes, _, first_sent), (_, _, second_came, _) = paced
        waited, least = second_came - first_sent, least_wait(first_bytes)
        check(waited >= least, f"a viewer's next delete of the page is read once it has paid for the first "
              f"({first_bytes} bytes of corrections; answered {waited:.2f} s after the first was sent, "
              f"at least {least:.2f} s)")
    flood = len(served) - len(paced)
    check(flood < 101, f"the flood is shed before it is all served ({flood} were)")
    check(outcome.get("code") == 1008 and outcome.get("reason") == "too many messages",
          f"the viewer is disconnected with 1008 \"too many messages\" ({outcome.get('code')} "
          f"{outcome.get('reason')!r})")
    check(any(m["type"] == "Refused" and m["reason"] == "too many messages" for m in seen),
          "the viewer reads the refusal \"too many messages\" before the close")

    # The corrections of the refusals after the shed never reached it, so its view may still show the
    # page gone: resuming, it gets the whole file, not the batches it missed.
    async def resume():
        ws = await e2e.connect(srv.port)
        await ws.send(srv.wire.msg(f"join-resume {file_id} {view_token} Val {welcome['session']} "
                                   f"{welcome['client']} {welcome['seq']} {welcome['secret']}"))
        w = await e2e.recv_until(ws, srv.wire, "Welcome", timeout=60)
        await ws.close()
        return w

    again = loop.run_until_complete(resume())
    layers = sum(1 for c in again["changes"] if c["kind"] == "CreateNode" and c["parent"] == page)
    check(again["client"] == welcome["client"] and again["document"] == "full" and layers == LAYERS,
          f"the viewer resuming after the shed gets the whole file (client {again['client']}, "
          f"{again['document']}, {layers} layers on the page)")


def editor_refusal(srv, loop):
    """An editor deletes the only page of a file of 25,000 layers: its batch is refused with the whole
    page as its corrections (over 1 MiB), which it is served, and once it has paid for them it is read
    again."""
    file_id, edit_token, _ = srv.publish("Big", layers=BIG_LAYERS)

    async def go():
        ed = await e2e.connect(srv.port)
        await ed.send(srv.wire.msg(f"join {file_id} {edit_token} Ed"))
        w = await e2e.recv_until(ed, srv.wire, "Welcome", timeout=60)
        sent = time.monotonic()
        await ed.send(srv.wire.msg(f"delete-node {w['seq']} 1 {page_of(w)}"))
        deadline = time.monotonic() + 60
        while True:
            data = await asyncio.wait_for(ed.recv(), deadline - time.monotonic())
            m = srv.wire.decode(data)
            if m["type"] == "Rejected":
                break
        check(m["reason"] == "a file needs at least one page" and len(data) > 1 << 20,
              f"the editor's refusal is served with its corrections ({m['reason']!r}, {len(data)} bytes)")
        check(m["corrections"] == BIG_LAYERS + 1, f"the page and every layer come back ({m['corrections']})")
        # Once what it owes is paid back, it is read again.
        await ed.send(srv.wire.msg("ping"))
        await e2e.recv_until(ed, srv.wire, "Pong", timeout=30)
        waited, least = time.monotonic() - sent, least_wait(len(data))
        check(waited >= least, f"the editor's next message is read once its debt is paid back "
              f"(answered {waited:.2f} s after the refused batch was sent, at least {least:.2f} s)")
        await ed.close()

    loop.run_until_complete(go())


def rooms_emptied(srv, loop):
    # Changes to the server's files are counted per address: the files come from four of them.
    files = [srv.publish(f"Room-{i}", layers=200, source=f"127.0.0.{2 + i % 4}") for i in range(ROOMS)]

    async def join(file_id, edit_token):
        ws = await e2e.connect(srv.port)
        await ws.send(srv.wire.msg(f"join {file_id} {edit_token} Ed"))
        return ws, await e2e.recv_until(ws, srv.wire, "Welcome", timeout=30)

    async def fill():
        people = []
        for file_id, edit_token, _ in files:
            ws, w = await join(file_id, edit_token)
            await ws.send(srv.wire.msg(f"set-name {w['seq']} 1 {page_of(w)} Saved-{file_id}"))
            await e2e.recv_until(ws, srv.wire, "Batch")
            people.append(ws)
        return people

    people = loop.run_until_complete(fill())

    def load(ctx):
        async def go():
            await asyncio.gather(*(ws.close() for ws in people))

        loop.run_until_complete(go())
        # The saves run after the people are gone: the probe goes on past them.
        time.sleep(1.0)

    result = srv.measure(load, edits=150)
    result.check(f"{ROOMS} rooms emptied at once")

    async def rejoin():
        names = []
        for file_id, edit_token, _ in files:
            ws, w = await join(file_id, edit_token)
            page = page_of(w)
            names.append(next((c.get("name") for c in w["changes"] if c.get("id") == page), None))
            await ws.close()
        return names

    names = loop.run_until_complete(rejoin())
    check(names == [f"Saved-{f[0]}" for f in files], "every emptied file holds its change when joined again")


def main():
    e2e.exit_on_sigterm()
    loop = asyncio.new_event_loop()
    try:
        for case in (viewer_deletes, editor_refusal, rooms_emptied):
            with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
                case(srv, loop)
                srv.stop()
    except Exception as e:  # a step that hung or failed outright
        e2e.ran_out(e, "the loads ran to their end")
    finally:
        loop.close()
    return e2e.summary("hub holds", "all passed")


if __name__ == "__main__":
    sys.exit(main())
