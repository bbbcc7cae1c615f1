#!/usr/bin/env python3
"""Ping throughput, p99 latency and CPU time per request of several tarvex
builds (or one build under several environments) and nginx, all running at
once and measured in turns, so that each round sees every server under about
the same other work on the machine. ping_bench.sh compares one build with
nginx; this compares builds with each other through nginx: the summary gives
each server's medians and the medians of its per-round ratios to nginx.

wrk runs on CPUs of its own with keep-alive connections, every server on the
same remaining CPUs (see bench/cpus.py for CLIENT_CPUS and SERVER_CPUS),
nginx with one worker per server CPU; every server logs each request to a
file, emptied after each run. The order of the servers reverses each round.
Run by hand:

    bench/ping_variants.py [--rounds 6] [--duration 3s] [--connections 64]
        [--wrk-arg ARG ...] NAME=PATH[:VAR=VALUE,...] ...

for example `before=old-build/tarvex after=build/tarvex`; VAR=VALUE pairs
go into that server's environment. `--wrk-arg=-H --wrk-arg="Connection:
close"` makes every request a connection of its own.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpus  # noqa: E402
import idle_bench  # noqa: E402

UNITS = {"us": 1.0, "ms": 1000.0, "s": 1000000.0}


def cpu_seconds(root):
    """CPU seconds of a process and its live descendants (nginx's workers)."""
    tick = os.sysconf("SC_CLK_TCK")
    stats = {}
    for e in os.listdir("/proc"):
        if e.isdigit():
            try:
                f = open(f"/proc/{e}/stat").read().rsplit(")", 1)[1].split()
                stats[int(e)] = (int(f[1]), int(f[11]) + int(f[12]))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [root]
    while todo:
        p = todo.pop()
        total += stats.get(p, (0, 0))[1]
        todo += [c for c, (pp, _) in stats.items() if pp == p]
    return total / tick


def run_wrk(server, duration, args, client_cpus, threads, connections):
    name, port, proc, log = server
    before = cpu_seconds(proc.pid)
    out = subprocess.run(["taskset", "-c", cpus.fmt(client_cpus), "wrk", f"-t{threads}",
                          f"-c{connections}", f"-d{duration}", "--latency", *args,
                          f"http://127.0.0.1:{port}/api/v1/ping"],
                         capture_output=True, text=True, check=True).stdout
    after = cpu_seconds(proc.pid)
    open(log, "w").close()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    for e in re.findall(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", out):
        print(f"  {name}: {e}")
    return rps, float(m.group(1)) * UNITS[m.group(2)], (after - before) * 1e6 / max(requests, 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("variants", nargs="+", metavar="NAME=PATH[:VAR=VALUE,...]")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--duration", default="3s")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--wrk-arg", action="append", default=[])
    ap.add_argument("--nginx", default="nginx")
    args = ap.parse_args()
    for tool in ("wrk", args.nginx, "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"ping_variants: {tool} is not installed")
    client_cpus, server_cpus = cpus.split()
    threads = len(client_cpus)
    while args.connections % threads:
        threads -= 1  # wrk gives each thread connections/threads, dropping the rest
    work = tempfile.mkdtemp(prefix="tarvex-ping-variants.")
    servers = []
    try:
        for v in args.variants:
            name, _, rest = v.partition("=")
            binary, _, assignments = rest.partition(":")
            env = dict(os.environ)
            for kv in filter(None, assignments.split(",")):
                key, _, value = kv.partition("=")
                env[key] = value
            port = idle_bench.free_port()
            config = os.path.join(work, f"{name}.toml")
            with open(config, "w") as f:
                f.write(f'listen_address = "127.0.0.1:{port}"\n')
            log = os.path.join(work, f"{name}.log")
            proc = subprocess.Popen(["taskset", "-c", cpus.fmt(server_cpus), binary, "-config",
                                     config], stderr=open(log, "w"), env=env)
            servers.append((name, port, proc, log))
            idle_bench.wait_listening(port, proc)
        ndir = os.path.join(work, "nginx")
        os.makedirs(ndir)
        port = idle_bench.free_port()
        with open(os.path.join(ndir, "nginx.conf"), "w") as f:
            f.write(idle_bench.NGINX_CONF.format(workers=len(server_cpus), dir=ndir, port=port,
                                                 nofile=4096))
        proc = subprocess.Popen(["taskset", "-c", cpus.fmt(server_cpus), args.nginx, "-p", ndir,
                                 "-e", os.path.join(ndir, "error.log"), "-c",
                                 os.path.join(ndir, "nginx.conf")])
        servers.append(("nginx", port, proc, os.path.join(ndir, "access.log")))
        idle_bench.wait_listening(port, proc)
        print(f"wrk on CPUs {cpus.fmt(client_cpus)} ({threads} threads, {args.connections} "
              f"connections), servers on CPUs {cpus.fmt(server_cpus)}; load average "
              f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
        for s in servers:  # warm-up
            run_wrk(s, "1s", args.wrk_arg, client_cpus, threads, args.connections)
        results = {s[0]: [] for s in servers}
        for r in range(args.rounds):
            for s in servers if r % 2 == 0 else servers[::-1]:
                results[s[0]].append(run_wrk(s, args.duration, args.wrk_arg, client_cpus,
                                             threads, args.connections))
        nginx = results["nginx"]
        for name, runs in results.items():
            rps, p99, cpu = (statistics.median(x[i] for x in runs) for i in range(3))
            thr = statistics.median(x[0] / n[0] for x, n in zip(runs, nginx))
            tail = statistics.median(x[1] / n[1] for x, n in zip(runs, nginx))
            print(f"{name:10} median {rps:9.0f} req/s  p99 {p99:8.0f} us  {cpu:6.2f} CPU-us/req  "
                  f"throughput/nginx {thr:.3f}  p99/nginx {tail:.3f}")
        print(f"load average at the end {' '.join(open('/proc/loadavg').read().split()[:3])} "
              f"({os.cpu_count()} CPUs)")
    finally:
        for s in servers:
            s[2].terminate()
        for s in servers:
            s[2].wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
