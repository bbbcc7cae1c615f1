#!/usr/bin/env python3
"""The CPUs a benchmark gives its load client and its servers.

The client (wrk, or the Python driver of raw rrdtool pipes) gets CPUs of its
own; both servers compared get the same remaining CPUs, so that neither
competes with the client and each has the same room. CLIENT_CPUS and
SERVER_CPUS (taskset lists such as 10-14 or 0,2,4) override the split.
By default the client gets the last third of the CPUs this process may use
(at least one) and the servers the rest; with a single CPU both share it.
On 15 CPUs: client 10-14, servers 0-9; on 2: client 1, server 0.

  cpus.py            prints "CLIENT SERVER NCLIENT NSERVER" (taskset lists
                     and counts) for the shell benchmarks
"""
import os
import sys


def parse(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.update(range(int(lo), int(hi) + 1))
        else:
            cpus.add(int(part))
    if not cpus:
        sys.exit(f"cpus.py: no CPU in {text!r}")
    return sorted(cpus)


def fmt(cpus):
    """A taskset list, ranges joined: [0, 1, 2, 5] -> 0-2,5."""
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)


def split():
    """(client CPUs, server CPUs) as sorted lists."""
    usable = sorted(os.sched_getaffinity(0))
    client = os.environ.get("CLIENT_CPUS")
    server = os.environ.get("SERVER_CPUS")
    if client and server:
        return parse(client), parse(server)
    if len(usable) == 1:
        default_client, default_server = usable, usable
    else:
        n = max(1, len(usable) // 3)
        default_client, default_server = usable[-n:], usable[:-n]
    if client:
        c = parse(client)
        rest = [x for x in usable if x not in c]
        return c, rest or c
    if server:
        s = parse(server)
        rest = [x for x in usable if x not in s]
        return rest or s, s
    return default_client, default_server


def pin(cpus):
    """Pins the calling process (and what it starts later) to cpus."""
    os.sched_setaffinity(0, cpus)


if __name__ == "__main__":
    c, s = split()
    print(fmt(c), fmt(s), len(c), len(s))
