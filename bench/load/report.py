#!/usr/bin/env python3
"""The report of one load run, made from the outputs bench/load/run keeps in the run's folder
(run.json and PEER-ROOMSxCLIENTS-MSms.txt/.csv for every row):

  results.md         every column of every row, the capacity line and the goals read off the rows, then
                     the one hand-written reading of the run (analysis.md)
  latency.png        p50, p99 and deliveries by the second, every row (through gnuplot)
  readme-table.md    README.md's Performance table with the capacity line, the goals and the same reading

all three written into the run's folder. With --write-results they also become the committed results:
bench/load/results.md, bench/load/latency.png and README.md's table (between its two markers), so the
three always come from one run.

  bench/load/report.py RUN_DIR [--write-results]      (bench/load/run calls it at the end of a run)
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NAMES = {"corvanta": "corvanta-server", "yws": "y-websocket 1.5.4", "floor": "floor relay (yardstick)",
         "floor-sync": "floor relay, synced (yardstick)"}
# The yardsticks' figures named beside each CPU line, in this order.
YARDSTICKS = [("floor", "a bare relay sending each edit as it came (floor relay)"),
              ("floor-sync", "the same, its logs written and synced on its one thread (floor relay, synced)")]
README_BEGIN = "<!-- The run's text and table below are written by bench/load/report.py --write-results. -->"
README_END = "<!-- End of the text written by bench/load/report.py. -->"


class Row:
    """One workload at one interval against one server, with the driver's result or why there is none."""

    def __init__(self, run_dir, peer, spec):
        shape, ms = spec.split("@")
        rooms, clients = shape.split("x")
        self.peer, self.rooms, self.clients, self.ms = peer, int(rooms), int(clients), int(ms)
        tag = f"{peer}-{shape}-{ms}ms"
        self.txt = os.path.join(run_dir, tag + ".txt")
        self.csv = os.path.join(run_dir, tag + ".csv")
        self.result, self.why = read_result(self.txt)

    @property
    def shape(self):
        return f"{self.rooms} x {self.clients}"

    @property
    def every(self):
        return f"{self.ms // 1000} s" if self.ms % 1000 == 0 else f"{self.ms} ms"

    @property
    def offered_edits(self):
        return self.rooms * self.clients * 1000 / self.ms

    @property
    def offered_deliveries(self):
        return self.offered_edits * (self.clients - 1)

    def get(self, key, default=0.0):
        return float(self.result.get(key, default))


def read_result(path):
    """The driver's `result` line as a dict (with the load average at the row's end), or why there is none."""
    if not os.path.exists(path):
        return None, "not run"
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    load = next((l.split(":", 1)[1].split()[0] for l in lines if l.startswith("loadavg:")), "?")
    probe = next((dict(kv.split("=", 1) for kv in l.split()[1:]) for l in lines if l.startswith("wake_probe ")), {})
    for line in lines:
        if line.startswith("result "):
            r = dict(kv.split("=", 1) for kv in line.split()[1:])
            r["load"] = load
            r["probe"] = probe
            return r, None
    return None, "; ".join(l for l in lines if l.strip())[-300:] or "no output"


def when_of(run_dir):
    """The run's start, from its folder's name (UTC), else from its oldest output."""
    try:
        t = datetime.datetime.strptime(os.path.basename(os.path.abspath(run_dir)), "%Y%m%d-%H%M%S")
        return t.strftime("%Y-%m-%d %H:%M UTC")
    except ValueError:
        stamps = [os.path.getmtime(os.path.join(run_dir, f)) for f in os.listdir(run_dir)]
        t = datetime.datetime.fromtimestamp(min(stamps, default=0), datetime.timezone.utc)
        return t.strftime("%Y-%m-%d %H:%M UTC")


def ms_text(v):
    return f"{v:,.0f}" if v >= 10 else f"{v:.1f}"


def probe_text(probe):
    """How late the wake probe's thread woke through the row, or nothing when no probe ran."""
    if not probe:
        return ""
    return (f"{float(probe['late_p99_ms']):.2f} / {float(probe['late_p999_ms']):.2f} / "
            f"{float(probe['late_max_ms']):.1f}")


def probe_paragraph(run, rows):
    cpus = run.get("probe_cpus", "none")
    if cpus == "none" or not any(r.result and r.result.get("probe") for r in rows):
        return "No wake probe ran (the last column is empty)."
    return (f"The last column is `corvanta_wake_probe`, on core {cpus}, which nothing else of the run used: a "
            "thread that sleeps 1 ms at a time through the whole row (the clients' joins included), and how much "
            "later than asked it woke. That lateness is the machine's own (on a virtual machine, its host's), and "
            "each thread of a server meets it at every wake; an edit passes through some five wakes before it is "
            "delivered.")


def cpu_per_million(r, seconds):
    """Server CPU seconds per million deliveries."""
    delivered = r.get("delivered_per_s") * seconds
    return r.get("server_cpu_s") / delivered * 1e6 if delivered > 0 else float("inf")


def all_delivered(r):
    return r.get("delivered_per_s") >= 0.98 * r.offered_deliveries


def core_count(cpus):
    """The number of cores a taskset list like 0-1 or 0,2-3 names."""
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def machine_text(run):
    """Whether the machine was otherwise quiet or shared with other work, by what other work took of it in
    the 5 s before the first row (runs made before that was measured say so)."""
    busy = run.get("busy_cores_before")
    if busy is None:
        return f"{os.cpu_count()} cores, how busy with other work not measured"
    state = "otherwise quiet" if busy < 0.5 else "shared with other work"
    return f"{os.cpu_count()} cores, {state}: other work took {busy:.1f} cores in the 5 s before the first row"


def capacity(run, rows):
    """The plain capacity line: of this server's rows that delivered every offered message at p99 under
    10 ms, the one with the most edits a second."""
    held = [r for r in rows if r.result and r.peer == "corvanta" and all_delivered(r) and r.get("p99_ms") < 10]
    if not any(r.result and r.peer == "corvanta" for r in rows):
        return None
    cores = core_count(run["server_cpus"])
    if not held:
        return (f"Capacity: no row of this run delivered every edit at p99 under 10 ms on {cores} cores "
                f"({run['server_cpus']}).")
    r = max(held, key=lambda r: (r.offered_edits, r.get("delivered_per_s")))
    edits = r.offered_edits
    return (f"Capacity: one server on {cores} cores ({run['server_cpus']}) carried {r.rooms * r.clients:,} people "
            f"({r.rooms:,} rooms of {r.clients}) making {edits:,.0f} edit{'s' if edits != 1 else ''} a second "
            f"between them, each edit delivered to the other {r.clients - 1} people of its room "
            f"({r.get('delivered_per_s'):,.0f} deliveries a second) at p99 {ms_text(r.get('p99_ms'))} ms, under "
            "10 ms (the most edits a second of the rows that held it).")


READING_TODO = (
    "## Reading these numbers\n\n"
    "<!-- The one reading of this run, written by hand: put it in bench/load/analysis.md under the heading\n"
    "     \"## Reading these numbers (written by hand after the run of {when})\", then run\n"
    "     bench/load/report.py RUN_DIR --write-results again. -->\n"
    "Not written yet for the run of {when}.")


def reading(when):
    """The one hand-written reading of the run: bench/load/analysis.md when its heading names this run's
    time; otherwise (a reading of another run) a marked place for it."""
    notes = os.path.join(HERE, "analysis.md")
    text = ""
    if os.path.exists(notes):
        with open(notes, encoding="utf-8") as f:
            text = f.read().rstrip()
    first = text.splitlines()[0] if text else ""
    if first.startswith("## ") and f"after the run of {when})" in first:
        return text
    print(f"report: bench/load/analysis.md is not the reading of the run of {when}: a marked place is left for it")
    return READING_TODO.format(when=when)


def verdicts(rows, seconds):
    """The relay goals, each read off this run's rows."""
    out = []
    done = [r for r in rows if r.result]
    by = {(r.peer, r.rooms, r.clients, r.ms): r for r in done}

    # One edit per client per second: every offered message delivered, p99 under 10 ms.
    for r in done:
        if r.peer != "corvanta" or r.ms != 1000:
            continue
        met = all_delivered(r) and r.get("p99_ms") < 10
        out.append(
            f"- {r.shape}, an edit every {r.every}: corvanta-server delivered {r.get('delivered_per_s'):,.0f} of "
            f"{r.offered_deliveries:,.0f} offered messages a second at p99 {ms_text(r.get('p99_ms'))} ms: the "
            f"goal of every message delivered at p99 < 10 ms is {'met' if met else 'not met'}."
        )

    # The highest rate each server holds at p99 under 10 ms in the 1000 x 10 shape.
    def best(peer):
        held = [r for r in done if r.peer == peer and (r.rooms, r.clients) == (1000, 10)
                and all_delivered(r) and r.get("p99_ms") < 10]
        return max(held, key=lambda r: r.get("delivered_per_s"), default=None)

    mine, theirs = best("corvanta"), best("yws")
    if mine and theirs:
        ratio = mine.get("delivered_per_s") / max(1.0, theirs.get("delivered_per_s"))
        out.append(
            f"- The highest rate held at p99 < 10 ms in the 1000 x 10 shape (of the intervals run): "
            f"corvanta-server {mine.get('delivered_per_s'):,.0f}/s (an edit every {mine.every}, p99 "
            f"{ms_text(mine.get('p99_ms'))} ms), y-websocket {theirs.get('delivered_per_s'):,.0f}/s (an edit every "
            f"{theirs.every}, p99 {ms_text(theirs.get('p99_ms'))} ms): {ratio:.2f}x; the goal of at least 5x is "
            f"{'met' if ratio >= 5 else 'not met'}."
        )
    elif any(r.peer == "yws" and (r.rooms, r.clients) == (1000, 10) for r in done):
        out.append("- The highest rate held at p99 < 10 ms in the 1000 x 10 shape: "
                   + ("y-websocket" if mine else "corvanta-server")
                   + " held none of the intervals run at p99 < 10 ms.")

    # Saturated: at least 5x the peer's deliveries.
    for r in done:
        y = by.get(("yws", r.rooms, r.clients, r.ms))
        if r.peer != "corvanta" or r.ms != 50 or not y:
            continue
        ratio = r.get("delivered_per_s") / max(1.0, y.get("delivered_per_s"))
        out.append(
            f"- {r.shape}, an edit every {r.every} (saturated): corvanta-server delivered "
            f"{r.get('delivered_per_s'):,.0f} messages a second, y-websocket {y.get('delivered_per_s'):,.0f}: "
            f"{ratio:.2f}x; the goal of at least 5x is {'met' if ratio >= 5 else 'not met'}."
        )

    # CPU seconds per million deliveries, both servers.
    for r in done:
        y = by.get(("yws", r.rooms, r.clients, r.ms))
        if r.peer != "corvanta" or not y:
            continue
        floor = "".join(
            f"; {what}: {cpu_per_million(by[key], seconds):.1f}"
            for peer, what in YARDSTICKS
            if (key := (peer, r.rooms, r.clients, r.ms)) in by)
        out.append(
            f"- {r.shape}, an edit every {r.every}: server CPU seconds per million deliveries "
            f"{cpu_per_million(r, seconds):.1f} (corvanta-server) against {cpu_per_million(y, seconds):.1f} "
            f"(y-websocket){floor}."
        )
    return out



def data_place(run):
    """Where this server's data directory was, as the reports say it: in memory or on the disk."""
    fs = run.get("data_fs")
    if not fs:
        return "its data directory on the machine's disk"
    where = "in memory" if fs in ("tmpfs", "ramfs") else "on the machine's disk"
    return f"its data directory {where} ({fs}, {run.get('data_dir', '?')})"


def results_md(run, rows, when, notes):
    lines = []
    for r in rows:
        if not r.result:
            lines.append(f"| {r.shape}, {r.every} | {NAMES[r.peer]} | | {r.offered_edits:,.0f} | did not run: see below "
                         "| | | | | | | | | | | | |")
            continue
        cpu = r.get("server_cpu_s")
        s = run["seconds"]
        lines.append(
            f"| {r.shape}, {r.every} | {NAMES[r.peer]} | {int(r.get('joined')):,} "
            f"| {r.offered_edits:,.0f} / {r.get('sent_per_s'):,.0f} "
            f"| {r.get('delivered_per_s'):,.0f} | {r.get('p50_ms'):.2f} | {r.get('p99_ms'):.2f} "
            f"| {r.get('p999_ms'):.2f} | {cpu:.1f} | {cpu / s:.2f} "
            f"| {r.get('delivered_per_s') * s / max(cpu, 0.01):,.0f} | {cpu_per_million(r, s):.1f} "
            f"| {r.get('server_peak_rss_mb'):.0f} | {r.get('server_wait_s'):.1f} / {r.get('driver_wait_s'):.1f} "
            f"| {r.get('driver_cpu_s') / s:.2f} | {r.result['load']} | {probe_text(r.result['probe'])} |"
        )
    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu_model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    nice = "" if run["nice"] == "0" else f", both at niceness {run['nice']}"
    md = [
        "# Relay load: corvanta-server and y-websocket",
        "",
        f"Run of {when} by `{run['command']}` on {cpu_model or 'this machine'} ({machine_text(run)}). The servers ran "
        f"pinned to cores {run['server_cpus']}, the driver (`corvanta_relay_bench`, "
        f"{run['threads']} threads) to cores {run['driver_cpus']} (taskset){nice}. Each client sends one small edit "
        f"every interval (the first column), open loop; a fresh server for each row; the first {run['warmup']} s are "
        f"not counted, the next {run['seconds']} s are. Open-file limit of the run: {run['open_files']}; this server "
        f"had {data_place(run)}. This table, the plot and README.md's Performance table come from this one run.",
        "",
        "| rooms x clients, edit every | server | clients joined | edits/s offered / sent | delivered msgs/s | p50 ms "
        "| p99 ms | p99.9 ms | server CPU s | CPU cores | delivered per server CPU s | server CPU s per million "
        "delivered | peak RSS MiB | run-queue wait s, server / driver | driver CPU cores | load avg "
        "| idle core's wakes late, p99 / p99.9 / most ms |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
        *lines,
        "",
        "Delivered messages are edits received by the other members of the sender's room (the sender's own "
        "echo is not counted); latency runs from the driver's send to that receipt. Server CPU is user + "
        "system time of every thread of the server process while counted (/proc/PID/stat), CPU cores that "
        "time over the counted seconds, delivered per server CPU s the messages delivered for each second of "
        "the server's CPU time (less sensitive to other work on the machine than messages per second), peak RSS "
        "its VmHWM at the end. Run-queue wait is the time the threads of the server (and of the driver) were "
        "ready to run but waited for a processor while counted (/proc/PID/task/*/schedstat): other work on the "
        "machine, and the process's own other threads, held the pinned cores that long. Load avg is the "
        "machine's 1-minute load at the end of the row. " + probe_paragraph(run, rows),
        "",
        "![latency over time](latency.png)",
        "",
    ]
    goal = verdicts(rows, run["seconds"])
    cap = capacity(run, rows)
    if goal or cap:
        md += ["## Against the goal", ""] + ([cap, ""] if cap else []) + goal + [""]
    failed = [f"- {NAMES[r.peer]}, {r.shape}, an edit every {r.every}: {r.why}" for r in rows if not r.result]
    if failed:
        md += ["## Rows that did not run", "", *failed, ""]
    md += [notes, ""]
    return "\n".join(md)


def readme_table(run, rows, when, notes):
    loads = sorted(float(r.result["load"]) for r in rows if r.result and r.result["load"] != "?")
    span = f"{loads[0]:.0f}" if loads and f"{loads[0]:.0f}" == f"{loads[-1]:.0f}" else "-".join(
        f"{v:.0f}" for v in loads[:1] + loads[-1:])
    load = f", load average {span}" if loads else ""
    nice = "" if run["nice"] == "0" else f" at niceness {run['nice']}"
    lines = [
        textwrap.fill(
            f"Run of {when} by `{run['command']}` ({machine_text(run)}{load} at the rows' ends; servers "
            f"pinned to cores {run['server_cpus']}, the driver to {run['driver_cpus']}{nice}; this server with "
            f"{data_place(run)}; {run['seconds']} s "
            "counted per row; every column and the caveats in [bench/load/results.md](bench/load/results.md)):",
            105, break_on_hyphens=False),
        "",
        f"| rooms x clients, edit every | server | delivered msgs/s | p50 ms | p99 ms | server CPU s ({run['seconds']} s) "
        "| CPU s per million delivered | peak RSS MiB |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        if not r.result:
            lines.append(f"| {r.shape}, {r.every} | {NAMES[r.peer]} | did not run (see results.md) | | | | | |")
            continue
        delivered = r.get("delivered_per_s")
        note = " (all offered)" if delivered >= 0.98 * r.offered_deliveries else ""
        lines.append(
            f"| {r.shape}, {r.every} | {NAMES[r.peer]} | {delivered:,.0f}{note} | {ms_text(r.get('p50_ms'))} "
            f"| {ms_text(r.get('p99_ms'))} | {r.get('server_cpu_s'):.1f} | {cpu_per_million(r, run['seconds']):.1f} "
            f"| {r.get('server_peak_rss_mb'):,.0f} |"
        )
    cap = capacity(run, rows)
    if cap:
        lines += ["", textwrap.fill("**" + cap.replace("Capacity: ", "Capacity:** ", 1), 105, break_on_hyphens=False)]
    goal = verdicts(rows, run["seconds"])
    if goal:
        lines += [""] + [textwrap.fill(g, 105, subsequent_indent="  ", break_on_hyphens=False) for g in goal]
    # In the README the reading is a part of the Performance section, a level down.
    lines += ["", re.sub(r"^## ", "### ", notes, flags=re.M)]
    return "\n".join(lines) + "\n"


def plot(run, rows, out_png):
    """Three panels (p50, p99, deliveries by the second), one line per row that has its per-second CSV."""
    colors = {"corvanta": ["#08306b", "#08519c", "#3182bd", "#6baed6", "#41ab5d", "#006d2c"],
              "yws": ["#67000d", "#a50f15", "#de2d26", "#fb6a4a", "#fd8d3c", "#d94801"]}
    points = {"corvanta": 7, "yws": 9}
    plots = {"p50": [], "p99": [], "delivered": []}
    seen = {"corvanta": 0, "yws": 0}
    for r in rows:
        # The yardsticks are in the table only: the plot draws the two servers.
        if r.peer.startswith("floor") or not os.path.exists(r.csv) or os.path.getsize(r.csv) < 60:
            continue
        color = colors[r.peer][seen[r.peer] % len(colors[r.peer])]
        seen[r.peer] += 1
        # The rows below saturation (an edit a second or slower) are drawn dashed.
        dash = 2 if r.ms >= 1000 else 1
        style = f"with linespoints dt {dash} pt {points[r.peer]} ps 0.6 lc rgb '{color}'"
        title = f"{NAMES[r.peer]} {r.shape}, every {r.every}"
        for name, col in (("p50", 4), ("p99", 5), ("delivered", 3)):
            plots[name].append(f"'{r.csv}' every ::1 using 1:(${col}>0?${col}:1/0) {style} title '{title}'")
    if not plots["p99"]:
        return False
    script = "\n".join([
        "set terminal pngcairo size 1200,1200 font ',10'" if has_cairo() else "set terminal png size 1200,1200",
        f"set output '{out_png}'",
        "set datafile separator ','",
        "set multiplot layout 3,1",
        "set xlabel 'second of the run (counting starts at the dotted line)'",
        "set logscale y",
        "set grid",
        "set key outside right",
        f"set arrow from {run['warmup']},graph 0 to {run['warmup']},graph 1 nohead dt 3",
        "set title 'p50 send-to-receipt latency by second'",
        "set ylabel 'ms'",
        "plot " + ", ".join(plots["p50"]),
        "set title 'p99 send-to-receipt latency by second'",
        "plot " + ", ".join(plots["p99"]),
        "set title 'Delivered messages per second'",
        "set ylabel 'messages/s'",
        "plot " + ", ".join(plots["delivered"]),
        "unset multiplot",
    ])
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def has_cairo():
    try:
        r = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
        return "pngcairo" in r.stdout + r.stderr
    except OSError:
        return False


def splice_readme(readme, table):
    """README.md with the text between its two markers replaced by `table`."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    m = re.search(re.escape(README_BEGIN) + r"\n.*?" + re.escape(README_END), text, re.S)
    if not m:
        raise SystemExit(f"report: {readme} lacks the markers of the Performance table:\n  {README_BEGIN}\n  {README_END}")
    return text[:m.start()] + README_BEGIN + "\n" + table + README_END + text[m.end():]


def main():
    ap = argparse.ArgumentParser(description="The report of one bench/load run.")
    ap.add_argument("run_dir")
    ap.add_argument("--write-results", action="store_true",
                    help="also write bench/load/results.md, bench/load/latency.png and README.md's table")
    o = ap.parse_args()
    with open(os.path.join(o.run_dir, "run.json"), encoding="utf-8") as f:
        run = json.load(f)
    rows = [Row(o.run_dir, peer, spec) for spec in run["rows"] for peer in run["peers"]]
    when = when_of(o.run_dir)

    notes = reading(when)
    written = []
    for name, text in (("results.md", results_md(run, rows, when, notes)),
                       ("readme-table.md", readme_table(run, rows, when, notes))):
        with open(os.path.join(o.run_dir, name), "w", encoding="utf-8") as f:
            f.write(text)
        written.append(name)
    png = os.path.join(o.run_dir, "latency.png")
    if os.path.exists(png):
        os.remove(png)
    if plot(run, rows, png):
        written.append("latency.png")
    print(f"report: wrote {', '.join(written)} in {o.run_dir}")

    if o.write_results:
        if "latency.png" not in written:
            raise SystemExit("report: no row has its per-second figures, so the committed results stay as they are")
        readme = os.path.join(ROOT, "README.md")
        spliced = splice_readme(readme, readme_table(run, rows, when, notes))
        shutil.copyfile(os.path.join(o.run_dir, "results.md"), os.path.join(HERE, "results.md"))
        shutil.copyfile(png, os.path.join(HERE, "latency.png"))
        with open(readme, "w", encoding="utf-8") as f:
            f.write(spliced)
        print("report: wrote bench/load/results.md, bench/load/latency.png and README.md's Performance table")
    else:
        print("report: the committed results are as they were (--write-results writes them from this run)")


if __name__ == "__main__":
    sys.exit(main())
