#!/usr/bin/python3
"""Operator commands against a fresh data directory and against one that another process holds, with
their exact output and exit statuses.

Usage: commands.py SERVER_BINARY
"""
import base64
import fcntl
import hashlib
import multiprocessing
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
KEY_RE = r"[A-Za-z0-9_-]{22}"


def run(args, cwd, env=None):
    r = subprocess.run([SERVER, *args], capture_output=True, cwd=cwd, timeout=60, text=True,
                       env=dict(os.environ, **(env or {})))
    return r.returncode, r.stdout, r.stderr


def expect(args, cwd, status, stdout="", stderr="", what=None):
    rc, out, err = run(args, cwd)
    what = what or " ".join(args)
    check(rc == status and out == stdout and err == stderr, f"{what}: status {rc}, stdout {out!r}, stderr {err!r}")


def to_full(args, cwd):
    """Runs with standard output on /dev/full, where every write fails; gives (status, stderr)."""
    with open("/dev/full", "w") as full:
        r = subprocess.run([SERVER, *args], stdout=full, stderr=subprocess.PIPE, cwd=cwd, timeout=60, text=True)
    return r.returncode, r.stderr


def key_text(address, key, rotated=False, open_publish=False):
    t = "A new server key: the old one no longer works.\n" if rotated else ""
    t += ("Publish to this address (in Corvanta: File > Publish to server…):\n"
          f"  {address}?key={key}\n"
          "Whoever has it can publish files and manage their links: share it only with people you trust.\n")
    if open_publish:
        t += f"Open to the public: anyone can publish to {address} without the key (each file gets an owner token).\n"
    return t


def fresh(cwd):
    data = os.path.join(cwd, "data")
    # key creates the data directory, its lock and the server key.
    rc, out, err = run(["key", "--data", data], cwd)
    m = re.fullmatch(r"Publish to this address \(in Corvanta: File > Publish to server…\):\n"
                     r"  ws://127\.0\.0\.1:47900/\?key=(" + KEY_RE + r")\n"
                     r"Whoever has it can publish files and manage their links: share it only with people you trust\.\n",
                     out)
    check(rc == 0 and m is not None and err == made_note(data), f"key on a fresh data directory ({rc}, {out!r}, {err!r})")
    key = m.group(1) if m else ""
    mode = stat.S_IMODE(os.stat(data).st_mode)
    check(mode == 0o700, f"the data directory is private ({oct(mode)})")
    kmode = stat.S_IMODE(os.stat(os.path.join(data, "server.key")).st_mode)
    check(kmode == 0o600, f"server.key is private ({oct(kmode)})")
    check(open(os.path.join(data, "server.key")).read().strip() == key, "server.key holds the printed key")
    check(not os.path.exists(os.path.join(data, "server.json")), "a command leaves no server.json behind")
    expect(["key", "--data", data], cwd, 0, key_text("ws://127.0.0.1:47900/", key), what="key again: same key")
    expect(["key", "--data", data, "--public-url", " wss://Studio/collab "], cwd, 0,
           key_text("wss://Studio:443/collab/", key), what="key names the public address")
    expect(["key", "--data", data, "--listen", "[::1]:5"], cwd, 0, key_text("ws://[::1]:5/", key),
           what="key names an IPv6 listen address")
    cfg = os.path.join(cwd, "open.toml")
    with open(cfg, "w") as f:
        f.write('open_publish = true\nlisten = "127.0.0.1:4000"\n')
    expect(["key", "--data", data, "--config", cfg], cwd, 0,
           key_text("ws://127.0.0.1:4000/", key, open_publish=True), what="key on an open server")

    rc, out, err = run(["key", "--rotate", "--data", data], cwd)
    m = re.fullmatch(r"A new server key: the old one no longer works\.\n"
                     r"Publish to this address \(in Corvanta: File > Publish to server…\):\n"
                     r"  ws://127\.0\.0\.1:47900/\?key=(" + KEY_RE + r")\n"
                     r"Whoever has it can publish files and manage their links: share it only with people you trust\.\n",
                     out)
    check(rc == 0 and m is not None and m.group(1) != key, f"key --rotate prints a new key ({out!r} {err!r})")
    key = m.group(1) if m else key
    check(open(os.path.join(data, "server.key")).read().strip() == key, "server.key holds the rotated key")

    expect(["plugins", "--data", data], cwd, 0,
           "No plugins yet (publish one with `corvanta-cli plugin publish FOLDER --server ws://host:port/?key=KEY`).\n")
    expect(["plugins", "list", "--data", data], cwd, 0,
           "No plugins yet (publish one with `corvanta-cli plugin publish FOLDER --server ws://host:port/?key=KEY`).\n")
    rc, out, err = run(["plugins", "remove", "x", "--version", "1.0", "--data", data], cwd)
    check(rc == 1 and out == "" and err.startswith("corvanta-server: ") and err.endswith("\n"),
          f"plugins remove of an unknown plugin fails ({err!r})")
    rc, out, err = run(["key", "--data", data, "--listen", "nope"], cwd)
    check(rc == 2, "a bad listen setting is a usage error before the store is touched")

    # The store keeps an IPv6 address as its /64 and a mapped IPv4 address as IPv4: that is what is echoed.
    for typed, kept in (("2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"), (" ::ffff:192.0.2.9 ", "192.0.2.9"),
                        ("198.51.100.4", "198.51.100.4")):
        expect(["block-ip", typed, "--data", data], cwd, 0,
               f"Blocked {kept}: its connections were dropped and new ones are refused.\n",
               what=f"block-ip {typed!r} echoes what is kept")
    expect(["blocked", "--data", data], cwd, 0, "192.0.2.9\n198.51.100.4\n2001:db8:1:2::\n",
           what="blocked lists the kept forms")
    for typed in ("2001:db8:1:2::", "192.0.2.9", "198.51.100.4"):
        expect(["unblock-ip", typed, "--data", data], cwd, 0, f"Unblocked {typed}.\n")
    return data, key


def unwritable(cwd, data):
    """Output that can't be written is a failure: status 1 and "write error" on standard error."""
    error = "corvanta-server: write error: No space left on device\n"
    for args in (["--help"], ["--version"], ["check"], ["key", "--data", data], ["files", "--data", data],
                 ["plugins", "--data", data], ["blocked", "--data", data], ["reports", "--data", data],
                 ["block-ip", "192.0.2.1", "--data", data], ["unblock-ip", "192.0.2.1", "--data", data]):
        rc, err = to_full(args, cwd)
        check(rc == 1 and err == error, f"{' '.join(args)} > /dev/full: status {rc}, stderr {err!r}")


def held(cwd, data, key):
    """Another process holds the data directory's lock."""
    lock = open(os.path.join(data, "LOCK"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        expect(["files", "--data", data], cwd, 1, "",
               f"corvanta-server: a server is using {data} but can't open server.json: No such file or directory\n",
               what="a locked directory without server.json")
        with open(os.path.join(data, "server.json"), "w") as f:
            f.write('{"listen": "0.0.0.0:1", "pid": 1}')
        expect(["key", "--data", data], cwd, 0, key_text("ws://127.0.0.1:1/", key),
               what="key while a server runs names its loopback address")
        expect(["key", "--rotate", "--data", data], cwd, 1, "", "corvanta-server: stop the server to replace its key\n")
        for args in (["files"], ["blocked"], ["reports"], ["links", "list", "F"], ["plugins"],
                     ["links", "create", "F", "--access", "view"]):
            expect([*args, "--data", data], cwd, 1, "",
                   "corvanta-server: no answer from 127.0.0.1:1: Connection refused\n",
                   what=" ".join(args) + " reaches for the recorded server")
        with open(os.path.join(data, "server.json"), "w") as f:
            f.write('{"listen": "127.0.0.1:1"}')
        expect(["files", "--data", data], cwd, 1, "",
               "corvanta-server: server.json is damaged (missing field `pid` at line 1 column 25)\n")
        with open(os.path.join(data, "server.json"), "w") as f:
            f.write('{"listen": "[::]:1", "pid": 1}')
        os.rename(os.path.join(data, "server.key"), os.path.join(data, "server.key.away"))
        expect(["files", "--data", data], cwd, 1, "",
               "corvanta-server: can't read the server key: No such file or directory\n")
        with open(os.path.join(data, "server.key"), "w") as f:
            f.write("x" * 5000)
        expect(["files", "--data", data], cwd, 1, "",
               "corvanta-server: can't read the server key: server.key isn't a server key\n")
        os.rename(os.path.join(data, "server.key.away"), os.path.join(data, "server.key"))
        rc, out, err = run(["blocked", "--data", data], cwd)
        check(rc == 1 and err.startswith("corvanta-server: no answer from [::1]:1: "),
              f"[::] is reached as [::1] ({err!r})")
        not_the_holder(cwd, data)
        impostor(cwd, data)
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()


class HandshakeOnly:
    """A listener that answers WebSocket handshakes and keeps whatever is sent after them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.after = b""

    def serve_one(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(3)
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                piece = conn.recv(4096)
                if not piece:
                    return
                request += piece
            head, _, rest = request.partition(b"\r\n\r\n")
            key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", head).group(1)
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self.after = rest
            for _ in range(100):
                try:
                    piece = conn.recv(4096)
                except socket.timeout:
                    return
                if not piece:
                    return
                self.after += piece


def key_kept(cwd, data, args, pid, why, port, what):
    """A command through the server that server.json names fails, the key not sent, because of `why`."""
    expect([*args, "--data", data], cwd, 1, "",
           f"corvanta-server: a server is using {data} but process {pid} that server.json names {why}: the "
           f"server key wasn't sent to 127.0.0.1:{port}\n", what=what)


def not_the_holder(cwd, data):
    """server.json naming a process that doesn't hold the lock (one that has ended, or another one): its
    address is reached, and nothing is sent there, the server key least of all."""
    gone = subprocess.Popen(["true"])
    gone.wait()
    for pid, why in ((gone.pid, "isn't running"), (1, "doesn't hold its lock")):
        for args in (["files"], ["plugins"]):
            listener = HandshakeOnly()
            with open(os.path.join(data, "server.json"), "w") as f:
                f.write(f'{{"listen": "127.0.0.1:{listener.port}", "pid": {pid}}}')
            t = threading.Thread(target=listener.serve_one)
            t.start()
            try:
                key_kept(cwd, data, args, pid, why, listener.port, f"{args[0]} with server.json naming process {pid}")
            finally:
                t.join(15)
                listener.sock.close()
            check(listener.after == b"", f"nothing reaches the recorded address ({listener.after[:40]!r})")


def serve_one_and_report(listener, report):
    listener.serve_one()
    report.send(listener.after)


def impostor(cwd, data):
    """server.json naming the process that holds the lock, while another process answers at its address (as
    when the server stopped and its address was taken since): nothing is sent there, the key least of all."""
    me = os.getpid()
    for args in (["files"], ["plugins"]):
        listener = HandshakeOnly()
        port = listener.port
        with open(os.path.join(data, "server.json"), "w") as f:
            f.write(f'{{"listen": "127.0.0.1:{port}", "pid": {me}}}')
        ours, theirs = multiprocessing.get_context("fork").Pipe()
        other = multiprocessing.get_context("fork").Process(target=serve_one_and_report, args=(listener, theirs))
        other.start()
        listener.sock.close()
        after = None
        try:
            key_kept(cwd, data, args, me, f"doesn't answer at 127.0.0.1:{port}", port,
                     f"{args[0]} with another process at the recorded address")
        finally:
            if ours.poll(15):
                after = ours.recv()
            other.join(15)
            if other.is_alive():
                other.kill()
                other.join(5)
        check(after == b"", f"nothing reaches the other process ({after!r})")


def made_note(where):
    return (f"corvanta-server: there was no data directory at {where}, so this command made a new one that no "
            "server uses; give commands the same --config or --data as the server\n")


def missing_note(where):
    return (f"corvanta-server: there is no data directory at {where}, so a server started with these settings "
            "would make a new, empty one; give check the same --config or --data as the server\n")


def default_data(cwd):
    """A command given neither --config nor --data works on ./corvanta-data; the one that makes it says so,
    beside its usual output, and later ones say nothing more."""
    where = os.path.join(os.path.realpath(cwd), "corvanta-data")
    expect(["check"], cwd, 0, "The settings are fine.\n", what="check in an empty folder")
    check(not os.path.exists(where), "check makes no data directory")
    rc, out, err = run(["files"], cwd)
    check(rc == 0 and out.startswith("No files") and err == made_note(where),
          f"the first command notes the new directory ({rc}, {out!r}, {err!r})")
    rc, out, err = run(["key"], cwd)
    check(rc == 0 and out.startswith("Publish to this address") and err == "", f"later commands don't ({rc}, {err!r})")


def mistyped_data(cwd):
    """A --data or a settings file's `data` that names no directory (a typo of the server's): check says so
    and makes nothing, and every command that makes one says that no server uses it, whether it succeeds
    (key, files) or fails (links of a file the new directory can't hold); the directory is made once."""
    cfg = os.path.join(cwd, "typo.toml")
    with open(cfg, "w") as f:
        f.write('data = "corvanta-dta"\n')
    cases = (
        (["--data", os.path.join(cwd, "typo-key")], ["key"], 0, "Publish to this address"),
        (["--data", "typo-files"], ["files"], 0, "No files"),
        (["--config", cfg], ["links", "list", "AAAAAAAAAAAAAAAAAAAAAA"], 1, ""),
    )
    for where_args, args, status, out_start in cases:
        data = where_args[1] if where_args[0] == "--data" else "corvanta-dta"
        where = data if os.path.isabs(data) else os.path.join(os.path.realpath(cwd), data)
        expect(["check", *where_args], cwd, 0, "The settings are fine.\n", missing_note(where),
               what=f"check {where_args} on a missing directory")
        check(not os.path.exists(where), f"check {where_args} makes no data directory")
        rc, out, err = run([*args, *where_args], cwd)
        check(rc == status and out.startswith(out_start) and err.startswith(made_note(where)) and os.path.isdir(where),
              f"{args} {where_args} notes the directory it made ({rc}, {out!r}, {err!r})")
        rc, out, err = run([*args, *where_args], cwd)
        check(rc == status and made_note(where) not in err, f"{args} {where_args} again: no note ({rc}, {err!r})")


def main():
    e2e.exit_on_sigterm()
    with tempfile.TemporaryDirectory(prefix="corvanta-cmd-") as cwd:
        default_data(cwd)
        mistyped_data(cwd)
        data, key = fresh(cwd)
        unwritable(cwd, data)
        held(cwd, data, key)
    print("commands: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
