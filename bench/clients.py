"""The load clients: wrk and its output, the direct drivers that feed
rrdtool children in lockstep, and the paced and idle connection clients,
each bounded in time."""

import heapq
import os
import random
import re
import resource
import selectors
import socket
import subprocess
import sys
import time

from system import TICK, fmt_cpus

# ---------------------------------------------------------------- wrk

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk_threads(conns, cpus):
    t = max(1, min(conns, cpus))
    while conns % t:
        t -= 1
    return t


def wrk_argv(url, conns, seconds, threads, headers=()):
    argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{seconds}s", "--timeout", "120s", "--latency"]
    for h in headers:
        argv += ["-H", h]
    return argv + [url]


def parse_wrk(text):
    """{"requests", "rate", "p50", "p99" (ms), "errors"}."""
    m = re.search(r"(\d+) requests in", text)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if not m or not rate:
        raise RuntimeError(f"wrk said: {text}")
    out = {"requests": int(m.group(1)), "rate": float(rate.group(1)), "errors": ""}
    for pct, key in (("50", "p50"), ("99", "p99")):
        lm = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        out[key] = float(lm.group(1)) * UNITS[lm.group(2)] if lm else float("nan")
    errors = re.findall(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", text)
    out["errors"] = "; ".join(errors)
    return out


# ---------------------------------------------------------------- direct drivers


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def pipe_worker(seconds, lines, server_cpus, out):
    """One `rrdtool -` child on the server CPUs, fed one command line at a
    time, each reply read to its end line; one operation is one pass over
    the lines."""
    p = subprocess.Popen(["taskset", "-c", fmt_cpus(server_cpus), "rrdtool", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=1 << 16)

    def run(line):
        p.stdin.write(line)
        p.stdin.flush()
        while True:
            got = p.stdout.readline()
            if not got:
                sys.exit("rrdtool - ended")
            if got.startswith(b"OK "):
                return
            if got.startswith(b"ERROR: "):
                sys.exit("rrdtool: " + got.decode(errors="replace"))

    for line in lines:  # warm: the child has started and read its files
        run(line)
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    warm_cpu = (int(fields[11]) + int(fields[12])) / TICK
    ops, latencies = 0, []
    began = time.monotonic()
    while ops == 0 or time.monotonic() - began < seconds:
        t = time.monotonic()
        for line in lines:
            run(line)
        latencies.append((time.monotonic() - t) * 1e3)
        ops += 1
    elapsed = time.monotonic() - began
    p.stdin.close()
    p.wait()
    out.put((ops, elapsed, children_cpu() - warm_cpu, latencies))


def run_once(argv, null):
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
    """Starts argv on the server CPUs (where the server would start it),
    reads its output to the end and reaps it, again and again."""
    os.sched_setaffinity(0, server_cpus)
    null = os.open(os.devnull, os.O_RDONLY)
    run_once(argv, null)
    before = children_cpu()
    ops, latencies = 0, []
    began = time.monotonic()
    while ops == 0 or time.monotonic() - began < seconds:
        t = time.monotonic()
        run_once(argv, null)
        latencies.append((time.monotonic() - t) * 1e3)
        ops += 1
    out.put((ops, time.monotonic() - began, children_cpu() - before, latencies))


def latency_stream(latencies, seconds, errors=""):
    """A stream's figures from its answers' latencies (ms) over seconds."""
    return {"requests": len(latencies), "rate": len(latencies) / seconds, "p50": percentile(latencies, 0.5),
            "p99": percentile(latencies, 0.99), "max": max(latencies, default=float("nan")), "errors": errors}


def percentile(xs, q):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))]


# ---------------------------------------------------------------- paced and idle clients


def read_responses(buf):
    """(complete responses in buf, rest)."""
    n = 0
    while True:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            return n, buf
        m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", buf[:end + 2])
        length = int(m.group(1)) if m else 0
        if len(buf) < end + 4 + length:
            return n, buf
        status = buf[9:12]
        if status != b"200":
            raise RuntimeError(f"answer {status!r}")
        buf = buf[end + 4 + length:]
        n += 1


REQUEST = b"GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def open_connections(port, count):
    socks = []
    for _ in range(count):
        for attempt in range(50):
            try:
                s = socket.create_connection(("127.0.0.1", port), 10)
                break
            except OSError:
                time.sleep(0.02 * (attempt + 1))
        else:
            raise RuntimeError("cannot connect")
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(s)
    return socks


def paced_worker(port, count, interval, seconds, out):
    """count connections, each sending a ping every interval seconds (first
    at a random moment of the first interval), for seconds; records each
    answer's latency (answers to the last sends are awaited two seconds
    more) and the sends that were due while the last answer was still
    awaited (late)."""
    socks = open_connections(port, count)
    sel = selectors.DefaultSelector()
    state = {}
    now = time.monotonic()
    heap = []
    for i, s in enumerate(socks):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
        state[i] = [s, None, b""]
        heapq.heappush(heap, (now + random.random() * interval, i))
    end = now + seconds
    drain_end = end + 2.0  # answers still awaited at the end get two seconds more
    latencies, late, errors = [], 0, 0
    while True:
        now = time.monotonic()
        if now >= drain_end or (now >= end and all(st[1] is None for st in state.values())):
            break
        while now < end and heap and heap[0][0] <= now:
            due, i = heapq.heappop(heap)
            st = state[i]
            if st[1] is None:
                st[0].send(REQUEST)
                st[1] = time.monotonic()
            else:
                late += 1
            heapq.heappush(heap, (due + interval, i))
        wake = min(heap[0][0], end) if now < end and heap else drain_end
        timeout = max(0.0, wake - time.monotonic())
        for key, _ in sel.select(timeout):
            st = state[key.data]
            try:
                chunk = st[0].recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                errors += 1
                sel.unregister(st[0])
                continue
            try:
                n, st[2] = read_responses(st[2] + chunk)
            except RuntimeError:
                errors += 1
                n, st[2] = 1, b""
            if n and st[1] is not None:
                latencies.append((time.monotonic() - st[1]) * 1e3)
                st[1] = None
    unanswered = sum(1 for st in state.values() if st[1] is not None)
    for s in socks:
        s.close()
    out.put((latencies, late, errors, unanswered))


def read_one(sock):
    """Reads one whole answer (status 200) from a blocking socket."""
    buf = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        n, buf = read_responses(buf + chunk)
        if n:
            return


def fresh_ping_ms(port):
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(REQUEST)
        read_one(s)
    return (time.perf_counter() - t) * 1e3


