#!/usr/bin/env python3
"""The benchmark harness: runs rows of bench/scenarios.py, tarvex and the
row's baseline side by side in one run.

    bench/harness.py ROW [ROW...] [--rounds N] [--duration S] [--warmup S]
        [--tarvex PATH] [--against PATH] [--floor-dir DIR] [--syscalls]
    bench/harness.py --list

The load client (wrk, or this script's own clients and drivers) runs on CPUs
of its own, both sides on the same remaining CPUs (--client-cpus and
--server-cpus, taskset lists; by default the last third of the usable CPUs
for the client). Each round starts each side afresh, warms it, and runs the
row's load against it; the order of the sides turns round every round. The
summary gives each side's medians and the medians of the per-round ratios
tarvex / baseline: throughput per endpoint, p50 and p99 latency, the server's
CPU per request (its threads, its live children and those it reaped), its
peak resident memory (VmHWM) and that one second after the load (VmRSS), of
the server process alone and with its children, and the children it started
per second (its forks, counted by perf's sched_process_fork tracepoint;
without perf, its children's pids polled every 50 ms, which misses a child
that lives shorter than that).

--against PATH replaces every row's baseline (but the scale-out rows') by a
second tarvex build under the same configuration and load: two builds of the
server judged side by side. --syscalls counts the system calls per request of the server sides
(perf's raw_syscalls tracepoint; needs root or perf_event_paranoid <= -1).

The floor baseline is floor.c from --floor-dir (FLOOR_DIR; by default
../shared/floor from the project's top), and the raw one rawdrive.c from
there, both built with gcc into the run's temporary directory. Everything runs on loopback and ends by itself; the
harness stops only the processes it started, by pid. Needs python3, wrk,
nginx, taskset, gcc, rrdtool, htpasswd (auth rows), rrdcached (scale-out
rows) and perf (--syscalls).

The scale-out rows run four sides, not two: 1 and 3 tarvex instances behind
one nginx balancer, reading through one rrdcached or the files directly,
each part on CPUs of its own (the layout is printed first); the summary
gives the most instances against one and the daemon against the files.
"""

import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarios import BY_NAME, ROWS  # noqa: E402
from system import (  # noqa: E402
    fmt_cpus, load_average, perf_works, spawn, split_cpus, started_pids, stop, stop_all,
)
from sides import Data  # noqa: E402
from measure import Run, measure  # noqa: E402
from report import print_round, summary, summary_scale_out  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

# ---------------------------------------------------------------- rows


def run_soak(args):
    test = os.path.join(os.path.dirname(os.path.abspath(args.tarvex)), "tests", "e2e_fault_test")
    if not os.access(test, os.X_OK):
        sys.exit(f"harness: no {test} (build the tests first)")
    env = dict(os.environ, TARVEX_SOAK_REQUESTS=str(args.soak_requests), TARVEX_SOAK_CONNECTIONS="64",
               TARVEX_BINARY=os.path.abspath(args.tarvex), TARVEX_SOURCE_DIR=TOP)
    p = spawn([test, "--gtest_filter=SoakTest.*"], None, env=env)
    p.wait()
    started_pids.remove(p)
    print(f"  soak: {'passed' if p.returncode == 0 else 'FAILED'} ({args.soak_requests} requests)")
    return p.returncode == 0


def build_floor(args, work):
    """(floor, rawdrive): built from --floor-dir into the run's directory."""
    out = []
    for prog in ("floor", "rawdrive"):
        src = os.path.join(args.floor_dir, prog + ".c")
        if not os.path.isfile(src):
            sys.exit(f"harness: no {prog}.c in {args.floor_dir} (set --floor-dir or FLOOR_DIR)")
        out.append(os.path.join(work, prog))
        subprocess.run(["gcc", "-O2", "-pthread", "-o", out[-1], src], check=True)
    return out


def run_row(args, row, data, floor_bin):
    against = args.against if args.against and row.get("kind") != "scale-out" else row["baseline"]
    print(f"== {row['name']}: {row['load']}; against {against}")
    if row.get("kind") == "soak":
        return run_soak(args)
    run = Run(args, row, data, floor_bin)
    sides = run.sides()
    # Every endpoint's data exists before the first round.
    for side in sides:
        for ep, _ in side.streams:
            run.endpoints.target(ep)
    seconds = max(args.duration, row.get("min_duration", 0))
    print(f"  rounds {args.rounds} x {seconds}s (warm-up {row.get('warmup', args.warmup)}s); client on CPUs {fmt_cpus(run.client)}, "
          f"servers on {fmt_cpus(run.server)}; load average {load_average()}")
    if run.plan:
        print(f"  CPUs: client (wrk) {fmt_cpus(run.client)}, balancer (nginx) {fmt_cpus(run.plan['balancer'])}, "
              f"rrdcached {fmt_cpus(run.plan['daemon'])}, instances "
              + ", ".join(fmt_cpus(c) for c in run.plan["instances"]) + " (one instance: the first)")
    spinner = None
    if row.get("spinner"):
        bound = args.rounds * len(sides) * (args.duration + args.warmup + 8) + 30
        spinner = spawn([sys.executable, "-c", f"import time\nend = time.time() + {bound}\nwhile time.time() < end: pass"],
                        [run.server[0]])
        print(f"  a process spins on CPU {run.server[0]} (pid {spinner.pid})")
    results = {s.name: [] for s in sides}
    try:
        for r in range(1, args.rounds + 1):
            order = sides if r % 2 else sides[::-1]
            for side in order:
                res = measure(run, side, seconds)
                results[side.name].append(res)
                print_round(r, side.name, res)
            print(f"    load average {load_average()}", flush=True)
    finally:
        if spinner is not None:
            stop(spinner, signal.SIGKILL)
    if run.plan:
        summary_scale_out(run, sides, results)
    else:
        summary(row, sides, results)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("rows", nargs="*", help="rows of bench/scenarios.py (--list shows them)")
    ap.add_argument("--list", action="store_true", help="print the table of rows")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=int, default=5, help="seconds of load per side and round")
    ap.add_argument("--warmup", type=int, default=1, help="seconds of the same load before each measurement")
    ap.add_argument("--tarvex", default=os.path.join(TOP, "build", "tarvex"))
    ap.add_argument("--against", help="a second tarvex build: the baseline of every row")
    ap.add_argument("--floor-dir", default=os.environ.get("FLOOR_DIR", os.path.join(TOP, "..", "shared", "floor")))
    ap.add_argument("--floor-args", default="-c {cpus} -a follow",
                    help="the floor's options besides its port, loop count (one per server CPU) and command "
                         "line; {cpus} stands for the server CPUs (default: loops pinned, children following)")
    ap.add_argument("--client-cpus", default=os.environ.get("CLIENT_CPUS"))
    ap.add_argument("--server-cpus", default=os.environ.get("SERVER_CPUS"))
    ap.add_argument("--syscalls", action="store_true", help="count system calls per request (perf)")
    ap.add_argument("--soak-requests", type=int, default=1000000)
    args = ap.parse_args()
    if args.list or not args.rows:
        for row in ROWS:
            print(f"{row['name']:18} {row['load']}\n{'':18} against: {row['baseline']}\n{'':18} goal: {row['goal']}")
        return 0
    unknown = [r for r in args.rows if r not in BY_NAME]
    if unknown:
        sys.exit(f"harness: no row {', '.join(unknown)} (--list shows them)")
    for binary in filter(None, (args.tarvex, args.against)):
        if not os.access(binary, os.X_OK):
            sys.exit(f"harness: no server binary at {binary} (build it first)")
    args.tarvex = os.path.abspath(args.tarvex)
    if args.against:
        args.against = os.path.abspath(args.against)
    args.usable = sorted(os.sched_getaffinity(0))
    args.cpus = split_cpus(args.client_cpus, args.server_cpus, args.usable)
    os.sched_setaffinity(0, args.cpus[0])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    args.perf_ok = perf_works()
    if args.syscalls and not args.perf_ok:
        sys.exit("harness: perf cannot count tracepoints here (--syscalls needs root or perf_event_paranoid <= -1)")
    ok = True
    with tempfile.TemporaryDirectory(prefix="tarvex-harness.") as work:
        try:
            floor_bin = None
            if not args.against and any(BY_NAME[r].get("against") in ("floor", "raw") for r in args.rows):
                floor_bin = build_floor(args, work)
            print(f"tarvex: {args.tarvex}" + (f"; against: {args.against}" if args.against else ""))
            data = Data(work)  # made once, shared by the rows
            for name in args.rows:
                ok = run_row(args, BY_NAME[name], data, floor_bin) and ok
        finally:
            stop_all()
    print(f"load average at the end {load_average()}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
