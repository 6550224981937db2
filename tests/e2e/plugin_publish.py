#!/usr/bin/python3
"""Publishing a plugin of a 4 MiB module holds up no other room: while the server validates the module,
edits in another room keep being relayed to a second member (the load probe, load_probe.py, measures
them); their p99 is printed, and checked against 10 ms only with CORVANTA_TIMING_CHECKS set (on a quiet
machine). The server's resident memory stays under its baseline plus four times the bytes in flight (the
module is validated as it is read). The publishing connection sends a listing right behind its publish,
and gets the publish's reply first, then the listing's; a fetch of the plugin, with a listing behind it,
gets the whole bundle, then the listing; a broken module is refused with the validator's own
description.

Usage: plugin_publish.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import json
import os
import struct
import sys

sys.dont_write_bytecode = True  # the shared modules leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import load_probe  # noqa: E402
from e2e_support import check, failures  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
MODULE_BYTES = 4 << 20
REPLY_TIMEOUT = 180


def leb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def section(code, body):
    return bytes([code]) + leb(len(body)) + body


def plugin_module(size, broken=False):
    """A plugin module of about `size` bytes: a memory, corvanta_run(i32) -> i32, and 1024 functions of
    that type adding 1 to their argument over and over (the last one reading a local it lacks if
    `broken`)."""
    funcs = 1024
    ops = size // funcs // 3
    body = bytes([0x00, 0x20, 0x00]) + bytes([0x41, 0x01, 0x6A]) * ops + bytes([0x0B])
    last = bytes([0x00, 0x20, 0x05]) + bytes([0x41, 0x01, 0x6A]) * ops + bytes([0x0B]) if broken else body
    name = lambda s: leb(len(s)) + s  # noqa: E731
    exports = leb(2) + name(b"memory") + bytes([0x02, 0x00]) + name(b"corvanta_run") + bytes([0x00, 0x00])
    code = leb(funcs) + b"".join(leb(len(b)) + b for b in [body] * (funcs - 1) + [last])
    return (b"\0asm\1\0\0\0" + section(1, bytes([0x01, 0x60, 0x01, 0x7F, 0x01, 0x7F]))
            + section(3, leb(funcs) + bytes(funcs)) + section(5, bytes([0x01, 0x00, 0x01]))
            + section(7, exports) + section(10, code))


def bundle(plugin_id, module):
    manifest = json.dumps({"id": plugin_id, "name": plugin_id.title(), "version": "1.0.0",
                           "main": "plugin.wasm"}).encode()
    block = lambda b: struct.pack("<I", len(b)) + b  # noqa: E731
    return b"CVPLUGB1" + block(manifest) + block(module) + struct.pack("<I", 0)


async def ask_then_list(port, key, wire, command, ctx=None):
    """Sends the directory request of the wire tool's `command` and asks for the listing right behind it;
    gives the two replies in the order they came."""
    ws = await e2e.connect(port)
    try:
        await ws.send(wire.msg(f"hello-directory {key}"))
        ready = await e2e.recv_until(ws, wire, "Directory")
        if ready["reply"]["type"] != "Ready":
            raise RuntimeError(f"the directory hello was answered with {ready}")
        request = wire.msg(command)
        await ws.send(request)
        await ws.send(wire.msg("list-plugins"))
        if ctx is not None:
            ctx.sent(len(request))
        first = await e2e.recv_until(ws, wire, "Directory", timeout=REPLY_TIMEOUT)
        second = await e2e.recv_until(ws, wire, "Directory", timeout=REPLY_TIMEOUT)
        return first["reply"], second["reply"]
    finally:
        await ws.close()


def main():
    e2e.exit_on_sigterm()
    try:
        with load_probe.Server(SERVER, WIRE_TOOL, SOURCE) as srv:
            good = os.path.join(srv.root, "good.bin")
            with open(good, "wb") as f:
                f.write(bundle("big", plugin_module(MODULE_BYTES)))
            replies = []

            def load(ctx):
                publish = f"publish-plugin {good}"
                replies.extend(asyncio.run(ask_then_list(ctx.port, ctx.key, ctx.wire, publish, ctx)))

            # At least 300 edits (6 s), so that the measure spans the whole check even where it is quick.
            r = srv.measure(load, edits=300)
            # Edits relayed meanwhile, their p99 (with CORVANTA_TIMING_CHECKS), and the server's resident
            # memory under its baseline plus 4x the bytes in flight: the module is validated as it is read.
            r.check("a 4 MiB plugin publish")
            print(f"     resident memory after the check: {(srv.rss() or 0) >> 20} MiB", flush=True)
            check([x["type"] for x in replies] == ["Published", "List"] and replies[1]["plugins"] == 1,
                  f"the publish is answered, then the listing behind it ({replies})")
            fetched, listing = asyncio.run(ask_then_list(srv.port, srv.key, srv.wire, "fetch-plugin big"))
            check(fetched == {"type": "Bundle", "id": "big", "bytes": os.path.getsize(good)},
                  f"a fetch gets the whole bundle ({fetched})")
            check(listing == {"type": "List", "plugins": 1}, f"the listing follows the fetch ({listing})")

            broken = os.path.join(srv.root, "broken.bin")
            with open(broken, "wb") as f:
                f.write(bundle("broken", plugin_module(64 << 10, broken=True)))
            publish = f"publish-plugin {broken}"
            refused, listing = asyncio.run(ask_then_list(srv.port, srv.key, srv.wire, publish))
            check(refused == {"type": "Failed",
                              "reason": "Broken: not a valid plugin module: local variable out of range (max 1)"},
                  f"a broken module is refused with the validator's description ({refused})")
            check(listing == {"type": "List", "plugins": 1}, f"the listing follows it ({listing})")
            srv.stop()
    except Exception as e:  # a step that hung or failed outright
        check(False, f"the walk ran to its end ({type(e).__name__}: {e})")
    passed = "all" if not failures else f"{len(failures)} failed"
    print(f"plugin publish: {passed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
