#!/usr/bin/env python3
"""Memory per idle keep-alive connection, and the latency of a fresh ping
while those connections are open, tarvex against nginx answering the same
bytes.

Each round starts each server (the order alternating between rounds), opens
N connections on loopback, sends one ping on each and reads the answer,
then leaves them idle. It reports the growth of the server's resident memory
(VmRSS from /proc, summed over all its processes) divided by N, and the
latency of pings on fresh connections meanwhile; the summary is the median
of each server's figures and of the per-round ratios tarvex/nginx. This
client runs on CPUs of its own, both servers on the same remaining CPUs
(nginx with one worker per server CPU); see bench/cpus.py for CLIENT_CPUS
and SERVER_CPUS. Run by hand:

    bench/idle_bench.py [--connections 10000] [--rounds 3] [path/to/tarvex]
"""

import argparse
import os
import resource
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpus  # noqa: E402

REQUEST = b"GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

NGINX_CONF = """worker_processes {workers};
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
worker_rlimit_nofile {nofile};
events {{ worker_connections {nofile}; }}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server {{
    listen 127.0.0.1:{port};
    location = /api/v1/ping {{
      default_type "text/json; charset=utf8";
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "*";
      add_header Access-Control-Allow-Headers "*";
      add_header Access-Control-Allow-Credentials "true";
      return 200 '"pong"';
    }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"idle_bench: the server ended with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"idle_bench: nothing listens on port {port}")


def descendants(pid):
    """pid and all its descendants (nginx workers, rrdtool children)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def read_response(sock, deadline):
    """Reads one response with a Content-Length body; returns its bytes."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(data) >= head_end + 4 + length:
                return data
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response was complete")
        data += chunk


def fresh_ping_ms(port):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(REQUEST)
        answer = read_response(s, time.monotonic() + 10)
    elapsed = (time.perf_counter() - start) * 1000
    if b'"pong"' not in answer:
        raise RuntimeError(f"unexpected answer: {answer!r}")
    return elapsed


def open_idle(port, count, batch=500):
    """count connections, each having served one ping, left open."""
    socks = []
    sel = selectors.DefaultSelector()
    for first in range(0, count, batch):
        pending = {}
        for _ in range(min(batch, count - first)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            pending[s] = b""
            sel.register(s, selectors.EVENT_WRITE)
        sent = set()
        deadline = time.monotonic() + 60
        while pending:
            if time.monotonic() > deadline:
                sys.exit(f"idle_bench: {len(pending)} connections did not get their answer")
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                if s not in sent:
                    s.sendall(REQUEST)
                    sent.add(s)
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    sys.exit("idle_bench: the server closed an idle connection")
                pending[s] += chunk
                if b'"pong"' in pending[s]:
                    sel.unregister(s)
                    del pending[s]
                    socks.append(s)
    return socks


def measure(name, proc, port, connections, pings):
    wait_listening(port, proc)
    for _ in range(20):  # warm up: threads, caches, allocator arenas
        fresh_ping_ms(port)
    time.sleep(0.5)
    before = rss_kib(descendants(proc.pid))
    socks = open_idle(port, connections)
    time.sleep(1.0)
    after = rss_kib(descendants(proc.pid))
    latencies = sorted(fresh_ping_ms(port) for _ in range(pings))
    # The idle connections are all still open and usable.
    for s in socks[:: max(1, len(socks) // 100)]:
        s.setblocking(True)
        s.sendall(REQUEST)
        if b'"pong"' not in read_response(s, time.monotonic() + 10):
            sys.exit("idle_bench: an idle connection no longer answers")
    for s in socks:
        s.close()
    per_conn = (after - before) * 1024 / connections
    print(f"  {name:6} {connections} idle connections: VmRSS {before} KiB -> {after} KiB, "
          f"{per_conn:.0f} bytes per connection; fresh ping with them open: "
          f"median {statistics.median(latencies):.2f} ms, max {latencies[-1]:.2f} ms ({pings} pings)", flush=True)
    return per_conn, statistics.median(latencies), latencies[-1]


def run_tarvex(binary, work, connections, pings, server_cpus):
    port = free_port()
    config = os.path.join(work, "tarvex.toml")
    with open(config, "w") as f:
        f.write(f'listen_address = "127.0.0.1:{port}"\n')
    with open(os.path.join(work, "tarvex.log"), "w") as log:
        proc = subprocess.Popen(["taskset", "-c", cpus.fmt(server_cpus), binary, "-config", config],
                                stderr=log, stdout=subprocess.DEVNULL)
        try:
            return measure("tarvex", proc, port, connections, pings)
        finally:
            proc.kill()
            proc.wait()


def run_nginx(nginx, work, connections, pings, server_cpus, nofile):
    ndir = os.path.join(work, "nginx")
    shutil.rmtree(ndir, ignore_errors=True)
    os.mkdir(ndir)
    port = free_port()
    with open(os.path.join(ndir, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(dir=ndir, port=port, workers=len(server_cpus), nofile=nofile))
    proc = subprocess.Popen(["taskset", "-c", cpus.fmt(server_cpus), nginx, "-p", ndir, "-e",
                             os.path.join(ndir, "error.log"), "-c", os.path.join(ndir, "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        return measure("nginx", proc, port, connections, pings)
    finally:
        proc.terminate()
        proc.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("tarvex", nargs="?", default=os.path.join(here, "..", "build", "tarvex"))
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--pings", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-nginx", action="store_true")
    args = ap.parse_args()

    # Client and servers need a descriptor per connection, and some spare.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.connections + 1000
    if hard != resource.RLIM_INFINITY and hard < want:
        sys.exit(f"idle_bench: the open-files hard limit {hard} is below {want}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (want if soft < want else soft, hard))

    if not os.access(args.tarvex, os.X_OK):
        sys.exit(f"idle_bench: no server binary at {args.tarvex} (build it first)")
    nginx = None if args.no_nginx else shutil.which("nginx")
    client_cpus, server_cpus = cpus.split()
    cpus.pin(client_cpus)
    print(f"client on CPUs {cpus.fmt(client_cpus)}, servers on CPUs {cpus.fmt(server_cpus)}; "
          f"load average {load()}", flush=True)
    results = {"tarvex": [], "nginx": []}
    with tempfile.TemporaryDirectory(prefix="tarvex-idle-bench.") as work:
        for r in range(args.rounds):
            order = ["tarvex", "nginx"] if r % 2 == 0 else ["nginx", "tarvex"]
            for name in order:
                if name == "tarvex":
                    results[name].append(run_tarvex(args.tarvex, work, args.connections, args.pings, server_cpus))
                elif nginx is not None:
                    results[name].append(run_nginx(nginx, work, args.connections, args.pings, server_cpus, want))
    print()
    for name, runs in results.items():
        if runs:
            print(f"{name:6} median {statistics.median(x[0] for x in runs):6.0f} bytes per idle connection; "
                  f"fresh ping median {statistics.median(x[1] for x in runs):.2f} ms, "
                  f"worst max {max(x[2] for x in runs):.2f} ms")
    if results["nginx"]:
        ratios = [t[0] / n[0] for t, n in zip(results["tarvex"], results["nginx"]) if n[0] > 0]
        if ratios:
            print(f"ratio tarvex/nginx, bytes per idle connection: median {statistics.median(ratios):.2f} "
                  f"(rounds: {' '.join(f'{x:.2f}' for x in ratios)})")
    print(f"load average at the end {load()}")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


if __name__ == "__main__":
    main()
