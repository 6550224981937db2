#!/usr/bin/python3
"""The floor relay does what the load runs take it for: every member of a room is asked for its state on
connecting, an update (of any length) reaches each other member of its room exactly once and nobody
else, other messages go nowhere, and a member that left is sent nothing. With --sync, each room's file holds exactly the
updates relayed in it, in their order.

    floor_relay_test.py FLOOR_RELAY_BINARY
"""
import asyncio
import os
import subprocess
import sys
import tempfile

import websockets

STEP = 5.0
ASK_STATE = bytes([0, 0, 1, 0])  # sync step 1 with an empty state vector


async def nothing_for(ws, seconds=0.3):
    try:
        got = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    print(f"FAIL unexpected message {got!r}")
    return False


async def walk(port):
    url = f"ws://127.0.0.1:{port}"
    a, b, c = [await websockets.connect(f"{url}/room-1") for _ in range(3)]
    other = await websockets.connect(f"{url}/room-2")
    ok = True
    for ws in (a, b, c, other):
        ok &= await asyncio.wait_for(ws.recv(), STEP) == ASK_STATE
    update = bytes([0, 2, 3, 1, 1, 7])
    await a.send(update)
    ok &= await asyncio.wait_for(b.recv(), STEP) == update
    ok &= await asyncio.wait_for(c.recv(), STEP) == update
    ok &= await nothing_for(a) and await nothing_for(other)
    # The answer to a state question (sync step 2) and a text message are not relayed.
    await a.send(bytes([0, 1, 2, 0, 0]))
    await a.send("text")
    ok &= await nothing_for(b)
    # Updates sent at once come in order, each whole, in each of the frame's length forms.
    sent = [bytes([0, 2, 1, 1]), bytes([0, 2]) + bytes(300), bytes([0, 2]) + bytes(range(256)) * 300]
    for u in sent:
        await b.send(u)
    ok &= [await asyncio.wait_for(c.recv(), STEP) for _ in sent] == sent
    await a.close()
    await c.send(update)
    ok &= await asyncio.wait_for(b.recv(), STEP) == update
    ok &= await nothing_for(other)
    for ws in (b, c, other):
        await ws.close()
    return ok, update + b"".join(sent) + update


def run(binary, extra):
    """The walk against a relay started with `extra` arguments: (passed, the bytes room-1's file should hold)."""
    relay = subprocess.Popen([binary, "127.0.0.1", "0", *extra], stdout=subprocess.PIPE, text=True)
    try:
        line = relay.stdout.readline()
        if not line.startswith("running at 127.0.0.1:"):
            print(f"FAIL the relay said {line!r}")
            return False, b""
        return asyncio.run(asyncio.wait_for(walk(int(line.rsplit(":", 1)[1])), 60))
    finally:
        relay.kill()
        relay.wait(10)


def main():
    ok, _ = run(sys.argv[1], [])
    print(("ok   " if ok else "FAIL ") + "the floor relay relays updates to the room's other members only")
    with tempfile.TemporaryDirectory() as d:
        synced, logged = run(sys.argv[1], ["--sync", d])
        with open(os.path.join(d, "_room-1.log"), "rb") as f:
            synced &= f.read() == logged
        with open(os.path.join(d, "_room-2.log"), "rb") as f:
            synced &= f.read() == b""
    print(("ok   " if synced else "FAIL ") + "with --sync, each room's file holds the updates relayed in it")
    return 0 if ok and synced else 1


if __name__ == "__main__":
    sys.exit(main())
