#!/usr/bin/python3
"""A WebSocket server for the management client's tests, on python3-websockets.

Usage: manage_peer.py [--tls CERT KEY] [--garbage] REPLY...
Prints the port it listens on (127.0.0.1) and serves until its standard input closes. On each
connection it answers the n-th binary message it receives with the n-th REPLY: hex bytes to send, or
"close:CODE:REASON" to close the connection; several hex messages may be joined by commas, the last of
them may be a close (whose reason then has no comma). With --garbage it answers every connection with
bytes that are not HTTP.
"""
import asyncio
import ssl
import sys

import websockets


async def main():
    args = sys.argv[1:]
    context = None
    garbage = False
    if args and args[0] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[1], args[2])
        args = args[3:]
    if args and args[0] == "--garbage":
        garbage = True
        args = args[1:]
    replies = args

    async def handler(ws, path=None):
        n = 0
        try:
            async for _ in ws:
                if n >= len(replies):
                    return
                reply = replies[n]
                n += 1
                if reply.startswith("close:"):
                    _, code, reason = reply.split(":", 2)
                    await ws.close(int(code), reason)
                    return
                for part in reply.split(","):
                    if part.startswith("close:"):
                        _, code, reason = part.split(":", 2)
                        await ws.close(int(code), reason)
                        return
                    await ws.send(bytes.fromhex(part))
        except websockets.ConnectionClosed:
            pass

    async def raw(reader, writer):
        try:
            await reader.read(100)
            writer.write(b"SSH-2.0-not-a-web-server\r\n\r\n")
            await writer.drain()
        finally:
            writer.close()

    if garbage:
        server = await asyncio.start_server(raw, "127.0.0.1", 0, ssl=context)
        port = server.sockets[0].getsockname()[1]
    else:
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, ping_interval=None)
        port = list(server.sockets)[0].getsockname()[1]
    print(port, flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
