#!/usr/bin/python3
"""Join codes and the team list, end to end, with an outside WebSocket client (Debian's python3-websockets).

The server is started through scripts/run on a free loopback port with a fresh data directory, first
without a team list. A file is published with the server key, an edit link is made and given a join code.
A code hello with that code (also typed in lower case with hyphens) is answered with an invite that
carries the file and the link's token, and the invite joins the file; a wrong code is refused with the
server's text, and ten wrong codes from one address lock that address out of codes (only that one). A
team hello is refused while the server keeps no team list. Then the server is started again on the same
data with `team_files = "view"` in a --config file: the code still works, a team hello is answered with
the file's team link (the same token every time), which joins with view access, and the team list shows
the file. Revoking the coded link stops the sharing: the code, the team hello and the team link are all
refused, and the person who joined through the team link is disconnected.

Usage: codes.py SERVER_BINARY WIRE_TOOL [SOURCE_DIR]
The message bytes come from the project's wire-tool helper; the transport is python3-websockets.
"""
import asyncio
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import STEP_TIMEOUT, check, connect, free_port, recv_until  # noqa: E402

SERVER, WIRE_TOOL, SOURCE = e2e.programs(sys.argv)
CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
# A second loopback address: the code lockout is kept per address, so its wrong codes leave 127.0.0.1 free.
GUESSER = "127.0.0.2"

NO_TEAM_LIST = "this server keeps no team list (its operator can turn one on with team_files)"
NOT_SHARED = "this file isn't shared now (its owner stopped sharing it, or removed it)"
NO_SESSION = "No session with that code"
CODE_STOPPED = "That code has expired or its sharing was stopped"
LOCKED_OUT = "Too many wrong codes from your address: try again in 15 minutes, or join with the invite link"
SHARING_STOPPED = "Sharing was stopped: the link you joined with no longer works. Your copy stays open"
BAD_LINK = "this link isn't valid (it may have been revoked)"


class Server:
    """The program started by scripts/run; its log goes to a file that the test reads after the stop."""

    def __init__(self, port, data, log_path, extra=()):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.p = e2e.start_run_script(SOURCE, SERVER, port, data, extra, env={"CORVANTA_LOG_COLOR": "never"},
                                      stdout=self.log)
        e2e.wait_started(self.p, port, self._ended, self.kill)

    def _ended(self):
        self.log.close()
        return self.output()

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM, then the log."""
        e2e.sigterm(self.p, lambda timeout: self.p.wait(timeout=timeout or 10))
        self.log.close()
        return self.output()

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(timeout=10)
        if not self.log.closed:
            self.log.close()


command = functools.partial(e2e.command, SERVER)


async def one_answer(port, wire, hello, source="127.0.0.1"):
    """Sends one hello on a new connection; gives (the answers, close code, close reason)."""
    ws = await connect(port, source)
    await ws.send(wire.msg(hello))
    return await e2e.read_until_closed(ws, wire)


def invited(answer):
    """The (file, token) of an answer that is exactly one Invite and a normal close, else None."""
    got, code, _ = answer
    if code == 1000 and len(got) == 1 and got[0]["type"] == "Invite":
        return got[0]["file"], got[0]["token"]
    return None


def refused_with(answer):
    """The text of an answer that is exactly one refusal and a policy close, else a description of it."""
    got, code, _ = answer
    if code == 1008 and len(got) == 1 and got[0]["type"] == "Refused":
        return got[0]["reason"]
    return f"not a refusal: {got} closed {code}"


async def manage(port, wire, key, requests):
    return (await e2e.manage(port, wire, key, requests))[1]


async def join(port, wire, file_id, token, name):
    """Joins a file; gives (the connection, the first answer: a Welcome or a Refused)."""
    ws = await connect(port)
    await ws.send(wire.msg(f"join {file_id} {token} {name}"))
    deadline = time.monotonic() + STEP_TIMEOUT
    while True:
        m = wire.decode(await asyncio.wait_for(ws.recv(), max(deadline - time.monotonic(), 0.01)))
        if m["type"] in ("Welcome", "Refused"):
            return ws, m


def wrong_code_for(code):
    """A well-formed code that is not `code` (its first character moved on in the alphabet)."""
    i = CODE_ALPHABET.index(code[0])
    return CODE_ALPHABET[(i + 1) % len(CODE_ALPHABET)] + code[1:]


async def without_team_list(port, data, wire):
    rc, out, err = command(data, "key")
    check(rc == 0, f"`key` works while the server runs ({err.strip()})")
    m = re.search(r"\?key=(\S+)", out)
    key = m.group(1)

    published, unshared = await manage(port, wire, key, ["publish Coded", "publish Uncoded"])
    check(published.get("type") == "Published" and unshared.get("type") == "Published",
          f"publishing two files with the key gives Published ({published.get('type')}, {unshared.get('type')})")
    file_id, other_id = published["file"], unshared["file"]

    link, bad = await manage(port, wire, key, [f"create-link {file_id} edit Code-link",
                                                f"make-code {file_id} not-a-token-of-this-file"])
    check(link.get("type") == "Link", f"creating an edit link gives Link ({link})")
    token, link_id = link["link"]["token"], link["link"]["id"]
    check(bad == {"type": "Failed", "reason": "that token isn't one of this file's links (it may have been revoked)"},
          f"a join code for a token that is none of the file's links is refused ({bad})")
    (coded,) = await manage(port, wire, key, [f"make-code {file_id} {token}"])
    code = coded.get("code", "")
    check(coded.get("type") == "Code" and len(code) == 9 and all(c in CODE_ALPHABET for c in code),
          f"a join code for the link is 9 characters of the code alphabet ({coded})")

    # The right code, as shown and as a person might type it.
    answer = await one_answer(port, wire, f"hello-code {code}")
    check(invited(answer) == (file_id, token),
          f"a code hello with the code gets one Invite with the file and the link's token, then a normal close ({answer[0]} {answer[1]})")
    typed = "-".join([code[:3], code[3:6], code[6:]]).lower().replace("0", "o").replace("1", "l")
    answer = await one_answer(port, wire, f"hello-code {typed}")
    check(invited(answer) == (file_id, token), f"the code typed as {typed!r} finds the same link ({answer[0]})")

    # The invite joins the file like the link itself.
    ws, welcome = await join(port, wire, file_id, token, "Coder")
    check(welcome["type"] == "Welcome" and welcome["access"] == "edit",
          f"the invite's token joins the file with the link's edit access ({welcome.get('type')} {welcome.get('access')})")
    await ws.close()

    # Wrong codes.
    wrong = wrong_code_for(code)
    for typed_wrong, what in ((wrong, "a well-formed wrong code"), (code[:8], "a code of 8 characters"),
                              ("U" + code[1:], "a code with a U")):
        text = refused_with(await one_answer(port, wire, f"hello-code {typed_wrong}"))
        check(text == NO_SESSION, f"{what} is refused with {NO_SESSION!r} ({text!r})")

    # Ten wrong codes from one address lock it out of codes, the right one included.
    texts = [refused_with(await one_answer(port, wire, f"hello-code {wrong}", GUESSER)) for _ in range(10)]
    check(texts == [NO_SESSION] * 10, f"ten wrong codes from {GUESSER} are each refused with {NO_SESSION!r} ({set(texts)})")
    text = refused_with(await one_answer(port, wire, f"hello-code {code}", GUESSER))
    check(text == LOCKED_OUT, f"after them even the right code from {GUESSER} is refused with the lockout text ({text!r})")
    answer = await one_answer(port, wire, f"hello-code {code}")
    check(invited(answer) == (file_id, token), f"the lockout holds only for {GUESSER}: 127.0.0.1 still gets the Invite")

    # No team list on this server.
    for fid, what in ((file_id, "a shared file"), (other_id, "an unshared file"), ("0123456789abcdef", "an unknown file")):
        text = refused_with(await one_answer(port, wire, f"hello-team {fid}"))
        check(text == NO_TEAM_LIST, f"without team_files a team hello for {what} is refused with {NO_TEAM_LIST!r} ({text!r})")
    (team,) = await manage(port, wire, key, ["team-list"])
    check(team == {"type": "Failed", "reason": NO_TEAM_LIST}, f"without team_files the team list is refused the same way ({team})")
    return key, file_id, other_id, token, link_id, code


async def with_team_list(port, data, wire, key, file_id, other_id, token, link_id, code):
    answer = await one_answer(port, wire, f"hello-code {code}")
    check(invited(answer) == (file_id, token), f"after a restart the code still gets the Invite ({answer[0]})")

    first = await one_answer(port, wire, f"hello-team {file_id}")
    second = await one_answer(port, wire, f"hello-team {file_id}")
    team = invited(first)
    check(team is not None and team[0] == file_id and team[1] != token,
          f"with team_files a team hello for the shared file gets one Invite with the file and a new token, then a normal close ({first[0]} {first[1]})")
    check(team is not None and invited(second) == team, "asking again gives the same team token")
    team_token = team[1] if team else "none"

    ws, welcome = await join(port, wire, file_id, team_token, "Teammate")
    check(welcome["type"] == "Welcome" and welcome["access"] == "view",
          f"the team token joins the file with view access ({welcome.get('type')} {welcome.get('access')})")
    (listed,) = await manage(port, wire, key, ["team-list"])
    entries = [(f["file"], f["access"]) for f in listed.get("files", [])]
    check(listed.get("type") == "Team" and entries == [(file_id, "view")],
          f"the team list holds the shared file only, with view access ({listed})")
    rc, out, err = command(data, "links", "list", file_id)
    check(rc == 0 and out.count("Team (view)") == 1, f"the file holds one team link, labelled 'Team (view)' ({out.strip()!r})")

    for fid, what in ((other_id, "a file without a join code"), ("0123456789abcdef", "an unknown file")):
        text = refused_with(await one_answer(port, wire, f"hello-team {fid}"))
        check(text == NOT_SHARED, f"a team hello for {what} is refused with {NOT_SHARED!r} ({text!r})")

    # Revoking the coded link: the file is no longer shared.
    rc, out, err = command(data, "links", "revoke", file_id, link_id)
    check(rc == 0, f"`links revoke` of the coded link works through the running server ({err.strip()})")
    _, close_code, reason = await e2e.read_until_closed(ws, wire)
    check(close_code == 1001 and reason == SHARING_STOPPED,
          f"the person who joined through the team link is disconnected ({close_code} {reason!r})")
    text = refused_with(await one_answer(port, wire, f"hello-code {code}"))
    check(text == CODE_STOPPED, f"the revoked link's code is refused with {CODE_STOPPED!r} ({text!r})")
    text = refused_with(await one_answer(port, wire, f"hello-team {file_id}"))
    check(text == NOT_SHARED, f"the file's team hello is now refused with {NOT_SHARED!r} ({text!r})")
    ws, refused = await join(port, wire, file_id, team_token, "Late")
    check(refused == {"type": "Refused", "reason": BAD_LINK}, f"the old team token no longer joins ({refused})")
    await ws.close()


def main():
    e2e.exit_on_sigterm()
    wire = e2e.Wire(WIRE_TOOL)
    data = tempfile.mkdtemp(prefix="corvanta-e2e-codes-")
    work = tempfile.mkdtemp(prefix="corvanta-e2e-codes-cfg-")
    config = os.path.join(work, "team.toml")
    with open(config, "w") as f:
        f.write('team_files = "view"\n')
    port = free_port()
    loop = asyncio.new_event_loop()
    server = None
    try:
        server = Server(port, data, os.path.join(work, "first.log"))
        found = loop.run_until_complete(without_team_list(port, data, wire))
        log = server.stop()
        check("event=code_used file=" + found[1] + " ip=127.0.0.1" in log, "the log tells of the code used")
        check(f"event=code_refused ip={GUESSER} reason={NO_SESSION}" in log
              and f"event=code_refused ip={GUESSER} reason={LOCKED_OUT}" in log,
              "the log tells of the refused codes with the address and the text")
        check(f"event=team_refused ip=127.0.0.1 reason={NO_TEAM_LIST}" in log, "the log tells of the refused team hello")

        server = Server(port, data, os.path.join(work, "second.log"), ["--config", config])
        loop.run_until_complete(with_team_list(port, data, wire, *found))
        log = server.stop()
        check("event=team_link file=" + found[1] in log, "the log tells of the new team link")
    except Exception as e:  # a step that hung or failed outright
        e2e.ran_out(e)
        if server is not None:
            server.kill()
    finally:
        loop.close()
        wire.close()
        shutil.rmtree(data, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    return e2e.summary("codes")


if __name__ == "__main__":
    sys.exit(main())
