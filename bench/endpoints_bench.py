#!/usr/bin/env python3
"""Round-trip driver for bench/endpoints_bench.sh: CONC processes, each with
its own `rrdtool -` child, write one command line, read the reply up to its
end line, and repeat for SECONDS; prints replies per second. This is what a
client of a raw remote-control pipe does, one command in flight per pipe.

  endpoints_bench.py CONC SECONDS FILE   FILE holds the command lines of one
                                         round (sent one by one, in order)
"""
import multiprocessing
import subprocess
import sys
import time


def worker(seconds, lines, out):
    p = subprocess.Popen(["rrdtool", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=1 << 16)

    def run(line):
        p.stdin.write(line)
        p.stdin.flush()
        while True:
            l = p.stdout.readline()
            if not l:
                sys.exit("rrdtool - ended")
            if l.startswith(b"OK "):
                return
            if l.startswith(b"ERROR: "):
                sys.exit("rrdtool: " + l.decode(errors="replace"))

    for line in lines:  # warm
        run(line)
    rounds = 0
    began = time.monotonic()
    while rounds == 0 or time.monotonic() - began < seconds:
        for line in lines:
            run(line)
        rounds += 1
    out.put((rounds, time.monotonic() - began))
    p.stdin.close()
    p.wait()


def main():
    conc, seconds, path = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    with open(path, "rb") as f:
        lines = [l if l.endswith(b"\n") else l + b"\n" for l in f if l.strip()]
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(seconds, lines, out)) for _ in range(conc)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
        if p.exitcode != 0:
            sys.exit(1)
    print("%.3f" % sum(r / t for r, t in results))


if __name__ == "__main__":
    main()
