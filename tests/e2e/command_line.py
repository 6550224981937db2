#!/usr/bin/python3
"""The command line as an operator meets it: help, version, every usage error, the settings file with
each failing check, exact texts and exit statuses. A command says what is wrong on standard error; the
server's own start says it in its log, as an error line that the operating page's search finds. Nothing
here may write to a data directory.

Usage: command_line.py SERVER_BINARY
"""
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the shared module leaves no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
from e2e_support import check, failures  # noqa: E402

SERVER = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
HINT = "(corvanta-server --help lists what it takes)\n"


def run(args, cwd):
    r = subprocess.run([SERVER, *args], capture_output=True, cwd=cwd, timeout=30)
    return r.returncode, r.stdout, r.stderr


def expect(args, cwd, status, stdout=b"", stderr=b"", what=None):
    rc, out, err = run(args, cwd)
    what = what or " ".join(repr(a) for a in args)
    ok = rc == status and out == stdout and err == stderr
    check(ok, f"{what}: status {rc}, stdout {out[:300]!r}, stderr {err[:600]!r}")


def usage_error(args, cwd, text):
    expect(args, cwd, 2, b"", b"corvanta-server: " + text.encode() + b"\n" + HINT.encode())


def start_refused(args, cwd, text):
    """The server's start refused for its command line or settings: status 2, nothing on standard error,
    and on standard output the text and the hint as one error line of the log (its further lines
    indented), the first line found by the operating page's search."""
    rc, out, err = run(args, cwd)
    lines = (text + "\n" + HINT).encode().splitlines()
    wanted = b"[TIME ERROR corvanta_server] " + lines[0] + b"\n" + b"".join(b"    " + l + b"\n" for l in lines[1:])
    shown = re.sub(rb"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ", b"[TIME ", out)
    ok = rc == 2 and err == b"" and shown == wanted and e2e.found_by_search(out) == out.decode().splitlines()[:1]
    check(ok, f"{' '.join(repr(a) for a in args)}: status {rc}, stdout {out[:300]!r}, stderr {err[:300]!r}")


def main():
    e2e.exit_on_sigterm()
    usage = open(os.path.join(HERE, "golden", "usage.txt"), "rb").read()
    version = b"corvanta-server 0.13.1\n"
    with tempfile.TemporaryDirectory(prefix="corvanta-cli-") as cwd:
        for args in (["-h"], ["--help"], ["--listen", "bad", "-h"], ["files", "--help", "--bogus"]):
            expect(args, cwd, 0, usage)
        for args in (["-V"], ["--version"], ["--version", "1.2.0", "plugins", "remove", "x"], ["key", "--version"]):
            expect(args, cwd, 0, version)
        expect(["check"], cwd, 0, b"The settings are fine.\n")
        expect(["check", "--rotate", "--label", "x", "--sort", "age"], cwd, 0, b"The settings are fine.\n")

        # Without a command (or with `serve`) the line starts the server, whose log tells what is wrong.
        refused = [
            (["--config"], "--config needs a file"),
            (["--listen=0.0.0.0:1"], "unknown option --listen=0.0.0.0:1"),
            (["-"], "unknown option -"),
            (["serve", "--"], "unknown option --"),
            (["--sort", "Size"], "--sort must be size, age or idle"),
            (["--access", "own"], "--access must be edit, comment or view"),
            (["--listen"], "--listen needs a value"),
            (["--data"], "--data needs a value"),
            (["--public-url"], "--public-url needs a value"),
            (["--sort"], "--sort needs a value"),
            (["--access"], "--access needs a value"),
            (["--data", "check", "--listen", "localhost:1"], "`listen` must be an address with a port, like 0.0.0.0:47900"),
            (["--config", "missing.toml"], "can't read missing.toml: No such file or directory"),
        ]
        for args, text in refused:
            start_refused(args, cwd, text)

        # A command, or a line that asks for the help or the version, says it on standard error.
        errors = [
            (["check", "--"], "unknown option --"),
            (["--bogus", "-h"], "unknown option --bogus"),
            (["links", "create", "F", "--label"], "--label needs a value"),
            (["plugins", "list", "--version"], "--version needs a value"),
            (["links", "create", "F"], "links create needs --access edit, comment or view"),
            (["help"], "unknown command `help`"),
            (["version"], "unknown command `version`"),
            (["files", "remove"], "unknown command `files remove`"),
            (["key", ""], "unknown command `key `"),
            (["links", "revoke", "F"], "unknown command `links revoke F`"),
            (["--listen", "localhost:1", "check"], "`listen` must be an address with a port, like 0.0.0.0:47900"),
            (["--public-url", "http://x", "check"],
             "`public_url`: that's not a server address: expected ws://host:port/ or wss://host/"),
            (["--public-url", "ws://a/?key=K", "check"], "`public_url` can't have a query (no keys or tokens in it)"),
            (["--config", "missing.toml", "files"], "can't read missing.toml: No such file or directory"),
        ]
        for args, text in errors:
            usage_error(args, cwd, text)

        # Arguments that aren't UTF-8 end the program before anything is read or written.
        rc, out, err = run([b"key", b"--data", b"d\xff"], cwd)
        check(rc == 2 and out == b"" and err == b"corvanta-server: argument 3 isn't valid UTF-8\n" + HINT.encode(),
              f"an argument that isn't UTF-8 is refused ({rc}, {err!r})")
        start_refused([b"--data", b"d\xff"], cwd, "argument 2 isn't valid UTF-8")
        check(os.listdir(cwd) == [], "nothing was written to the working directory")

        # The settings file: each failing check, each wrong value, in the order they are tested.
        def config(text, name="c.toml"):
            path = os.path.join(cwd, name)
            with open(path, "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
            return name

        keys = ("`listen`, `data`, `public_url`, `max_files`, `max_file_mb`, `max_links`, `max_connections`, "
                "`max_people`, `compact_after`, `compact_mb`, `max_log_mb`, `max_plugins`, `max_plugin_mb`, "
                "`max_plugins_mb`, `open_publish`, `operator_contact`, `terms_url`, `trusted_proxy`, `idle_days`, "
                "`max_total_mb`, `max_files_per_ip`, `max_mb_per_ip`, `max_connections_per_ip`, "
                "`connects_per_minute`, `publishes_per_hour`, `messages_per_second`, `team_files`, `web_url`")
        expect(["--config", config(""), "check"], cwd, 0, b"The settings are fine.\n")
        # What serving would warn about at start goes to standard error, before the line.
        expect(["--config", config("open_publish = true\n"), "check"], cwd, 0,
               b"The settings are fine: open to the public (anyone may publish without the key).\n",
               b"corvanta-server: warning: open_publish is on but operator_contact is empty: people can't reach "
               b"you about abuse; set it (and terms_url)\n"
               b"corvanta-server: warning: open_publish is on without trusted_proxy: behind a reverse proxy every "
               b"client counts as the proxy's address, so one person's limits stop everyone; set trusted_proxy = "
               b"\"127.0.0.1\"\n")
        usage_error(["--config", config("bogus = 1\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 1\n  |\n1 | bogus = 1\n  | ^^^^^\n"
                    "unknown field `bogus`, expected one of " + keys)
        start_refused(["--config", config("bogus = 1\n")], cwd,
                      "c.toml: TOML parse error at line 1, column 1\n  |\n1 | bogus = 1\n  | ^^^^^\n"
                      "unknown field `bogus`, expected one of " + keys)
        usage_error(["--config", config("max_files = 1000.0\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 13\n  |\n1 | max_files = 1000.0\n  |             ^\n"
                    "invalid type: floating point `1000.0`, expected a whole number")
        usage_error(["--config", config("max_files = -1\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 13\n  |\n1 | max_files = -1\n  |             ^\n"
                    "invalid value: integer `-1`, expected a whole number")
        usage_error(["--config", config("connects_per_minute = 4294967296\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 23\n  |\n1 | connects_per_minute = 4294967296\n"
                    "  |                       ^\ninvalid value: integer `4294967296`, expected a whole number up to 4294967295")
        usage_error(["--config", config("listen = 47900\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 10\n  |\n1 | listen = 47900\n  |          ^\n"
                    "invalid type: integer `47900`, expected a string")
        usage_error(["--config", config("open_publish = 1\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 16\n  |\n1 | open_publish = 1\n  |                ^\n"
                    "invalid type: integer `1`, expected a boolean")
        usage_error(["--config", config("[server]\nlisten = \"0.0.0.0:1\"\n"), "check"], cwd,
                    "c.toml: TOML parse error at line 1, column 2\n  |\n1 | [server]\n  |  ^^^^^^\n"
                    "unknown field `server`, expected one of " + keys)
        rc, out, err = run(["--config", config("listen = \"a\"\nlisten = \"b\"\n"), "check"], cwd)
        check(rc == 2 and err.startswith(b"corvanta-server: c.toml: TOML parse error at line 2"),
              f"a repeated key is refused with its place ({err!r})")
        usage_error(["--config", config(b"operator_contact = \"\xff\"\n"), "check"], cwd,
                    "can't read c.toml: stream did not contain valid UTF-8")
        # Help still works with settings that fail a check, not with a file that can't be read.
        expect(["--config", config("max_plugin_mb = 33\n"), "-h"], cwd, 0, usage)
        rc, _, err = run(["-h", "--config", config("nonsense\n")], cwd)
        check(rc == 2 and err.startswith(b"corvanta-server: c.toml: TOML parse error"),
              "an unreadable settings file stops help too")

        checks = [
            ("listen = \"localhost:1\"", "`listen` must be an address with a port, like 0.0.0.0:47900"),
            ("public_url = \"ws://a b/\"", "`public_url`: the address's host isn't a host name or IP address "
             "with a port (like 192.168.1.20:47900)"),
            ("public_url = \"ws://a/%\"", "`public_url`: the address's path has characters a server path can't have"),
            ("public_url = \"ws://a/?k=%zz\"", "`public_url`: a broken %-escape"),
            ("trusted_proxy = \"127.0.0.1:80\"", "`trusted_proxy` must be an IP address, like 127.0.0.1"),
            ("team_files = \"all\"", "`team_files` is \"edit\", \"comment\" or \"view\" (empty: no team list)"),
            ("web_url = \"https://w/app/?x\"", "`web_url` must be a web address without a query "
             "(https://corvanta.example/app/), at most 500 characters"),
            ("idle_days = 3650.5", "`idle_days` must be from 0 to 3650"),
            ("idle_days = -1", "`idle_days` must be from 0 to 3650"),
            ("idle_days = nan", "`idle_days` must be from 0 to 3650"),
            ("terms_url = \"ftp://x\"", "`terms_url` must be a web address (https://…)"),
            ("operator_contact = \"a\\tb\"",
             "`operator_contact` is at most 120 characters and `terms_url` at most 500, on one line"),
            ("max_total_mb = 0\nmax_files = 0", "`max_total_mb` must be at least 1"),
            ("max_file_mb = 0", "`max_file_mb` must be at least 1"),
            ("messages_per_second = 0", "`messages_per_second` must be at least 1"),
            ("max_plugins_mb = 0", "`max_plugins_mb` must be at least 1"),
            ("max_file_mb = 4097", "sizes are in MiB and at most 4096"),
            ("compact_mb = 4097", "sizes are in MiB and at most 4096"),
            ("max_plugin_mb = 33", "`max_plugin_mb` is at most 32"),
            ("max_plugins = 10001", "`max_plugins` is at most 10000 and `max_plugins_mb` at most 1048576"),
            ("max_plugins_mb = 1048577", "`max_plugins` is at most 10000 and `max_plugins_mb` at most 1048576"),
        ]
        for text, err in checks:
            usage_error(["--config", config(text + "\n"), "check"], cwd, err)
        expect(["--config", config("max_file_mb = 4096\n"), "check"], cwd, 0, b"The settings are fine.\n",
               b"corvanta-server: warning: max_file_mb is 4096: the app opens files of up to 1023 MiB, so a file "
               b"that large can't be opened\n")
        for text in ("max_plugins = 0", "idle_days = 3650", "team_files = \" VIEW \"",
                     "web_url = \"http://\"", "trusted_proxy = \" \"", "public_url = \"  \"",
                     "connects_per_minute = 4294967295"):
            expect(["--config", config(text + "\n"), "check"], cwd, 0, b"The settings are fine.\n", what=text)
        # Options replace the file's keys before the check.
        expect(["--config", config("listen = \"bad\"\n"), "--listen", "127.0.0.1:1", "check"], cwd, 0,
               b"The settings are fine.\n")
        for name in os.listdir(cwd):
            check(name.endswith(".toml"), f"only the settings files are in the working directory ({name})")

    print("command line: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
