"""One round of a row: the run that starts and stops each side, and the
measurement of one side under the row's load (throughput, latency, CPU time,
memory, children started)."""

import base64
import http.client
import multiprocessing
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time

from system import (
    ForkCounter, cpu_seconds, fmt_cpus, memory, own_cpu_seconds, spawn, split_cpus, started_pids,
)
from sides import Direct, Endpoints, Floor, Nginx, Raw, ScaleOut, Tarvex, plan_scale_out
from clients import (
    REQUEST, children_cpu, fresh_ping_ms, latency_stream, open_connections, paced_worker, parse_wrk,
    percentile, pipe_worker, read_one, spawn_worker, wrk_argv, wrk_threads,
)

# ---------------------------------------------------------------- a run


class Run:
    def __init__(self, args, row, data, floor_bin):
        self.args, self.row, self.work = args, row, data.work
        self.data = data
        self.endpoints = Endpoints(self.data, row.get("files", 1000))
        self.client, all_server = split_cpus(args.client_cpus, args.server_cpus, args.usable, row.get("client_cpus"))
        os.sched_setaffinity(0, self.client)
        n = row.get("server_cpus")
        self.server = all_server[:n] if n else all_server
        self.plan = plan_scale_out(row, self.server) if row.get("kind") == "scale-out" else None
        self.nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        self.floor_bin = floor_bin
        self._htpasswd = None
        self.perf_ok = args.perf_ok
        self.sizes = {}
        self.reference = None  # (side, answer) that every scale-out side's answer must equal

    def htpasswd(self):
        if self._htpasswd is None:
            self._htpasswd = f"{self.work}/htpasswd"
            subprocess.run(["htpasswd", "-b", "-c", "-B", "-C", "10", self._htpasswd, "bench", "bench password"],
                           check=True, stderr=subprocess.DEVNULL)
        return self._htpasswd

    def sides(self):
        row, args = self.row, self.args
        streams = row["streams"]
        if row.get("kind") == "scale-out":
            return [ScaleOut(f"{'daemon' if daemon else 'local'}-x{n}", n, daemon,
                             [[ep, conns * n] for ep, conns in streams])
                    for daemon in (True, False) for n in row["instances"]]
        tarvex = Tarvex("tarvex", args.tarvex, row.get("config", ""), streams)
        if args.against:
            return [tarvex, Tarvex("against", args.against, row.get("config", ""), streams)]
        kind = row["against"]
        if kind == "floor":
            return [tarvex, Floor("floor", self.floor_bin[0], self.floor_line(tarvex), args.floor_args, streams)]
        if kind == "nginx":
            return [tarvex, Nginx("nginx", streams)]
        if kind == "direct":
            return [tarvex, Direct("direct", streams)]
        if kind == "raw":
            return [tarvex, Raw("raw", self.floor_bin[1], self.floor_line(tarvex), row["raw_mode"], streams)]
        if kind == "tarvex":
            return [tarvex, Tarvex("baseline", args.tarvex, row.get("against_config", row.get("config", "")),
                                   row.get("against_streams", streams))]
        raise ValueError(kind)

    def floor_line(self, tarvex):
        """The command line tarvex runs for the row's export, from its log;
        the floor runs it as it is. Both answers' bodies must be alike."""
        endpoint = self.row["streams"][0][0]
        log = f"{self.work}/probe.log"
        tarvex.start(self, self.server, log)
        target = self.endpoints.target(endpoint)
        body = http_get(tarvex.port, target)
        tarvex.stop()
        with open(log) as f:
            m = re.search(r" rendering with args: \[(.*)\]$", f.read(), re.M)
        if not m:
            sys.exit("harness: no \"rendering with args\" in tarvex's log")
        path = f"{self.work}/xport.line"
        with open(path, "w") as f:
            f.write(m.group(1) + "\n")
        floor = Floor("floor", self.floor_bin[0], path, self.args.floor_args, [])
        floor.start(self, self.server)
        other = http_get(floor.port, target)
        floor.stop()
        if body != other:
            sys.exit(f"harness: the floor's body differs from tarvex's ({len(other)} against {len(body)} bytes)")
        print(f"  the floor runs: {m.group(1)[:120]}{'...' if len(m.group(1)) > 120 else ''}; "
              f"bodies byte-identical ({len(body)} bytes)")
        return path

    def header(self, endpoint):
        if endpoint == "login":
            self.htpasswd()
            return ["Authorization: Basic " + base64.b64encode(b"bench:bench password").decode()]
        return []

    def target(self, side, endpoint):
        if endpoint == "signed":
            return self.signed_target(side)
        return self.endpoints.target(endpoint)

    def signed_target(self, side):
        expiry = int(time.time()) + 86400
        config = f"{self.work}/{side.name}.toml"
        return subprocess.run([side.binary, "-config", config, "-sign-query", f"/api/v1/ping?x={expiry}"],
                              check=True, stdout=subprocess.PIPE).stdout.decode().strip()


def http_get(port, target, headers=()):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", target, headers=dict(h.split(": ", 1) for h in headers))
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 200:
        raise RuntimeError(f"{target[:80]} answered {r.status}: {body[:200]!r}")
    return body


# ---------------------------------------------------------------- measuring one side


def side_result(streams, **figures):
    """One side's round: its streams' figures and the side's own (CPU per
    request and of its own threads, CPUs busy, memory, children started,
    system calls, bytes per idle connection), None where not measured."""
    out = dict.fromkeys(("cpu_us", "own_us", "cores", "hwm", "hwm_tree", "rss", "rss_tree", "children_s",
                         "syscalls", "bytes_per_idle"))
    out.update(figures, streams=streams)
    return out


def memory_figures(pid, peak):
    """The memory figures of side_result: peak at the end of the load, RSS a
    second after it."""
    time.sleep(1.0)
    after = memory(pid)
    return dict(hwm=peak[0], hwm_tree=peak[2], rss=after[1], rss_tree=after[3])


def first_answers(run, side, urls):
    """Each stream's answer, fetched once before the load (it must be a
    200); its size printed the first time."""
    bodies = []
    for ep, _, target, headers in urls:
        bodies.append(http_get(side.port, target, headers))
        if (side.name, ep) not in run.sizes:
            run.sizes[(side.name, ep)] = len(bodies[-1])
            print(f"    {side.name}'s answer to {ep}: {len(bodies[-1]):,} bytes")
    return bodies


def wrk_streams(run, port, urls, seconds):
    """wrk on every stream at once for seconds, each on its share of the
    client CPUs: {"endpoint cN": parse_wrk's figures}."""
    per_stream_cpus = max(1, len(run.client) // max(1, len(urls)))
    procs = []
    for ep, conns, target, headers in urls:
        url = f"http://127.0.0.1:{port}{target}"
        procs.append(spawn(wrk_argv(url, conns, seconds, wrk_threads(conns, per_stream_cpus), headers),
                           run.client, stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
    streams = {}
    for (ep, conns, _, _), p in zip(urls, procs):
        out, _ = p.communicate()
        started_pids.remove(p)
        streams[f"{ep} c{conns}"] = parse_wrk(out.decode(errors="replace"))
    return streams


def warm(run, port, urls):
    warmup = run.row.get("warmup", run.args.warmup)
    if warmup > 0:
        wrk_streams(run, port, urls, warmup)


def measure_wrk(run, side, seconds):
    """One round of a wrk row on a server side: per stream and overall."""
    urls = [(ep, conns, run.target(side, ep), run.header(ep)) for ep, conns in side.streams]
    first_answers(run, side, urls)
    warm(run, side.port, urls)
    counter = ForkCounter(run, side.proc.pid)
    cpu0, own0 = cpu_seconds(side.proc.pid), own_cpu_seconds(side.proc.pid)
    t0 = time.monotonic()
    streams = wrk_streams(run, side.port, urls, seconds)
    elapsed = time.monotonic() - t0
    cpu1, own1 = cpu_seconds(side.proc.pid), own_cpu_seconds(side.proc.pid)
    started, syscalls = counter.finish()
    mem = memory_figures(side.proc.pid, memory(side.proc.pid))
    requests = max(1, sum(s["requests"] for s in streams.values()))
    # nginx's own process is its master, which serves nothing.
    own_us = None if isinstance(side, Nginx) else (own1 - own0) * 1e6 / requests
    return side_result(streams, cpu_us=(cpu1 - cpu0) * 1e6 / requests, own_us=own_us,
                       cores=(cpu1 - cpu0) / elapsed, children_s=started / elapsed,
                       syscalls=syscalls / requests if syscalls is not None else None, **mem)


def measure_scale_out(run, side, seconds):
    """One round of the scale-out row on one side: the exports through the
    balancer, and the CPUs that the instances, the daemon and the balancer
    kept busy. Every side's answer must be the first side's, byte for
    byte."""
    side.start(run)
    try:
        urls = [(ep, conns, run.endpoints.target(ep, ""), []) for ep, conns in side.streams]
        body = first_answers(run, side, urls)[0]
        run.reference = run.reference or (side.name, body)
        if body != run.reference[1]:
            raise RuntimeError(f"{side.name}'s answer differs from {run.reference[0]}'s "
                               f"({len(body)} against {len(run.reference[1])} bytes)")
        warm(run, side.port, urls)
        parts = side.parts()
        before = {k: sum(cpu_seconds(p) for p in pids) for k, pids in parts.items()}
        client0, t0 = children_cpu(), time.monotonic()
        streams = wrk_streams(run, side.port, urls, seconds)
        elapsed = time.monotonic() - t0
        busy = {k: (sum(cpu_seconds(p) for p in pids) - before[k]) / elapsed for k, pids in parts.items()}
        busy["client"] = (children_cpu() - client0) / elapsed  # wrk, reaped meanwhile
    finally:
        side.stop()
    rate = sum(s["rate"] for s in streams.values())
    return side_result(streams, cpu_us=busy["instances"] * 1e6 / rate, cores=busy["instances"],
                       daemon_cores=busy["daemon"] if side.daemon else None,
                       daemon_us=busy["daemon"] * 1e6 / rate if side.daemon else None,
                       balancer_cores=busy["balancer"], client_cores=busy["client"])


def measure_direct_streams(run, side, seconds):
    groups = []
    for ep, conns in side.streams:
        mode, what = run.endpoints.direct(ep)
        if mode is None:
            continue
        q = multiprocessing.Queue()
        if mode == "pipe":
            lines = [l.encode() if l.endswith("\n") else (l + "\n").encode() for l in what]
            target, args = pipe_worker, (seconds, lines, run.server)
        else:
            target, args = spawn_worker, (seconds, what, run.server)
        procs = [multiprocessing.Process(target=target, args=args + (q,)) for _ in range(conns)]
        groups.append((f"{ep} c{conns}", q, procs))
    for _, _, procs in groups:
        for p in procs:
            p.start()
    streams, cpu, ops_total, elapsed = {}, 0.0, 0, 0.0
    for name, q, procs in groups:
        results = [q.get() for _ in procs]
        for p in procs:
            p.join()
            if p.exitcode != 0:
                raise RuntimeError(f"a direct driver of {name} failed")
        ops = sum(r[0] for r in results)
        lat = [x for r in results for x in r[3]]
        streams[name] = {"requests": ops, "rate": sum(r[0] / r[1] for r in results),
                         "p50": percentile(lat, 0.5), "p99": percentile(lat, 0.99), "errors": ""}
        cpu += sum(r[2] for r in results)
        ops_total += ops
        elapsed = max([elapsed] + [r[1] for r in results])
    return side_result(streams, cpu_us=cpu * 1e6 / max(1, ops_total), cores=cpu / max(elapsed, 1e-9))


def measure_raw(run, side, seconds):
    (ep, conns), = side.streams
    warmup = run.row.get("warmup", run.args.warmup)
    p = spawn([side.binary, "-m", side.mode, "-n", str(conns), "-S", fmt_cpus(run.server), "-s", str(seconds),
               "-w", str(warmup), "-f", side.line_file], run.client, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.communicate()[0].decode(errors="replace")
    started_pids.remove(p)
    rate = re.search(r"([\d.]+) exports/s \((\d+) in", out)
    kids = re.search(r"CHILDREN exports (\d+) cpu_ms ([\d.]+)", out)
    if p.returncode != 0 or not rate:
        raise RuntimeError(f"rawdrive said: {out}")
    cpu_us = float(kids.group(2)) * 1e3 / max(1, int(kids.group(1))) if kids else None
    stream = {"requests": int(rate.group(2)), "rate": float(rate.group(1)), "p50": float("nan"),
              "p99": float("nan"), "errors": ""}
    return side_result({f"{ep} c{conns}": stream}, cpu_us=cpu_us)


def measure_paced(run, side, seconds):
    clients, interval = run.row["clients"], run.row["interval"]
    http_get(side.port, "/api/v1/ping")
    nproc = max(1, min(len(run.client), clients // 500 or 1))
    q = multiprocessing.Queue()
    counts = [clients // nproc + (1 if i < clients % nproc else 0) for i in range(nproc)]
    cpu0 = cpu_seconds(side.proc.pid)
    # The clients connect first (a few seconds for ten thousand), then send
    # for the measured seconds; the server's CPU covers both.
    procs = [multiprocessing.Process(target=paced_worker, args=(side.port, n, interval, seconds, q)) for n in counts]
    for p in procs:
        p.start()
    results = [q.get() for _ in procs]
    for p in procs:
        p.join()
    cpu1 = cpu_seconds(side.proc.pid)
    mem = memory_figures(side.proc.pid, memory(side.proc.pid))
    lat = [x for r in results for x in r[0]]
    late = sum(r[1] for r in results)
    errors = sum(r[2] for r in results)
    unanswered = sum(r[3] for r in results)
    err = []
    if errors:
        err.append(f"{errors} errors")
    if late:
        err.append(f"{late} sends due while still waiting")
    if unanswered:
        err.append(f"{unanswered} unanswered 2 s after the end")
    stream = latency_stream(lat, seconds, "; ".join(err))
    return side_result({f"ping paced x{clients}": stream}, cpu_us=(cpu1 - cpu0) * 1e6 / max(1, len(lat)),
                       cores=(cpu1 - cpu0) / seconds, **mem)


def measure_idle(run, side, seconds):
    clients = run.row["clients"]
    for _ in range(20):
        fresh_ping_ms(side.port)
    time.sleep(0.5)
    before = memory(side.proc.pid)[3]
    socks = open_connections(side.port, clients)
    for s in socks:
        s.sendall(REQUEST)
    for s in socks:
        read_one(s)
    time.sleep(1.0)
    after = memory(side.proc.pid)[3]
    lat = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        lat.append(fresh_ping_ms(side.port))
        time.sleep(0.01)
    # The idle connections are all still open and answer.
    for s in socks[::max(1, len(socks) // 100)]:
        s.sendall(REQUEST)
        read_one(s)
    for s in socks:
        s.close()
    per_conn = (after - before) * 1024 / clients
    return side_result({f"fresh ping beside {clients} idle": latency_stream(lat, seconds)}, rss_tree=after, bytes_per_idle=per_conn)


FORM_BODY = b"a&" * (2 * 1024 * 1024)  # 4 MiB, two million parameters


def measure_form(run, side, seconds):
    posters = dict(side.streams).get("form", 0)
    stop_at = time.monotonic() + seconds
    posts, pings = [], []
    request = (b"POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               b"Content-Length: %d\r\n\r\n" % len(FORM_BODY)) + FORM_BODY

    def poster():
        s = socket.create_connection(("127.0.0.1", side.port))
        while time.monotonic() < stop_at:
            t = time.monotonic()
            s.sendall(request)
            read_one(s)
            posts.append((time.monotonic() - t) * 1e3)
        s.close()

    cpu0 = cpu_seconds(side.proc.pid)
    threads = [threading.Thread(target=poster) for _ in range(posters)]
    for t in threads:
        t.start()
    p = socket.create_connection(("127.0.0.1", side.port))
    p.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while time.monotonic() < stop_at:
        t = time.monotonic()
        p.sendall(REQUEST)
        read_one(p)
        pings.append((time.monotonic() - t) * 1e3)
        time.sleep(0.005)
    for t in threads:
        t.join()
    p.close()
    cpu1 = cpu_seconds(side.proc.pid)
    mem = memory_figures(side.proc.pid, memory(side.proc.pid))
    streams = {}
    if posters:
        streams[f"form c{posters}"] = latency_stream(posts, seconds)
    streams["ping c1 beside"] = latency_stream(pings, seconds)
    return side_result(streams, cpu_us=(cpu1 - cpu0) * 1e6 / max(1, len(posts) + len(pings)),
                       cores=(cpu1 - cpu0) / seconds, **mem)


def measure(run, side, seconds):
    kind = run.row.get("kind", "wrk")
    if isinstance(side, Direct):
        return measure_direct_streams(run, side, seconds)
    if isinstance(side, Raw):
        return measure_raw(run, side, seconds)
    if isinstance(side, ScaleOut):
        return measure_scale_out(run, side, seconds)
    side.start(run, run.server)
    try:
        if kind == "paced":
            return measure_paced(run, side, seconds)
        if kind == "idle":
            return measure_idle(run, side, seconds)
        if kind == "form":
            return measure_form(run, side, seconds)
        return measure_wrk(run, side, seconds)
    finally:
        side.stop()


