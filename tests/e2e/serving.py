#!/usr/bin/python3
"""Serving as an operator runs it: start lines and warnings in the log, /healthz, server.json, commands
while the server runs, the orderly stop on SIGTERM and SIGINT with exit status 0, a restart on the same
data, and the start-up failures (port in use, data directory in use, bad settings) with their statuses.

Usage: serving.py SERVER_BINARY
"""
import contextlib
import fcntl
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures, free_port, healthy  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
LINE = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)"


started = []  # every server this script started


class Server:
    def __init__(self, args, cwd, env=None, preexec_fn=None):
        self.p = subprocess.Popen([SERVER, *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ, CORVANTA_LOG_COLOR="never", **(env or {})),
                                  preexec_fn=preexec_fn)
        self.out = b""
        started.append(self)

    def wait_healthy(self, port):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.p.poll() is not None:
                return False
            if healthy(port):
                return True
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        self.p.send_signal(sig)
        try:
            out, err = self.p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
        return self.p.returncode, out.decode(), err.decode()

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.communicate()


def messages(log):
    """(level, target, message) of every line; None for a line that isn't a log line."""
    out = []
    for line in log.splitlines():
        m = re.fullmatch(LINE, line)
        out.append((m.group(1).strip(), m.group(2), m.group(3)) if m else None)
    return out


def run(args, cwd, env=None):
    r = subprocess.run([SERVER, *args], capture_output=True, text=True, cwd=cwd, timeout=60,
                       env=dict(os.environ, CORVANTA_LOG_COLOR="never", **(env or {})))
    return r.returncode, r.stdout, r.stderr


def log_filter_without_valid_items(cwd, data):
    """A CORVANTA_LOG naming nothing usable is the default filter, and the warnings about the filter are
    shown whatever it is (a start failing on a port in use shows them and the failure)."""
    fallback = "CORVANTA_LOG has no valid item (a level, or target=level): logging at info"
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        p = taken.getsockname()[1]
        for value, warned, error_shown in (("", [fallback], True),
                                           ("loud", ["CORVANTA_LOG: ignored `loud`", fallback], True),
                                           ("ERROR,loud", ["CORVANTA_LOG: ignored `loud`"], True),
                                           ("off,t=noisy", ["CORVANTA_LOG: ignored `t=noisy`"], False)):
            rc, out, err = run(["--listen", f"127.0.0.1:{p}", "--data", data], cwd, {"CORVANTA_LOG": value})
            lines = messages(out)
            about = [l[2] for l in lines if l and l[2].startswith("CORVANTA_LOG")]
            levels = {l[0] for l in lines if l and l[2].startswith("CORVANTA_LOG")}
            failed = [l for l in lines if l and l[0] == "ERROR" and l[2].startswith("can't listen")]
            check(rc == 1 and about == warned and levels <= {"WARN"} and bool(failed) == error_shown,
                  f"CORVANTA_LOG={value!r}: {about}, the failure {'shown' if error_shown else 'hidden'} ({out!r})")


def signal_watcher_missing(cwd):
    """When no thread can watch for SIGINT and SIGTERM (they stay blocked, so only SIGKILL would end the
    server), the start fails. The server runs as an unprivileged user allowed a single process, so it can
    start no thread; that takes root."""
    if os.geteuid() != 0:
        print("skip the start without a signal watcher: running the server as another user takes root")
        return

    def one_process():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    data = os.path.join(cwd, "watcherless")
    try:
        r = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--data", data], cwd="/", preexec_fn=one_process,
                           capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, CORVANTA_LOG="info", CORVANTA_LOG_COLOR="never"))
    except OSError as e:  # not reachable by that user, or its process count already over the limit
        print(f"skip the start without a signal watcher: the program couldn't be run as another user ({e})")
        return
    lines = messages(r.stdout)
    last = lines[-1] if lines else None
    check(r.returncode == 1 and last is not None and last[0] == "ERROR"
          and re.fullmatch(r"can't watch for stop signals \(.+\), so the server couldn't stop in order: "
                           r"not starting", last[2]) is not None and not os.path.exists(data),
          f"no signal watcher: the start fails before anything is opened ({r.returncode}, {r.stdout!r}, {r.stderr!r})")


def unit_restarts():
    """The service unit restarts the statuses a restart may mend and no other: it doesn't restart a wrong
    command line or settings (2) or a permission refused (77), and does restart the rest (1 among them)
    5 seconds apart, with no limit on the starts."""
    keys = e2e.unit_settings()
    prevented = sorted(int(v) for v in keys.get("RestartPreventExitStatus", "").split())
    check(prevented == [e2e.STATUS_USAGE, e2e.STATUS_NO_PERMISSION] and keys.get("Restart") == "always"
          and keys.get("StartLimitIntervalSec") == "0" and keys.get("RestartSec") == "5",
          "the unit restarts every end but statuses 2 and 77, with no limit on the starts "
          f"({ {k: keys.get(k) for k in ('Restart', 'RestartSec', 'RestartPreventExitStatus', 'StartLimitIntervalSec')} })")


def check_warns_as_serving(cwd):
    """check prints the warnings that serving logs at start, in the same words and order, each on standard
    error before its line; both run with the same settings and the same limit on open files (low enough
    for max_connections to be warned about)."""
    cfg = os.path.join(cwd, "warned.toml")
    with open(cfg, "w") as f:
        f.write("open_publish = true\nmax_file_mb = 2000\nmax_people = 5000\nidle_days = 0\n"
                "max_connections = 100000\n")
    data = os.path.join(cwd, "warned")
    port = free_port()
    args = ["--config", cfg, "--listen", f"127.0.0.1:{port}", "--data", data]

    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 4096))

    r = subprocess.run([SERVER, *args, "check"], cwd=cwd, preexec_fn=few_files, capture_output=True, text=True,
                       timeout=60)
    prefix = "corvanta-server: warning: "
    lines = r.stderr.splitlines()
    told = [line[len(prefix):] for line in lines if line.startswith(prefix)]
    # The data directory is made by the first start: before it, check names the one it would make.
    missing = f"corvanta-server: there is no data directory at {data}, so a server started with these settings"
    check(r.returncode == 0 and len(told) == 7 and len(lines) == 8 and lines[7].startswith(missing) and
          r.stdout == "The settings are fine: open to the public (anyone may publish without the key).\n",
          f"check warns 7 times and keeps its line ({r.returncode}, {r.stdout!r}, {r.stderr!r})")
    server = Server(args, cwd, preexec_fn=few_files)
    check(server.wait_healthy(port), "the warned settings serve")
    rc, out, err = server.stop()
    logged = [l[2] for l in messages(out) if l and l[0] == "WARN" and l[1] == "corvanta_server"]
    check(rc == 0 and logged == told, f"serving logs the same warnings ({logged} against {told})")


@contextlib.contextmanager
def scratch_folder():
    """A temporary folder, removed however the script ends, after every server it started has ended."""
    with tempfile.TemporaryDirectory(prefix="corvanta-serve-") as cwd:
        try:
            yield cwd
        finally:
            for s in started:
                s.kill()


def main():
    e2e.exit_on_sigterm()
    with scratch_folder() as cwd:
        data = os.path.join(cwd, "data")
        port = free_port()
        s = Server(["--listen", f"127.0.0.1:{port}", "--data", data], cwd)
        try:
            check(s.wait_healthy(port), "the server answers /healthz")
            record = open(os.path.join(data, "server.json"), "rb").read()
            check(record == b'{\n  "listen": "127.0.0.1:%d",\n  "pid": %d\n}' % (port, s.p.pid),
                  f"server.json names the listener and the process ({record!r})")
            rc, out, err = run(["key", "--data", data], cwd)
            key = open(os.path.join(data, "server.key")).read().strip()
            check(rc == 0 and out.splitlines()[1] == f"  ws://127.0.0.1:{port}/?key={key}",
                  f"key while serving names the running server ({out!r} {err!r})")
            rc, out, err = run(["key", "--rotate", "--data", data], cwd)
            check(rc == 1 and err == "corvanta-server: stop the server to replace its key\n", "no rotation while serving")
            rc, out, err = run(["files", "--data", data], cwd)
            no_files = "No files yet (publish one from Corvanta: File > Publish to server…).\n"
            check(rc == 0 and err == "" and out == no_files,
                  f"files goes through the running server ({rc} {out!r} {err!r})")
            rc, out, err = run(["--listen", "127.0.0.1:0", "--data", data], cwd)
            check(rc == 1 and err == "" and messages(out)[-1] ==
                  ("ERROR", "corvanta_server", f"another corvanta-server (or a command) is using {data}"),
                  f"a second server on the same data fails in its log ({rc}, {out!r}, {err!r})")
        finally:
            rc, out, err = s.stop()
        check(rc == 0 and err == "", f"SIGTERM ends serving with status 0 ({rc}, {err!r})")
        lines = messages(out)
        check(all(l is not None for l in lines), f"every line of standard output is a log line ({out!r})")
        mine = [l[2] for l in lines if l and l[1] == "corvanta_server"]
        start = (f"corvanta-server 0.13.1: 0 files in {data}; listening on 127.0.0.1:{port}; "
                 f"links name ws://127.0.0.1:{port}/")
        check(mine[:2] == [start, f"only this machine can connect: listen on 0.0.0.0:{port} "
                                  "(or behind a reverse proxy) to share"], f"the start lines ({mine[:2]})")
        check(mine[-2:] == ["stopping: saving open files and telling everyone the server is restarting", "stopped"],
              f"the stop lines ({mine[-2:]})")
        for l in lines:
            if l and key in l[2]:
                check(False, "the log never holds the server key")

        # Started again on the same data (SIGINT this time), with port 0 and settings that warn.
        cfg = os.path.join(cwd, "open.toml")
        with open(cfg, "w") as f:
            f.write('open_publish = true\nidle_days = 0\nmax_people = 5000\npublic_url = ""\n')
        s = Server(["--config", cfg, "--listen", "127.0.0.1:0", "--data", data], cwd)
        time.sleep(0.2)
        bound = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and bound is None and s.p.poll() is None:
            try:
                t = open(os.path.join(data, "server.json")).read()
                m = re.search(r'"listen": "127\.0\.0\.1:(\d+)",\n  "pid": %d\n' % s.p.pid, t)
                if m and int(m.group(1)) != 0:
                    bound = int(m.group(1))
            except OSError:
                pass
            time.sleep(0.05)
        check(bound is not None and s.wait_healthy(bound), "the restarted server records its real port and answers")
        rc, out, err = s.stop(signal.SIGINT)
        check(rc == 0, f"SIGINT ends serving with status 0 ({rc})")
        mine = [(l[0], l[2]) for l in messages(out) if l and l[1] == "corvanta_server"]
        warns = [m for lvl, m in mine if lvl == "WARN"]
        check(warns == [
            "max_people is 5000: the app keeps track of at most 4096 people in a file, so 4096 are let in",
            "open_publish is on but operator_contact is empty: people can't reach you about abuse; set it (and terms_url)",
            "open_publish is on without trusted_proxy: behind a reverse proxy every client counts as the proxy's "
            "address, so one person's limits stop everyone; set trusted_proxy = \"127.0.0.1\"",
            "open_publish is on with idle_days = 0: files published without the key are never deleted",
        ], f"the start-up warnings in order ({warns})")
        infos = [m for lvl, m in mine if lvl == "INFO"]
        check(bound is not None and infos[0] == f"corvanta-server 0.13.1: 0 files in {data}; listening on "
              f"127.0.0.1:{bound}; links name ws://127.0.0.1:{bound}/", f"start line with the bound port ({infos[:1]})")
        check(not any(m.startswith("only this machine") for m in infos), "a present public_url hides the hint")

        # The port in use: exit 1 (tried again by the service), one error line that the operating page's
        # search finds, nothing on standard error, server.json untouched. With a data directory that doesn't
        # exist yet, the port is found in use before anything is made.
        before = open(os.path.join(data, "server.json"), "rb").read()
        fresh = os.path.join(cwd, "fresh")
        for where in (data, fresh):
            with socket.socket() as taken:
                taken.bind(("127.0.0.1", 0))
                taken.listen()
                p = taken.getsockname()[1]
                rc, out, err = run(["--listen", f"127.0.0.1:{p}", "--data", where], cwd)
            lines = messages(out)
            check(rc == e2e.STATUS_FAILED and err == "" and lines and lines[-1] is not None
                  and lines[-1][0] == "ERROR" and lines[-1][2].startswith(f"can't listen on 127.0.0.1:{p}: ")
                  and e2e.found_by_search(out) == out.splitlines()[-1:],
                  f"a port in use fails to start ({rc}, {out!r}, {err!r})")
        check(open(os.path.join(data, "server.json"), "rb").read() == before, "server.json is not rewritten")
        check(not os.path.exists(fresh), "a port in use makes no data directory")

        # The data directory in use by another process.
        lock = open(os.path.join(data, "LOCK"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        rc, out, err = run(["--listen", "127.0.0.1:0", "--data", data], cwd)
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
        check(rc == e2e.STATUS_FAILED and err == "" and messages(out)[-1] ==
              ("ERROR", "corvanta_server", f"another corvanta-server (or a command) is using {data}")
              and e2e.found_by_search(out) == out.splitlines()[-1:],
              f"a locked data directory fails to start with status 1, found by the page's search ({rc}, {out!r})")

        log_filter_without_valid_items(cwd, data)
        signal_watcher_missing(cwd)
        check_warns_as_serving(cwd)

        # Bad settings, on the command line or in the settings file, never start anything and write nothing:
        # status 2, which the service doesn't restart, and an error line of the log (whatever its filter)
        # that the page's search finds, with the hint on a line below it.
        fresh = os.path.join(cwd, "never")
        with open(os.path.join(cwd, "bad.toml"), "w") as f:
            f.write("max_file_mb = 0\n")
        hint = "    (corvanta-server --help lists what it takes)"
        for args, text in ((["--listen", "127.0.0.1"], "`listen` must be an address with a port, like 0.0.0.0:47900"),
                           (["--config", "bad.toml"], "`max_file_mb` must be at least 1")):
            rc, out, err = run([*args, "--data", fresh], cwd, {"CORVANTA_LOG": "off"})
            lines = out.splitlines()
            check(rc == e2e.STATUS_USAGE and err == "" and len(lines) == 2
                  and messages(lines[0]) == [("ERROR", "corvanta_server", text)] and lines[1] == hint
                  and e2e.found_by_search(out) == lines[:1] and not os.path.exists(fresh),
                  f"bad settings ({' '.join(args)}): status 2, the log's error line, nothing written "
                  f"({rc}, {out!r}, {err!r})")

    unit_restarts()
    print("serving: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
