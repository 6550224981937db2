#!/usr/bin/env python3
"""Turns the load run's outputs (work/<peer>-<rooms>x<clients>.txt and .csv) into results.md and
latency.png (through gnuplot). Called by bench/load/run."""
import argparse
import datetime
import os
import subprocess

NAMES = {"corvanta": "corvanta-server", "yws": "y-websocket 1.5.4"}


def read_result(path):
    """The driver's `result` line as a dict, or the reason it failed."""
    if not os.path.exists(path):
        return None, "not run"
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    load = next((l.split(":", 1)[1].split()[0] for l in lines if l.startswith("loadavg:")), "?")
    for line in lines:
        if line.startswith("result "):
            r = dict(kv.split("=", 1) for kv in line.split()[1:])
            r["load"] = load
            return r, None
    reason = "; ".join(l for l in lines if l.strip())[-300:] or "no output"
    return None, reason


def main():
    ap = argparse.ArgumentParser()
    for a in ("work", "out", "workloads", "peers", "server-cpus", "driver-cpus"):
        ap.add_argument("--" + a, required=True)
    for a in ("seconds", "warmup", "interval", "threads", "limit", "nice"):
        ap.add_argument("--" + a, required=True)
    o = ap.parse_args()
    workloads = o.workloads.split()
    peers = o.peers.split()

    rows = []
    results = {}
    failures = []
    for w in workloads:
        rooms, clients = w.split("x")
        offered = int(rooms) * int(clients) * 1000 / int(o.interval)
        for p in peers:
            r, why = read_result(os.path.join(o.work, f"{p}-{w}.txt"))
            results[(p, w)] = r
            if r is None:
                rows.append(f"| {rooms} x {clients} | {NAMES[p]} | | {offered:,.0f} | did not run: see below | | | | | | | | | | |")
                failures.append(f"- {NAMES[p]}, {rooms} x {clients}: {why}")
                continue
            cpu = float(r["server_cpu_s"])
            rows.append(
                f"| {rooms} x {clients} | {NAMES[p]} | {int(r.get('joined', 0)):,} "
                f"| {offered:,.0f} / {float(r['sent_per_s']):,.0f} "
                f"| {float(r['delivered_per_s']):,.0f} | {float(r['p50_ms']):.2f} | {float(r['p99_ms']):.2f} "
                f"| {float(r['p999_ms']):.2f} | {cpu:.1f} | {cpu / int(o.seconds):.2f} "
                f"| {float(r['delivered_per_s']) * int(o.seconds) / max(cpu, 0.01):,.0f} "
                f"| {float(r['server_peak_rss_mb']):.0f} | {float(r.get('server_wait_s', 0)):.1f} "
                f"/ {float(r.get('driver_wait_s', 0)):.1f} | {float(r.get('driver_cpu_s', 0)) / int(o.seconds):.2f} "
                f"| {r['load']} |"
            )

    verdicts = []
    for w in workloads:
        c, y = results.get(("corvanta", w)), results.get(("yws", w))
        if not c or not y:
            continue
        ratio = float(c["delivered_per_s"]) / max(1.0, float(y["delivered_per_s"]))
        met = ratio >= 5 and float(c["p99_ms"]) < 10
        verdicts.append(
            f"- {w.replace('x', ' x ')}: corvanta-server delivered {ratio:.2f}x the peer's messages per second "
            f"at p99 {float(c['p99_ms']):.2f} ms (the peer: p99 {float(y['p99_ms']):.2f} ms): the goal of 5x at "
            f"p99 < 10 ms is {'met' if met else 'NOT met'}."
        )

    cpu_model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu_model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    # The run's time: when its first output was written.
    outputs = [os.path.join(o.work, f"{p}-{w}.txt") for w in workloads for p in peers]
    outputs = [f for f in outputs if os.path.exists(f)]
    first = min((os.path.getmtime(f) for f in outputs), default=datetime.datetime.now().timestamp())
    when = datetime.datetime.fromtimestamp(first, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md = [
        "# Relay load: corvanta-server and y-websocket",
        "",
        f"Run of {when} by `bench/load/run --seconds {o.seconds} --warmup {o.warmup}` on {os.cpu_count()} "
        f"cores ({cpu_model}), a machine shared with other work. The servers ran pinned to cores "
        f"{o.server_cpus}, the driver (`corvanta_relay_bench`, {o.threads} threads) to cores {o.driver_cpus} "
        f"(taskset){'' if o.nice == '0' else f', both at niceness {o.nice}'}. Each client sends one small edit every {o.interval} ms, open loop; a fresh server "
        f"for each row; the first {o.warmup} s are not counted, the next {o.seconds} s are. Open-file limit "
        f"of the run: {o.limit}.",
        "",
        "| rooms x clients | server | clients joined | edits/s offered / sent | delivered msgs/s | p50 ms | p99 ms | p99.9 ms "
        "| server CPU s | CPU cores | delivered per server CPU s | peak RSS MiB | run-queue wait s, server / driver | driver CPU cores | load avg |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
        *rows,
        "",
        "Delivered messages are edits received by the other members of the sender's room (the sender's own "
        "echo is not counted); latency runs from the driver's send to that receipt. Server CPU is user + "
        "system time of every thread of the server process while counted (/proc/PID/stat), CPU cores that "
        "time over the counted seconds, delivered per server CPU s the messages delivered for each second of the server's CPU time (less sensitive to other work on the machine than messages per second), peak RSS its VmHWM at the end. Run-queue wait is the time the "
        "threads of the server (and of the driver) were ready to run but waited for a processor while counted "
        "(/proc/PID/task/*/schedstat): other work on the machine, and the process's own other threads, held the "
        "pinned cores that long. Load avg is "
        "the machine's 1-minute load at the end of the row.",
        "",
        "![latency over time](latency.png)",
        "",
    ]
    if verdicts:
        md += ["## Against the goal", "", *verdicts, ""]
    if failures:
        md += ["## Rows that did not run", "", *failures, ""]
    notes = os.path.join(o.out, "analysis.md")
    if os.path.exists(notes):
        with open(notes, encoding="utf-8") as f:
            md += [f.read().rstrip(), ""]
    with open(os.path.join(o.out, "results.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(md))

    plots = {"p50": [], "p99": [], "delivered": []}
    colors = {
        "corvanta": ["#08519c", "#3182bd", "#6baed6", "#9ecae1"],
        "yws": ["#a50f15", "#de2d26", "#fb6a4a", "#fc9272"],
    }
    points = {"corvanta": 7, "yws": 9}
    for i, w in enumerate(workloads):
        for p in peers:
            csv = os.path.join(o.work, f"{p}-{w}.csv")
            if not os.path.exists(csv) or os.path.getsize(csv) < 60:
                continue
            style = f"with linespoints pt {points[p]} ps 0.6 lc rgb '{colors[p][i % 4]}'"
            title = f"{NAMES[p]} {w.replace('x', ' x ')}"
            plots["p50"].append(f"'{csv}' every ::1 using 1:($4>0?$4:1/0) {style} title '{title}'")
            plots["p99"].append(f"'{csv}' every ::1 using 1:($5>0?$5:1/0) {style} title '{title}'")
            plots["delivered"].append(f"'{csv}' every ::1 using 1:($3>0?$3:1/0) {style} title '{title}'")
    if not plots["p99"]:
        return
    script = "\n".join(
        [
            "set terminal pngcairo size 1200,1200 font ',10'" if has_cairo() else "set terminal png size 1200,1200",
            f"set output '{os.path.join(o.out, 'latency.png')}'",
            "set datafile separator ','",
            "set multiplot layout 3,1",
            "set xlabel 'second of the run (counting starts at the dotted line)'",
            "set logscale y",
            "set grid",
            "set key outside right",
            f"set arrow from {o.warmup},graph 0 to {o.warmup},graph 1 nohead dt 3",
            "set title 'p50 send-to-receipt latency by second'",
            "set ylabel 'ms'",
            "plot " + ", ".join(plots["p50"]),
            "set title 'p99 send-to-receipt latency by second'",
            "plot " + ", ".join(plots["p99"]),
            "set title 'Delivered messages per second'",
            "set ylabel 'messages/s'",
            "plot " + ", ".join(plots["delivered"]),
            "unset multiplot",
        ]
    )
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def has_cairo():
    try:
        out = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True).stdout
        out += subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True).stderr
        return "pngcairo" in out
    except OSError:
        return False


if __name__ == "__main__":
    main()
