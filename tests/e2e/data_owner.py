#!/usr/bin/python3
"""Commands run as root on a data directory that another user owns, and the texts of a server that
meets files of another user there.

As root, on a directory owned by an unprivileged user (uid 65534): key, key --rotate and block-ip leave
every file they make or replace with that user, and a server run as that user then starts. A server.key
left by root (as commands made it before) stops the server with "can't read …/server.key" naming the owner
and the chown that mends it; check, run as root or as that user, says the same of the file. A directory
owned by root refuses a server run as the other user with "can't restrict the data directory …", with the
owner and the chown. Each of these, a directory on a read-only file system, and a port below 1024 for
that user, end the server with status 77, which the service doesn't restart, and an error line that the
operating page's search finds. Run as root only (it changes owners, users and mounts); otherwise it says
it skipped.

Usage: data_owner.py SERVER_BINARY
"""
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, free_port, healthy  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
OTHER = 65534
LINE = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) ([^\]]+)\] (.*)"


def other_name():
    try:
        return pwd.getpwuid(OTHER).pw_name
    except KeyError:
        return str(OTHER)


def chown_target():
    """How the texts name the user a chown gives the files to: "name:", or "uid:gid" without a name."""
    try:
        return pwd.getpwuid(OTHER).pw_name + ":"
    except KeyError:
        return f"{OTHER}:{OTHER}"


def as_other():
    return dict(user=OTHER, group=OTHER, extra_groups=[])


def run(program, args, cwd, other=False):
    r = subprocess.run([program, *args], capture_output=True, cwd=cwd, timeout=60, text=True,
                       env=dict(os.environ, CORVANTA_LOG_COLOR="never"), **(as_other() if other else {}))
    return r.returncode, r.stdout, r.stderr


def owners(data):
    """Every path under `data` (itself included) with a uid other than OTHER."""
    wrong = []
    for top, dirs, files in os.walk(data):
        for name in [top] + [os.path.join(top, f) for f in files + dirs]:
            if os.lstat(name).st_uid != OTHER:
                wrong.append(name)
    return sorted(set(wrong))


def serve(program, data, cwd, port=None):
    """Serves as the other user until /healthz answers or the server ends; gives (process, answered)."""
    port = port or free_port()
    p = subprocess.Popen([program, "--listen", f"127.0.0.1:{port}", "--data", data], cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, CORVANTA_LOG_COLOR="never"), **as_other())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and p.poll() is None:
        if healthy(port):
            return p, True
        time.sleep(0.05)
    return p, False


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        out, _ = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return p.returncode, out


def refused(out):
    """Whether the output ends in the error line of a start refused for want of permission, and the
    operating page's search finds it."""
    return last_message(out) is not None and e2e.found_by_search(out) == out.splitlines()[-1:]


def last_message(out):
    lines = [re.fullmatch(LINE, line) for line in out.splitlines()]
    lines = [m for m in lines if m]
    return (lines[-1].group(1).strip(), lines[-1].group(3)) if lines else None


def main():
    e2e.exit_on_sigterm()
    if os.geteuid() != 0:
        print("skipped: data owner (needs root to change owners and users)")
        return 0
    root = tempfile.mkdtemp(prefix="corvanta-owner-")
    started = []
    mounts = []
    try:
        # The other user must reach the program and the folders: a copy of the program beside them.
        os.chmod(root, 0o755)
        program = os.path.join(root, "corvanta-server")
        shutil.copy(SERVER, program)
        os.chmod(program, 0o755)
        data = os.path.join(root, "data")
        os.mkdir(data, 0o700)
        os.chown(data, OTHER, OTHER)
        name, target = other_name(), chown_target()

        # As root: what the commands make or replace is the directory owner's.
        rc, out, err = run(program, ["key", "--data", data], root)
        check(rc == 0 and "?key=" in out, f"key as root on the other user's directory works ({rc}, {err!r})")
        key = open(os.path.join(data, "server.key")).read().strip()
        rc, out, err = run(program, ["key", "--rotate", "--data", data], root)
        check(rc == 0 and out.startswith("A new server key"), f"key --rotate as root works ({rc}, {err!r})")
        rotated = open(os.path.join(data, "server.key")).read().strip()
        check(rotated != key, "the key was replaced")
        st = os.stat(os.path.join(data, "server.key"))
        check((st.st_uid, st.st_gid, st.st_mode & 0o777) == (OTHER, OTHER, 0o600),
              f"the new server.key is the directory owner's, mode 0600 ({st.st_uid}, {st.st_gid}, {st.st_mode:o})")
        rc, out, err = run(program, ["block-ip", "192.0.2.7", "--data", data], root)
        check(rc == 0 and out.startswith("Blocked 192.0.2.7"), f"block-ip as root works ({rc}, {err!r})")
        check(owners(data) == [], f"every file the commands made is the directory owner's ({owners(data)})")
        rc, out, err = run(program, ["check", "--data", data], root)
        check((rc, out, err) == (0, "The settings are fine.\n", ""), f"check as root passes ({rc}, {out!r}, {err!r})")

        p, answered = serve(program, data, root)
        started.append(p)
        check(answered, f"a server run as {name} starts on what root's commands left")
        rc, out = stop(p)
        check(rc == 0, f"and stops with status 0 ({rc}, {last_message(out)})")

        # A server.key root made there (as commands did before): the server, key and check say whose it
        # is and how to mend it.
        key_path = os.path.join(data, "server.key")
        os.remove(key_path)
        with open(key_path, "w") as f:
            f.write(rotated + "\n")
        os.chmod(key_path, 0o600)
        unreadable = f"can't read {key_path}: Permission denied (owned by root; as root: chown -R {target} {data})"
        p, answered = serve(program, data, root)
        started.append(p)
        rc, out = stop(p)
        check(not answered and rc == e2e.STATUS_NO_PERMISSION and last_message(out) == ("ERROR", unreadable)
              and refused(out),
              f"the server as {name} can't read root's server.key and says how to mend it ({rc}, {last_message(out)})")
        rc, out, err = run(program, ["key", "--data", data], root)
        check((rc, out, err) == (1, "", f"corvanta-server: {unreadable}\n"),
              f"key as root meets the file as the server does ({rc}, {err!r})")
        denied = (f"corvanta-server: can't read and write {key_path} as {name}: Permission denied "
                  f"(owned by root; as root: chown -R {target} {data})\n")
        for other in (False, True):
            rc, out, err = run(program, ["check", "--data", data], root, other)
            check((rc, out, err) == (1, "", denied),
                  f"check as {name if other else 'root'} finds root's server.key ({rc}, {out!r}, {err!r})")
        for top, dirs, files in os.walk(data):
            for n in [top] + [os.path.join(top, f) for f in files + dirs]:
                os.lchown(n, OTHER, OTHER)
        rc, out, err = run(program, ["check", "--data", data], root, True)
        check((rc, out, err) == (0, "The settings are fine.\n", ""), f"after the chown check passes ({rc}, {err!r})")

        # A data directory root owns: the other user's server can't restrict it.
        rooted = os.path.join(root, "rooted")
        os.mkdir(rooted, 0o755)
        p, answered = serve(program, rooted, root)
        started.append(p)
        rc, out = stop(p)
        restrict = (f"can't restrict the data directory {rooted}: Operation not permitted "
                    f"(owned by root; as root: chown -R {target} {rooted})")
        check(not answered and rc == e2e.STATUS_NO_PERMISSION and last_message(out) == ("ERROR", restrict)
              and refused(out),
              f"the server as {name} on root's directory says whose it is ({rc}, {last_message(out)})")
        rc, out, err = run(program, ["check", "--data", rooted], root, True)
        check((rc, out, err) == (1, "", f"corvanta-server: can't read and write {rooted} as {name}: Permission "
                                        f"denied (owned by root; as root: chown -R {target} {rooted})\n"),
              f"check as {name} finds root's directory ({rc}, {err!r})")
        check(os.listdir(rooted) == [], "nothing was made in it")

        # A port below 1024, which only a privileged process may take.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            unprivileged = int(f.read())
        if unprivileged > 1:
            p, answered = serve(program, data, root, port=1)
            started.append(p)
            rc, out = stop(p)
            check(not answered and rc == e2e.STATUS_NO_PERMISSION
                  and last_message(out) == ("ERROR", "can't listen on 127.0.0.1:1: Permission denied") and refused(out),
                  f"the server as {name} on port 1 can't listen there ({rc}, {last_message(out)})")
        else:
            print("skip the port below 1024: every user may take it here")

        # A data directory on a read-only file system (as a --data outside the unit's ReadWritePaths= is).
        readonly = os.path.join(root, "readonly")
        os.mkdir(readonly)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", f"ro,size=1m,mode=0700,uid={OTHER},gid={OTHER}",
                                "tmpfs", readonly], capture_output=True, text=True, timeout=30)
        if mount.returncode == 0:
            mounts.append(readonly)
            p, answered = serve(program, readonly, root)
            started.append(p)
            rc, out = stop(p)
            check(not answered and rc == e2e.STATUS_NO_PERMISSION and last_message(out) ==
                  ("ERROR", f"can't restrict the data directory {readonly}: Read-only file system") and refused(out),
                  f"the server on a read-only file system can't use it ({rc}, {last_message(out)})")
        else:
            print(f"skip the read-only file system: it can't be mounted here ({mount.stderr.strip()})")
    except Exception as e:  # a step that hung or failed outright
        e2e.ran_out(e)
    finally:
        for p in started:
            e2e.kill(p)
        for m in mounts:
            subprocess.run(["umount", m], capture_output=True, timeout=30)
        shutil.rmtree(root, ignore_errors=True)
    return e2e.summary("data owner")


if __name__ == "__main__":
    sys.exit(main())
