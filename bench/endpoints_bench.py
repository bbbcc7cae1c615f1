#!/usr/bin/env python3
"""Drivers of the direct side of bench/endpoints_bench.sh. Each prints
"RATE CPU": operations per second, and the CPU time (user + system) of the
rrdtool processes per operation in microseconds.

  endpoints_bench.py pipe CONC SECONDS FILE
      CONC processes on the client CPUs, each with its own `rrdtool -` child
      on the server CPUs, write one command line, read the reply up to its
      end line, and repeat for SECONDS; one operation is one pass over FILE's
      command lines (sent one by one, in order). This is what a client of a
      raw remote-control pipe does, one command in flight per pipe.

  endpoints_bench.py spawn CONC SECONDS COMMAND...
      CONC processes on the server CPUs (they stand where the server starts
      its one-shot children) each start COMMAND (posix_spawnp, standard
      input the null device), read its standard output through a pipe to
      the end as the server does, wait for it and start it again for
      SECONDS; one operation is one run, which must exit 0 and write
      something.

  endpoints_bench.py shell CONC SECONDS RRDTOOL_COMMAND ARG...
      The same with the child the server starts: /bin/sh -c and the command
      string of RRDTOOL_COMMAND (for example "exec rrdtool") followed by
      each ARG shell-quoted, each after one space.

The CPU sets come from bench/cpus.py (CLIENT_CPUS, SERVER_CPUS).
"""
import multiprocessing
import os
import re
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpus  # noqa: E402


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def pipe_worker(seconds, lines, server_cpus, out):
    p = subprocess.Popen(["taskset", "-c", cpus.fmt(server_cpus), "rrdtool", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=1 << 16)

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

    for line in lines:  # warm: the child has started and read its files
        run(line)
    # The child's CPU time so far, read before the measured rounds.
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    warm_cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rounds = 0
    began = time.monotonic()
    while rounds == 0 or time.monotonic() - began < seconds:
        for line in lines:
            run(line)
        rounds += 1
    elapsed = time.monotonic() - began
    p.stdin.close()
    p.wait()
    out.put((rounds, elapsed, children_cpu() - warm_cpu))


def shell_quote(word):
    """The server's quoting of one word for the shell."""
    if word == "":
        return "''"
    if re.fullmatch(r"[A-Za-z0-9_@%+=:,./-]+", word, re.ASCII):
        return word
    return "'" + word.replace("'", "'\"'\"'") + "'"


def run_once(argv, null):
    """Starts argv, reads its standard output to the end, reaps it."""
    r, w = os.pipe()
    try:
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, w, 1),
                                            (os.POSIX_SPAWN_CLOSE, r), (os.POSIX_SPAWN_CLOSE, w)])
    finally:
        os.close(w)
    n = 0
    while True:
        b = os.read(r, 1 << 16)
        if not b:
            break
        n += len(b)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if status != 0 or n == 0:
        sys.exit(f"{argv[0]}: status {status}, {n} bytes of output")


def spawn_worker(seconds, argv, server_cpus, out):
    cpus.pin(server_cpus)
    null = os.open(os.devnull, os.O_RDONLY)
    run_once(argv, null)  # warm
    before = children_cpu()
    runs = 0
    began = time.monotonic()
    while runs == 0 or time.monotonic() - began < seconds:
        run_once(argv, null)
        runs += 1
    out.put((runs, time.monotonic() - began, children_cpu() - before))


def main():
    mode, conc, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    client_cpus, server_cpus = cpus.split()
    if mode == "pipe":
        cpus.pin(client_cpus)
        with open(sys.argv[4], "rb") as f:
            lines = [l if l.endswith(b"\n") else l + b"\n" for l in f if l.strip()]
        target, args = pipe_worker, (seconds, lines, server_cpus)
    elif mode == "spawn":
        target, args = spawn_worker, (seconds, sys.argv[4:], server_cpus)
    elif mode == "shell":
        command = " ".join([sys.argv[4]] + [shell_quote(a) for a in sys.argv[5:]])
        target, args = spawn_worker, (seconds, ["/bin/sh", "-c", command], server_cpus)
    else:
        sys.exit(__doc__)
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=target, args=args + (out,)) for _ in range(conc)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
        if p.exitcode != 0:
            sys.exit(1)
    ops = sum(r for r, _, _ in results)
    rate = sum(r / t for r, t, _ in results)
    cpu_us = sum(c for _, _, c in results) * 1e6 / max(ops, 1)
    print("%.3f %.1f" % (rate, cpu_us))


if __name__ == "__main__":
    main()
