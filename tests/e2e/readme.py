#!/usr/bin/python3
"""Every command that README.md shows in its ```sh blocks, run the way a reader runs it from the
repository root: a renamed suite, target, option or file fails this test instead of the reader.

The commands run in a scratch folder that stands for the checkout: each entry of the repository root is
linked into it, and `build` is a folder of links to the build tree this test belongs to (so what the
commands write, such as ./corvanta-data or CTest's records, stays in the scratch folder). Each command is
matched to one rule below, which runs it and checks what it prints; a command no rule knows fails the
test. What a rule changes before running it, and why:

- the server is never started on its fixed port: `--listen` is set to a free loopback port;
- `scripts/run` runs this build's program (CORVANTA_SERVER_BINARY), and once, in the release tree, as it
  is, to see that an up-to-date program answers with nothing of the build on standard error;
- FILE and LINK stand for a file published by this test and the link made for it;
- `cmake --install` installs into the scratch folder (and the program must come out stripped);
- `apt-get install` of the runtime packages is not run: the packages must be installed here already and
  provide the libraries the program loads;
- `bench/load/run` takes minutes and a quiet machine: it runs with --dry-run, which checks its options;
- `scripts/test` is what runs this test: only its syntax is checked;
- `scripts/fuzz` runs for 3 seconds, in the sanitizer tree's CTest only (the fuzz targets exist only there;
  elsewhere the target's source and the script's syntax are checked), and the tracked seeds must be
  unchanged afterwards;
- `build-san` stands for the build tree too; the commands that build and run the unit tests, the
  conformance runners and the simulation run in a tree that has them (scripts/test leaves them out of the
  release tree and runs them in the sanitizer tree's CTest).

The commands of docs/operating.md (README's "Running it for a team") run the same way, with what stands
for a server machine in the scratch folder as well (class System): the absolute paths they name are
folders of the scratch folder, `sudo` and `sudo -u corvanta` run as the user running the test, `useradd`
is only checked against the service unit, `systemctl` runs the unit's ExecStart itself (on a free port
written into the installed settings), `journalctl` reads what that process wrote, a `umask` holds for the
page's later commands, and every `toml` block of the page must pass `check`. The backup must come out
private and hold the server key, the restore must bring that key back, and `key --rotate` must replace
it.

Usage: readme.py SERVER_BINARY WIRE_TOOL SOURCE_DIR BINARY_DIR
"""
import asyncio
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures, free_port, healthy  # noqa: E402

SERVER, WIRE_TOOL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
SOURCE, BINARY = os.path.realpath(sys.argv[3]), os.path.realpath(sys.argv[4])
TIMEOUT = 600  # a command that builds what it runs (ninja, scripts/fuzz) may take minutes


def tree_option(name):
    """A boolean option of the build tree's CMake cache (None when the cache doesn't name it)."""
    try:
        with open(os.path.join(BINARY, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.strip().split("=", 1)[1].upper() in ("ON", "TRUE", "1", "YES")
    except OSError:
        pass
    return None


UNIT_TESTS = tree_option("CORVANTA_UNIT_TESTS") is not False


def readme_commands(text):
    """The commands of the ```sh blocks: lines ending in a backslash joined with the next, comments and
    lines that are only comments (example output) left out."""
    out = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M):
        pending = ""
        for line in block.splitlines():
            line = pending + line
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            line = re.sub(r"\s+", " ", strip_comment(line)).strip()
            if line:
                out.append(line)
    return out


def strip_comment(line):
    """The line without a shell comment (a # at the start of a word, outside quotes)."""
    quote = None
    for i, ch in enumerate(line):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


class Checkout:
    """The scratch folder the commands run in, and what the commands leave for the next ones."""

    def __init__(self, root):
        self.root = root
        for name in os.listdir(SOURCE):
            if name not in ("build", "build-san", "corvanta-data", "corvanta.toml"):
                os.symlink(os.path.join(SOURCE, name), os.path.join(root, name))
        build = os.path.join(root, "build")
        os.mkdir(build)
        for name in os.listdir(BINARY):
            if name not in ("Testing", "install_manifest.txt"):
                os.symlink(os.path.join(BINARY, name), os.path.join(build, name))
        os.symlink("build", os.path.join(root, "build-san"))
        self.env = dict(os.environ, CORVANTA_SERVER_BINARY=SERVER, CORVANTA_LOG_COLOR="never")
        self.file = None
        self.link = None

    def run(self, command, env=None, timeout=TIMEOUT):
        """Runs the command in a process group of its own: when it takes too long, everything it
        started (a build, say) is ended with it."""
        p = subprocess.Popen(["bash", "-c", command], cwd=self.root, env=env or self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            raise
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
        return p.returncode, out, err

    def serve(self, command):
        """Starts the command (which serves), waits for /healthz and stops it with SIGTERM; gives the
        exit status and the output."""
        port = free_port()
        p = subprocess.Popen(["bash", "-c", "exec " + command.replace("PORT", str(port))], cwd=self.root,
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and p.poll() is None and not healthy(port, 1):
                time.sleep(0.1)
            up = p.poll() is None and healthy(port, 1)
            p.send_signal(signal.SIGTERM)
            out = p.communicate(timeout=30)[0]
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        return up, p.returncode, out

    def publish(self):
        """A published file for the commands that name FILE: the server started through scripts/run, the
        file published with the server key."""
        if self.file:
            return
        port = free_port()
        p = e2e.start_run_script(self.root, SERVER, port, os.path.join(self.root, "corvanta-data"),
                                 stdout=subprocess.PIPE, text=True, cwd=self.root)
        wire = e2e.Wire(WIRE_TOOL)
        try:
            e2e.wait_started(p, port, p.stdout.read, p.kill)
            rc, out, err = e2e.command(SERVER, os.path.join(self.root, "corvanta-data"), "key")
            key = re.search(r"\?key=(\S+)", out).group(1)
            _, (published,) = asyncio.run(e2e.manage(port, wire, key, ["publish Readme"]))
            self.file = published.get("file")
            check(self.file is not None, f"a file is published for the commands that name FILE ({published})")
            e2e.sigterm(p, lambda timeout: p.communicate(timeout=timeout)[0])
        finally:
            wire.close()
            if p.poll() is None:
                p.kill()
                p.communicate()


def why(ok, *parts):
    """What a failed check shows of the command's status and output (nothing when it passed)."""
    return "" if ok else " (" + ", ".join(repr(x)[-800:] for x in parts) + ")"


def with_free_port(command):
    """The serving command on a free loopback port instead of the one it names (or the default)."""
    if re.search(r"--listen \S+", command):
        return re.sub(r"--listen \S+", "--listen 127.0.0.1:PORT", command)
    return command + " --listen 127.0.0.1:PORT"


def serve(co, command, m):
    up, rc, out = co.serve(with_free_port(command))
    ok = up and rc == 0
    check(ok, f"`{command}` serves (/healthz answers) and stops with status 0 on SIGTERM" + why(ok, rc, out))


def key(co, command, m):
    rc, out, err = co.run(command)
    ok = rc == 0 and out.startswith("Publish to this address") and "?key=" in out
    check(ok, f"`{command}` prints the publishing address" + why(ok, rc, out, err))
    if os.path.realpath(os.path.join(SOURCE, "build")) == BINARY:
        # In the release tree, scripts/run itself: the program is up to date, so nothing but its answer.
        data = os.path.join(co.root, "fast-data")
        os.makedirs(data, mode=0o700, exist_ok=True)  # a data directory the command makes is noted on stderr
        env = {k: v for k, v in co.env.items() if k != "CORVANTA_SERVER_BINARY"}
        rc, out, err = co.run(f"{os.path.join(SOURCE, 'scripts', 'run')} key --data {data}", env=env)
        ok = rc == 0 and out.startswith("Publish to this address") and err == ""
        check(ok, "scripts/run key with the program up to date answers with nothing on standard error" + why(ok, rc, err))


def files(co, command, m):
    co.publish()
    rc, out, err = co.run(command)
    ok = rc == 0 and co.file and co.file in out
    check(ok, f"`{command}` lists the published file" + why(ok, rc, out, err))


def links_create(co, command, m):
    co.publish()
    rc, out, err = co.run(command.replace("FILE", co.file or "FILE"))
    found = re.search(r"^New (\w+) link (\S+) for file (\S+):\n  corvanta://join\?", out)
    ok = rc == 0 and found is not None and found.group(1) == m.group(1) and found.group(3) == co.file
    check(ok, f"`{command}` makes the link" + why(ok, rc, out, err))
    co.link = found.group(2) if found else None


def links_list(co, command, m):
    co.publish()
    rc, out, err = co.run(command.replace("FILE", co.file or "FILE"))
    ok = rc == 0 and co.link and co.link in out
    check(ok, f"`{command}` lists the link made before" + why(ok, rc, out, err))


def links_revoke(co, command, m):
    co.publish()
    rc, out, err = co.run(command.replace("FILE", co.file or "FILE").replace("LINK", co.link or "LINK"))
    check(rc == 0, f"`{command}` revokes the link" + why(rc == 0, rc, out, err))
    rc, out, err = co.run(f"scripts/run links list {co.file}")
    ok = rc == 0 and co.link and co.link not in out
    check(ok, "the revoked link is no longer listed" + why(ok, rc, out, err))


def copy_example(co, command, m):
    rc, out, err = co.run(command)
    ok = rc == 0 and os.path.isfile(os.path.join(co.root, m.group(1)))
    check(ok, f"`{command}` copies the example" + why(ok, rc, err))


def check_config(co, command, m):
    rc, out, err = co.run(command)
    ok = rc == 0 and out == "The settings are fine.\n" and err == ""
    check(ok, f"`{command}` accepts it" + why(ok, rc, out, err))


def help_text(co, command, m):
    rc, out, err = co.run(command)
    ok = rc == 0 and "--config" in out and err == ""
    check(ok, f"`{command}` prints the usage" + why(ok, rc, out, err))


def install(co, command, m):
    prefix = os.path.join(co.root, "prefix")
    rc, out, err = co.run(command.replace(m.group(1), prefix))
    installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
    ok = rc == 0 and installed == ["bin/corvanta-server"]
    check(ok, f"`{command}` installs the program and nothing else" + why(ok, rc, installed, err))
    if installed == ["bin/corvanta-server"]:
        r = subprocess.run([os.path.join(prefix, "bin", "corvanta-server"), "--version"], capture_output=True,
                           text=True, timeout=30)
        check(r.returncode == 0 and r.stdout.startswith("corvanta-server "), "the installed program runs")
        r = subprocess.run(["readelf", "-S", "-W", os.path.join(prefix, "bin", "corvanta-server")],
                           capture_output=True, text=True, timeout=30)
        sections = re.findall(r"\]\s+(\.\S+)", r.stdout)
        ok = r.returncode == 0 and ".text" in sections and not [s for s in sections if s == ".symtab" or
                                                                  s.startswith(".debug")]
        check(ok, "the installed program is stripped (no symbol table, no debugging sections)" + why(ok, sections))


def runtime_packages(co, command, m):
    """The runtime packages the README names: each one installed here and providing a library the program
    loads; in the release tree, also every library it loads is theirs or of the base system."""
    named = set(m.group(1).split())
    r = subprocess.run(["ldd", SERVER], capture_output=True, text=True, timeout=30)
    libs = re.findall(r"=> (/\S+)", r.stdout)
    owners = {}
    for lib in libs:
        owners[lib] = "?"
        # dpkg knows a file by the path its package gave it: /lib or /usr/lib, the link or its target.
        real = os.path.realpath(lib)
        for path in dict.fromkeys((lib, real, re.sub(r"^/usr/", "/", real), re.sub(r"^/usr/", "/", lib))):
            d = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True, timeout=30)
            if d.returncode == 0:
                owners[lib] = d.stdout.split(":", 1)[0]
                break
    used = set(owners.values())
    ok = r.returncode == 0 and named <= used
    check(ok, f"`{command}` names packages of libraries the program loads" + why(ok, sorted(named - used), owners))
    if os.path.realpath(os.path.join(SOURCE, "build")) == BINARY:
        base = {"libc6", "libstdc++6", "libgcc-s1", "zlib1g", "libbz2-1.0"}
        rest = sorted(lib for lib, owner in owners.items() if owner not in named | base)
        check(not rest, f"`{command}` names every package the program needs beyond the base system" + why(not rest, rest))


def load_run(co, command, m):
    rc, out, err = co.run(command + " --dry-run")
    ok = rc == 0 and "would run" in out
    check(ok, f"`{command}` takes its options (run with --dry-run)" + why(ok, rc, out, err))


def script_syntax(co, command, m):
    r = subprocess.run(["bash", "-n", os.path.join(SOURCE, m.group(1))], capture_output=True, text=True)
    check(r.returncode == 0, f"`{command}` is a script bash reads" + why(r.returncode == 0, r.stderr))


def with_unit_tests(rule):
    """A rule for a command that builds or runs the unit tests: run in a tree that has them; in another,
    the command is named and left to the sanitizer tree's run of this test."""

    def run(co, command, m):
        if not UNIT_TESTS:
            print(f"not here: `{command}` (this tree leaves the unit tests out)")
            return
        rule(co, command, m)

    return run


def gtest(co, command, m):
    rc, out, err = co.run(command)
    passed = re.search(r"^\[  PASSED  \] (\d+) tests?\.", out, re.M)
    ok = rc == 0 and passed is not None and int(passed.group(1)) > 0
    check(ok, f"`{command}` builds and passes some tests" + why(ok, rc, out, err))


def ctest(co, command, m):
    rc, out, err = co.run(command)
    passed = re.search(r"(\d+)% tests passed, \d+ tests failed out of (\d+)", out)
    ok = rc == 0 and passed is not None and int(passed.group(2)) > 0 and "No tests were found" not in out + err
    check(ok, f"`{command}` finds and passes some tests" + why(ok, rc, out, err))


def runner(co, command, m):
    rc, out, err = co.run(command)
    check(rc == 0, f"`{command}` passes" + why(rc == 0, rc, out, err))


def sim_run(co, command, m):
    # Two seconds of seeds instead of the command's time: the command builds, runs and reports its figures.
    rc, out, err = co.run(re.sub(r"--seconds \d+$", "--seconds 2", command))
    ok = rc in (0, 1) and re.search(r"^seeds run \d+, failed \d+", out, re.M) is not None
    check(ok, f"`{command}` builds, runs seeds and reports them" + why(ok, rc, out[-2000:], err))


def fuzz(co, command, m):
    name = m.group(1)
    target = name if name.startswith("fuzz_") else "fuzz_" + name
    check(os.path.isfile(os.path.join(SOURCE, "fuzz", target + ".cpp")), f"`{command}` names a fuzz target")
    script_syntax(co, command, re.match(r"(scripts/fuzz)", command))
    if os.path.realpath(os.path.join(SOURCE, "build-san")) != BINARY:
        return
    seeds = os.path.join(SOURCE, "fuzz", "seeds", target)
    before = sorted(os.listdir(seeds)) if os.path.isdir(seeds) else []
    rc, out, err = co.run(f"scripts/fuzz {name} 3")
    check(rc == 0, f"`{command}` (for 3 s) builds and runs the target" + why(rc == 0, rc, err))
    after = sorted(os.listdir(seeds)) if os.path.isdir(seeds) else []
    check(before == after, f"the run leaves {seeds} as it was ({len(before)} files, then {len(after)})")


class System:
    """The server machine of docs/operating.md, kept in the scratch folder: its absolute paths are folders
    of ROOT/sys, and the service is the unit's ExecStart run by this test."""

    PATHS = r"(?<![\w./-])(/usr/local|/var/lib|/var/backups|/etc/corvanta|/etc/systemd/system)(?=/|\s|$)"
    UNIT = "corvanta-server"

    def __init__(self, co):
        self.co = co
        self.root = os.path.join(co.root, "sys")
        self.port = None  # the port written into the installed settings
        self.service = None
        self.journal = os.path.join(co.root, "journal.log")
        self.umask = None  # set by the page's `umask`, for the commands after it
        self.key = None  # the server key that `key` printed last
        for folder in ("/usr/local", "/var/lib", "/etc/systemd/system"):
            os.makedirs(self.path(folder))

    def path(self, p):
        return self.root + p

    def mapped(self, command):
        """The command without `sudo` (or `sudo -u USER`, also after `&&`), its absolute paths moved into the
        scratch folder; a path left outside it stops the test before anything runs."""
        command = re.sub(r"(^|&& )sudo (?:-u \w+ )?", r"\1", command)
        command = re.sub(self.PATHS, lambda m: self.root + m.group(1), command)
        for word in shlex.split(command):
            if word.startswith("/") and not word.startswith(self.root + "/"):
                raise RuntimeError(f"{word} would be touched outside the scratch folder")
        return command

    def run(self, command):
        """The command as the page's reader runs it: mapped into the scratch folder, under the page's umask."""
        mapped = self.mapped(command)
        return self.co.run(mapped if self.umask is None else f"umask {self.umask} && {mapped}")

    def unit(self, installed=True):
        """The service unit's settings (the installed copy, or the one in docs/)."""
        path = self.path(f"/etc/systemd/system/{self.UNIT}.service") if installed else os.path.join(
            SOURCE, "docs", f"{self.UNIT}.service")
        return e2e.unit_settings(path)

    def start(self):
        exec_start = self.mapped(self.unit()["ExecStart"])
        log = open(self.journal, "a")
        self.service = subprocess.Popen(shlex.split(exec_start), cwd=self.path("/var/lib/corvanta"), stdout=log,
                                        stderr=subprocess.STDOUT, env=dict(self.co.env, CORVANTA_LOG_COLOR="never"))
        log.close()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.service.poll() is None and not healthy(self.port, 1):
            time.sleep(0.1)
        return self.service.poll() is None and healthy(self.port, 1)

    def stop(self):
        if not self.service:
            return None
        p, self.service = self.service, None
        p.send_signal(signal.SIGTERM)
        try:
            return p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return None


def sys_install(co, command, m):
    prefix = co.sys.path("/usr/local")
    rc, out, err = co.run(co.sys.mapped(command))
    installed = sorted(os.path.relpath(os.path.join(d, f), prefix) for d, _, fs in os.walk(prefix) for f in fs)
    ok = rc == 0 and installed == ["bin/corvanta-server"]
    check(ok, f"`{command}` installs the program and nothing else" + why(ok, rc, installed, err))


def sys_useradd(co, command, m):
    unit = co.sys.unit(installed=False)
    ok = unit.get("User") == m.group(2) and unit.get("Group") == m.group(2) and unit.get("WorkingDirectory") == m.group(1)
    check(ok, f"`{command}` makes the user, group and home folder the service unit names" + why(ok, unit))


def sys_folder(co, command, m):
    path = co.sys.path(m.group(2))
    os.makedirs(path, exist_ok=True)
    os.chmod(path, int(m.group(1), 8))
    if m.group(2) == "/var/backups/corvanta":
        # What earlier runs left: an archive, and the copy of one that was interrupted before `tar`.
        co.sys.old_archive = os.path.join(path, "corvanta-2000-01-01-000000.tar.gz")
        with open(co.sys.old_archive, "wb") as f:
            f.write(b"an earlier archive")
        os.makedirs(os.path.join(path, "corvanta", "files"))
        with open(os.path.join(path, "corvanta", "stale"), "w") as f:
            f.write("left by an interrupted run")


def sys_copy(co, command, m):
    source = os.path.join(co.root, m.group(2))
    check(os.path.isfile(source), f"`{command}` copies a file of the checkout ({m.group(2)})")
    rc, out, err = co.run(co.sys.mapped(command))
    check(rc == 0, f"`{command}` copies it" + why(rc == 0, rc, err))
    settings = co.sys.path("/etc/corvanta/corvanta.toml")
    if m.group(3) == "/etc/corvanta/corvanta.toml" and rc == 0:
        # The service listens where the settings say: a free port instead of the default.
        co.sys.port = free_port()
        with open(settings, encoding="utf-8") as f:
            text = f.read()
        changed = re.sub(r'^listen = "127\.0\.0\.1:47900"$', f'listen = "127.0.0.1:{co.sys.port}"', text, flags=re.M)
        check(changed != text, "the installed settings name the default listen address")
        with open(settings, "w", encoding="utf-8") as f:
            f.write(changed)


def sys_program(co, command, m):
    rc, out, err = co.sys.run(command)
    words = {"check": "The settings are fine.\n", "key": "Publish to this address", "files": "",
             "key --rotate": "A new server key: the old one no longer works.\nPublish to this address"}
    ok = rc == 0 and out.startswith(words.get(m.group(1), "")) and err == ""
    check(ok, f"`{command}` works" + why(ok, rc, out, err))
    key = re.search(r"\?key=(\S+)", out)
    if m.group(1) == "key --rotate":
        ok = key is not None and co.sys.key is not None and key.group(1) != co.sys.key
        check(ok, f"`{command}` prints a key other than the one before" + why(ok, co.sys.key, out))
    if key:
        co.sys.key = key.group(1)


def sys_reload(co, command, m):
    # The unit the service runs: its ExecStart names the installed program, which takes its flags.
    unit = co.sys.unit()
    program, *flags = shlex.split(unit.get("ExecStart", ""))
    check(program == "/usr/local/bin/corvanta-server", f"the unit runs the installed program ({program})")
    rc, out, err = co.run(co.sys.mapped(shlex.join([program, *flags, "check"])))
    ok = rc == 0 and out == "The settings are fine.\n" and err == ""
    check(ok, "the unit's ExecStart with check: the program and its flags are accepted" + why(ok, rc, out, err))


def sys_systemctl(co, command, m):
    if m.group(1) in ("stop", "restart"):
        rc = co.sys.stop()
        check(rc == 0, f"`{command}` stops the service with status 0 ({rc})")
    if m.group(1) in ("enable --now", "start", "restart"):
        # Starting a service that runs already leaves it as it is.
        up = healthy(co.sys.port, 2) if co.sys.service is not None and co.sys.service.poll() is None else co.sys.start()
        check(up, f"`{command}` starts the service (/healthz answers on the settings' port)")


def sys_healthz(co, command, m):
    ok = co.sys.service is not None and healthy(co.sys.port, 2)
    check(ok, f"`{command}` answers ok")


def sys_journal(co, command, m):
    with open(co.sys.journal, encoding="utf-8", errors="replace") as f:
        log = f.read()
    ok = f"listening on 127.0.0.1:{co.sys.port}" in log and "\x1b[" not in log
    check(ok, f"`{command}`: the service's log holds its start line, uncoloured" + why(ok, log))


def sys_journal_grep(co, command, m):
    """The pattern (journalctl --grep, PCRE) finds the log's warnings and errors and nothing else: tried on
    the service's lines as they are and with their level word changed."""
    with open(co.sys.journal, encoding="utf-8", errors="replace") as f:
        lines = [line.rstrip("\n") for line in f if re.match(r"\[\S+ (?:ERROR|WARN |INFO |DEBUG|TRACE) ", line)]
    pattern = re.compile(m.group(1))
    found = []
    for line in lines:
        for level in ("ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"):
            as_level = re.sub(r"^(\[\S+ ).{5}", lambda g: g.group(1) + level, line, count=1)
            if bool(pattern.search(as_level)) != (level in ("ERROR", "WARN ")):
                found.append(as_level)
    ok = lines and not found
    check(ok, f"`{command}` finds warnings and errors and nothing else" + why(ok, len(lines), found[:3]))


def sys_shell(co, command, m):
    rc, out, err = co.sys.run(command)
    check(rc == 0, f"`{command}` runs" + why(rc == 0, rc, out, err))


def sys_umask(co, command, m):
    co.sys.umask = m.group(1)


def archive_holds(co, command, archive, folder):
    """The archive: private (the page's umask), and holding the data directory with its server key, and
    nothing that an interrupted run left."""
    mode = os.stat(archive).st_mode & 0o777 if os.path.isfile(archive) else None
    check(mode is not None and mode & 0o077 == 0, f"`{command}` makes an archive only its owner reads ({mode:o})"
          if mode is not None else f"`{command}` makes {archive}")
    names = subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True, timeout=60).stdout.split()
    ok = f"{folder}/server.key" in names and not [n for n in names if n.startswith((f"{folder}/{folder}", f"{folder}/stale"))]
    check(ok, f"`{command}`: the archive holds {folder}/server.key and nothing left over" + why(ok, names))


def sys_copy_data(co, command, m):
    """The copy is the data directory itself, nothing of what an interrupted run left beside it."""
    sys_shell(co, command, m)
    copy = co.sys.path(m.group(1))
    names = sorted(os.listdir(copy)) if os.path.isdir(copy) else []
    ok = "server.key" in names and "stale" not in names and "corvanta" not in names
    check(ok, f"`{command}` copies the data directory as it is" + why(ok, names))


def sys_backup(co, command, m):
    """The archive packed under a temporary name and given a dated one of its own when whole; the earlier
    archives kept."""
    folder = co.sys.path(m.group(1))
    before = set(os.listdir(folder))
    sys_shell(co, command, m)
    made = sorted(set(os.listdir(folder)) - before)
    ok = len(made) == 1 and re.fullmatch(r"corvanta-\d{4}-\d\d-\d\d-\d{6}\.tar\.gz", made[0]) is not None and \
        not os.path.exists(co.sys.path(m.group(2)))
    check(ok, f"`{command}` gives the archive a name of its own" + why(ok, made))
    old = getattr(co.sys, "old_archive", None)
    ok = old is not None and open(old, "rb").read() == b"an earlier archive"
    check(ok, f"`{command}` keeps the earlier archive")
    if len(made) == 1:
        co.sys.archive = os.path.join(m.group(1), made[0])
        archive_holds(co, command, co.sys.path(co.sys.archive), m.group(3))


def sys_restore(co, command, m):
    archive = getattr(co.sys, "archive", None)
    check(archive is not None, f"`{command}`: a backup was made before")
    command = command.replace(m.group(1), archive or m.group(1))
    sys_shell(co, command, m)
    data = co.sys.path("/var/lib/corvanta")
    key = None
    if os.path.isfile(os.path.join(data, "server.key")):
        with open(os.path.join(data, "server.key"), encoding="utf-8") as f:
            key = f.read().strip()
    mode = os.stat(data).st_mode & 0o777 if os.path.isdir(data) else None
    ok = key is not None and key == co.sys.key and mode == 0o700
    check(ok, f"`{command}` brings back the data directory (mode 0700) with the server key `key` printed" +
          why(ok, mode, key == co.sys.key))


SYSTEM_RULES = [
    (r"sudo cmake --install build --prefix /usr/local", sys_install),
    (r"sudo useradd --system --user-group --home-dir (/\S+) --shell /usr/sbin/nologin (\w+)", sys_useradd),
    (r"sudo install -d (?:-o corvanta -g corvanta )?-m ([0-7]{4}) (/\S+)", sys_folder),
    (r"sudo install -m ([0-7]{4}) (\S+) (/\S+)", sys_copy),
    (r"sudo -u corvanta /usr/local/bin/corvanta-server (check|key|key --rotate|files) "
     r"--config /etc/corvanta/corvanta\.toml --data /var/lib/corvanta", sys_program),
    (r"sudo systemctl daemon-reload", sys_reload),
    (r"sudo systemctl (enable --now|start|stop|restart|reset-failed) corvanta-server", sys_systemctl),
    (r"curl -s http://127\.0\.0\.1:47900/healthz", sys_healthz),
    (r"journalctl -u corvanta-server(?: --since today)?", sys_journal),
    (r"journalctl -u corvanta-server --since today --grep '([^']+)'", sys_journal_grep),
    (r"umask (0?77)", sys_umask),
    (r"sudo cp -a -T /var/lib/corvanta (/var/backups/corvanta/corvanta)", sys_copy_data),
    (r"sudo tar -C (/var/backups/corvanta) -czf (\1/[\w.-]+\.part) (corvanta) "
     r"&& sudo mv \2 \1/\3-\$\(date \+[%\w-]+\)\.tar\.gz", sys_backup),
    (r"sudo tar -C /var/lib -xpzf (/var/backups/corvanta/[\w.-]+\.tar\.gz)", sys_restore),
    (r"sudo rm -rf (?:/var/lib/corvanta|/var/backups/corvanta/corvanta)", sys_shell),
    (r"ninja -C build -j \d+ corvanta-server", sys_shell),
]


def toml_blocks(co, text):
    """Every settings example of the page passes `check`."""
    for i, block in enumerate(re.findall(r"^```toml\n(.*?)^```", text, re.S | re.M)):
        path = os.path.join(co.root, f"example-{i}.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(block)
        r = subprocess.run([SERVER, "check", "--config", path], capture_output=True, text=True, timeout=60)
        ok = r.returncode == 0 and r.stdout == "The settings are fine.\n"
        check(ok, f"the settings example {i + 1} of docs/operating.md passes check" + why(ok, r.stdout, r.stderr))


RULES = [
    (r"scripts/run( --listen \S+)?( --config \S+)?", serve),
    (r"scripts/run key", key),
    (r"scripts/run files", files),
    (r"scripts/run links create FILE --access (edit|comment|view)", links_create),
    (r"scripts/run links list FILE", links_list),
    (r"scripts/run links revoke FILE LINK", links_revoke),
    (r"cp corvanta\.example\.toml (\S+)", copy_example),
    (r"scripts/run check --config \S+", check_config),
    (r"scripts/run --help", help_text),
    (r"cmake --install build --prefix (\S+)", install),
    (r"sudo apt-get install --no-install-recommends ((?:[\w.+-]+ ?)+)", runtime_packages),
    (r"(?:LOAD_[A-Z_]+=\S+ )*bench/load/run(?: .*)?", load_run),
    (r"(scripts/test)", script_syntax),
    (r"ninja -C build-san \S+ && build-san/\S+ --gtest_filter='[^']+'", with_unit_tests(gtest)),
    (r"ctest --test-dir build-san -R '[^']+'", with_unit_tests(ctest)),
    (r"build-san/(?:tests/json-cases|net/wire-cases)(?: \S+)*", with_unit_tests(runner)),
    (r"scripts/fuzz (\w+) \d+", fuzz),
    (r"ninja -C build(?:-san)? sim_run && build(?:-san)?/tests/sim/sim_run --seconds \d+", with_unit_tests(sim_run)),
]


def run_page(co, page, rules):
    with open(os.path.join(SOURCE, page), encoding="utf-8") as f:
        text = f.read()
    commands = readme_commands(text)
    check(len(commands) >= 10, f"{page} shows its commands in ```sh blocks ({len(commands)} found)")
    for command in commands:
        rule = next(((rx, fn) for rx, fn in rules if re.fullmatch(rx, command)), None)
        if rule is None:
            check(False, f"{page} shows `{command}`, which no rule of this test runs")
            continue
        print(f"---- {command}", flush=True)
        try:
            rule[1](co, command, re.fullmatch(rule[0], command))
        except Exception as e:  # a command that hung, or output the rule couldn't read
            check(False, f"`{command}` ran to its end ({type(e).__name__}: {e})")
    return text


def main():
    e2e.exit_on_sigterm()
    with tempfile.TemporaryDirectory(prefix="corvanta-readme-") as root:
        co = Checkout(root)
        co.sys = System(co)
        try:
            readme = run_page(co, "README.md", RULES)
            check("(docs/operating.md)" in readme, "README.md links docs/operating.md")
            toml_blocks(co, run_page(co, "docs/operating.md", SYSTEM_RULES))
        finally:
            co.sys.stop()
    print("readme: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
