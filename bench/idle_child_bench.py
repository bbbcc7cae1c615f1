#!/usr/bin/env python3
"""Why an export on a child that sat idle longest is slower: raw `rrdtool -`
pipes, no server, each export the exchange the pool runs on a reused child
("pwd", then the xport). The caller runs on the client CPUs, the children on
the server CPUs (bench/cpus.py). Patterns, each round in a rotated order:

  one        one child, exports back to back (a fresh server at c1)
  one+gap    one child, the caller idle GAP ms before each export (the
             child's CPU then idles as long as in "eight"; the gap itself
             is not timed)
  eight      eight children taken in turn, oldest idle first (a pool of
             eight at c1)
  eight/cpu  eight children taken in turn, all pinned to one server CPU,
             which then never idles long

Per pattern: median time per export as the caller sees it, and from the
children's /proc/PID/schedstat their CPU time and run-queue wait per
export; the ratios to "one" are medians of per-round ratios. Run by hand:

    bench/idle_child_bench.py [--rounds 5] [--exports 1500] [--gap-ms 3]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpus  # noqa: E402

START = 1700000000
END = START + 7 * 24 * 3600


def make_rrds(work):
    lines = []
    for name in ("a", "b"):
        path = os.path.join(work, name + ".rrd")
        lines.append(f"create {path} --start {START} --step 300 DS:in:GAUGE:600:U:U DS:out:GAUGE:600:U:U "
                     "RRA:AVERAGE:0.5:1:2016")
        samples = [f"{START + 300 * i}:{(i * 7) % 100}:{(i * 13) % 250}" for i in range(1, 2017)]
        for k in range(0, len(samples), 200):
            lines.append(f"update {path} " + " ".join(samples[k:k + 200]))
    out = subprocess.run(["rrdtool", "-"], input="\n".join(lines) + "\n", capture_output=True, text=True).stdout
    if "ERROR" in out:
        sys.exit("idle_child_bench: " + out[out.index("ERROR"):].splitlines()[0])


class Child:
    def __init__(self, cpu_list):
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list, "rrdtool", "-"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.out = self.proc.stdout.fileno()
        self.inp = self.proc.stdin.fileno()

    def exchange(self, line):
        os.write(self.inp, line)
        buf = b""
        while True:
            chunk = os.read(self.out, 65536)
            if not chunk:
                sys.exit("idle_child_bench: rrdtool - ended")
            buf += chunk
            if buf.endswith(b"\n"):
                last = buf[buf.rfind(b"\n", 0, len(buf) - 1) + 1:]
                if last.startswith(b"OK "):
                    return
                if last.startswith(b"ERROR"):
                    sys.exit("idle_child_bench: " + last.decode(errors="replace"))

    def schedstat(self):
        with open(f"/proc/{self.proc.pid}/schedstat") as f:
            run_ns, wait_ns, _ = map(int, f.read().split())
        return run_ns, wait_ns


def measure(children, exports, xport, gap):
    for c in children:  # every child has answered both commands once
        c.exchange(b"pwd\n")
        c.exchange(xport)
    before = [c.schedstat() for c in children]
    times = []
    for i in range(exports):
        c = children[i % len(children)]
        if gap:
            time.sleep(gap)
        t0 = time.perf_counter()
        c.exchange(b"pwd\n")
        c.exchange(xport)
        times.append(time.perf_counter() - t0)
    after = [c.schedstat() for c in children]
    run_us = sum(a[0] - b[0] for a, b in zip(after, before)) / exports / 1e3
    wait_us = sum(a[1] - b[1] for a, b in zip(after, before)) / exports / 1e3
    return statistics.median(times) * 1e6, run_us, wait_us


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--exports", type=int, default=1500)
    ap.add_argument("--gap-ms", type=float, default=3.0)
    args = ap.parse_args()
    client_cpus, server_cpus = cpus.split()
    cpus.pin(client_cpus)
    with tempfile.TemporaryDirectory(prefix="tarvex-idle-child.") as work:
        make_rrds(work)
        xport = (f"xport --start={START} --end={END} --json -- DEF:a={work}/a.rrd:in:AVERAGE "
                 f"DEF:b={work}/b.rrd:out:AVERAGE XPORT:a:in XPORT:b:out\n").encode()
        server = cpus.fmt(server_cpus)
        one = [Child(server)]
        eight = [Child(server) for _ in range(8)]
        eight_one_cpu = [Child(str(server_cpus[0])) for _ in range(8)]
        patterns = {
            "one": (one, args.exports, 0),
            "one+gap": (one, args.exports // 3, args.gap_ms / 1000),
            "eight": (eight, args.exports, 0),
            "eight/cpu": (eight_one_cpu, args.exports, 0),
        }
        print(f"caller on CPUs {cpus.fmt(client_cpus)}, children on {server}; "
              f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)
        results = {name: [] for name in patterns}
        names = list(patterns)
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                results[name].append(measure(*patterns[name][:2], xport, patterns[name][2]))
            print(f"round {r + 1}/{args.rounds}: " +
                  "  ".join(f"{n} {results[n][-1][0]:.0f} us" for n in names), flush=True)
        for c in one + eight + eight_one_cpu:
            c.proc.stdin.close()
            c.proc.wait()
    print()
    for name in names:
        runs = results[name]
        ratio = statistics.median(a[0] / b[0] for a, b in zip(runs, results["one"]))
        print(f"{name:10} per export {statistics.median(x[0] for x in runs):6.1f} us (x{ratio:.2f} of one)   "
              f"child CPU {statistics.median(x[1] for x in runs):6.1f} us   "
              f"run-queue wait {statistics.median(x[2] for x in runs):6.1f} us")
    print(f"load average at the end {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
