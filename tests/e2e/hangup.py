#!/usr/bin/python3
"""A hangup stops the server as SIGTERM does: open files saved, everyone told the server is restarting
(close 1012), exit status 0, and the change made just before is there after a restart. A server started
with the hangup ignored (nohup) keeps running through one.

Usage: hangup.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
"""
import asyncio
import os
import re
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, connect, manage, read_until_closed, recv_until  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)


def start(run, hangup_ignored=False):
    def ignore_hangup():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    run.server = subprocess.Popen([SERVER, "--listen", f"127.0.0.1:{run.port}", "--data", run.data],
                                  env=dict(os.environ, CORVANTA_LOG="info"), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True,
                                  preexec_fn=ignore_hangup if hangup_ignored else None)
    e2e.wait_started(run.server, run.port, run.server.stdout.read, run.server.kill)


def page_name(welcome, page):
    name = None
    for c in welcome["changes"]:
        if c.get("id") == page and c["kind"] == "CreateNode" and "name" in c:
            name = c["name"]
        if c.get("id") == page and c["kind"] == "SetProp" and isinstance(c.get("value"), str):
            name = c["value"]
    return name


async def join(run, file_id, token):
    ws = await connect(run.port)
    await ws.send(run.wire.msg(f"join {file_id} {token} Ann"))
    return ws, await recv_until(ws, run.wire, "Welcome")


async def change_then_hangup(run):
    rc, out, err = e2e.command(SERVER, run.data, "key")
    key = re.search(r"\?key=(\S+)", out).group(1)
    _, (published,) = await manage(run.port, run.wire, key, ["publish Hangup"])
    file_id = published["file"]
    rc, out, err = e2e.command(SERVER, run.data, "links", "create", file_id, "--access", "edit")
    check(rc == 0, f"`links create` works ({err.strip()})")
    token = re.search(r"&token=([A-Za-z0-9_-]+)", out).group(1)
    ws, welcome = await join(run, file_id, token)
    page = [c for c in welcome["changes"] if c["kind"] == "CreateNode" and c["parent"] == 0][0]["id"]
    await ws.send(run.wire.msg(f"set-name {welcome['seq']} 1 {page} Before-the-hangup"))
    await recv_until(ws, run.wire, "Batch", where=lambda m: m["client"] == welcome["client"])

    run.server.send_signal(signal.SIGHUP)
    _, code, reason = await read_until_closed(ws, run.wire, timeout=20)
    check((code, reason) == (1012, "The server is restarting"),
          f"a hangup closes the people's connections with 1012 ({code} {reason!r})")
    return file_id, token, page


def main():
    e2e.exit_on_sigterm()
    with e2e.Walk(WIRE_TOOL, "corvanta-e2e-") as run:
        start(run)
        file_id, token, page = run.loop.run_until_complete(change_then_hangup(run))
        try:
            out = run.server.communicate(timeout=20)[0]
        except subprocess.TimeoutExpired:
            out = ""
            check(False, "the server stops within 20 s of a hangup")
        run.server.kill()
        run.server.wait()
        check(run.server.returncode == 0, f"the server exits with status 0 after a hangup ({run.server.returncode})")
        check("stopping: saving open files and telling everyone the server is restarting" in out and
              out.rstrip().endswith("stopped"), f"the server logs its stop ({out[-300:]!r})")

        # Started again with the hangup ignored: the change is there, and a hangup changes nothing.
        start(run, hangup_ignored=True)

        async def rejoin():
            ws, welcome = await join(run, file_id, token)
            check(page_name(welcome, page) == "Before-the-hangup",
                  f"after the restart the file holds the change made before the hangup ({page_name(welcome, page)})")
            run.server.send_signal(signal.SIGHUP)
            await ws.send(run.wire.msg("ping"))
            await recv_until(ws, run.wire, "Pong")
            again, _ = await join(run, file_id, token)
            check(run.server.poll() is None, "a server whose hangup is ignored goes on after one")
            await again.close()
            await ws.close()

        run.loop.run_until_complete(rejoin())
        check(e2e.healthy(run.port), "and answers /healthz")
        e2e.sigterm(run.server, lambda timeout: run.server.communicate(timeout=timeout)[0])
    return e2e.summary("hangup")


if __name__ == "__main__":
    sys.exit(main())
