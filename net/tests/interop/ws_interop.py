#!/usr/bin/python3
"""Interoperability of the WebSocket layer with python3-websockets, both ways.

Usage: ws_interop.py <path of ws-interop>
"""
import asyncio
import sys

import websockets

SIZES = [0, 125, 126, 64 * 1024, 1024 * 1024]
LIMIT = 60  # seconds for each side of the test


def pattern(n, seed):
    return bytes(((i * 31 + seed) & 0xFF) for i in range(n))


async def python_client_against_our_server(binary):
    proc = await asyncio.create_subprocess_exec(binary, "serve", stdout=asyncio.subprocess.PIPE)
    try:
        port = int((await asyncio.wait_for(proc.stdout.readline(), LIMIT)).decode().strip())
        async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=4 * 1024 * 1024,
                                      compression=None) as ws:
            seed = 0
            for fragmented in (False, True):
                for n in SIZES:
                    seed += 1
                    msg = pattern(n, seed)
                    if fragmented:
                        half = n // 2
                        await ws.send([msg[:half], msg[half:]])
                    else:
                        await ws.send(msg)
                    pong = await ws.ping(b"x")
                    await asyncio.wait_for(pong, LIMIT)
                    echo = await asyncio.wait_for(ws.recv(), LIMIT)
                    assert echo == msg, f"echo of {n} bytes differs"
            await ws.close(code=1000)
            assert ws.close_code == 1000, f"closed with {ws.close_code}"
        code = await asyncio.wait_for(proc.wait(), LIMIT)
        assert code == 0, f"the server side ended with {code}"
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()


async def our_client_against_python_server(binary):
    count = 0

    async def echo(ws, path=None):
        nonlocal count
        async for msg in ws:
            count += 1
            if count % 2 == 0 and len(msg) > 1:
                half = len(msg) // 2
                await ws.send([msg[:half], msg[half:]])
            else:
                await ws.send(msg)

    server = await websockets.serve(echo, "127.0.0.1", 0, max_size=4 * 1024 * 1024, compression=None)
    try:
        port = server.sockets[0].getsockname()[1]
        proc = await asyncio.create_subprocess_exec(binary, "client", str(port))
        try:
            code = await asyncio.wait_for(proc.wait(), LIMIT)
        finally:
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
        assert code == 0, f"the client side ended with {code}"
        assert count == 2 * len(SIZES), f"the server echoed {count} messages"
    finally:
        server.close()
        await server.wait_closed()


async def main(binary):
    await python_client_against_our_server(binary)
    await our_client_against_python_server(binary)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
    print("ws interop: ok")
