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
import base64
import heapq
import http.client
import multiprocessing
import os
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenarios import BY_NAME, ROWS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
START = 1700000000
WEEK_END = START + 7 * 24 * 3600
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

# ---------------------------------------------------------------- CPUs


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = part.split("-", 1)
            cpus.update(range(int(lo), int(hi) + 1))
        elif part:
            cpus.add(int(part))
    if not cpus:
        sys.exit(f"harness: no CPU in {text!r}")
    return sorted(cpus)


def fmt_cpus(cpus):
    """A taskset list: [0, 1, 2, 5] -> 0-2,5."""
    out, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            out.append(str(start) if start == c else f"{start}-{c}")
            start = None
    return ",".join(out)


def split_cpus(client, server, usable, count=None):
    """(client CPUs, server CPUs) of the usable ones: by default the last
    count (or third, at least one) for the client, the rest for the
    servers."""
    if client:
        c = parse_cpus(client)
    elif len(usable) == 1:
        c = usable
    else:
        c = usable[-(count or max(1, len(usable) // 3)):]
    if server:
        s = parse_cpus(server)
    else:
        s = [x for x in usable if x not in c] or c
    return c, s


# ---------------------------------------------------------------- /proc


def proc_table():
    """pid -> (ppid, own CPU ticks, reaped children's CPU ticks)."""
    table = {}
    for e in os.listdir("/proc"):
        if e.isdigit():
            try:
                with open(f"/proc/{e}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                table[int(e)] = (int(fields[1]), int(fields[11]) + int(fields[12]),
                                 int(fields[13]) + int(fields[14]))
            except (OSError, IndexError, ValueError):
                pass
    return table


def descendants(root, table=None):
    table = table if table is not None else proc_table()
    kids = {}
    for pid, (ppid, _, _) in table.items():
        kids.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out, table


def cpu_seconds(root):
    """CPU seconds of a process, of the children it has reaped and of its
    live descendants (the server's rrdtool children, nginx's workers)."""
    pids, table = descendants(root)
    total = table.get(root, (0, 0, 0))[2]
    for p in pids:
        total += table.get(p, (0, 0, 0))[1]
    return total / TICK


def own_cpu_seconds(pid):
    """CPU seconds of a process's own threads, without its children."""
    return proc_table().get(pid, (0, 0, 0))[1] / TICK


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(root):
    """(own VmHWM, own VmRSS, tree VmHWM, tree VmRSS) in KiB."""
    pids, _ = descendants(root)
    return (status_kib(root, "VmHWM:"), status_kib(root, "VmRSS:"),
            sum(status_kib(p, "VmHWM:") for p in pids), sum(status_kib(p, "VmRSS:") for p in pids))


class ChildCounter(threading.Thread):
    """Counts the distinct children of a process seen while it runs, by
    polling /proc/PID/task/*/children."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.seen, self.stop = pid, set(), threading.Event()
        self.initial = self.poll()

    def poll(self):
        kids = set()
        try:
            for tid in os.listdir(f"/proc/{self.pid}/task"):
                try:
                    with open(f"/proc/{self.pid}/task/{tid}/children") as f:
                        kids.update(int(x) for x in f.read().split())
                except OSError:
                    pass
        except OSError:
            pass
        return kids

    def run(self):
        while not self.stop.wait(0.05):
            self.seen |= self.poll()

    def started(self):
        self.stop.set()
        self.join()
        self.seen |= self.poll()
        return len(self.seen - self.initial)


class ForkCounter:
    """Children started by a server while it is measured: the forks of its
    own threads counted by perf (the sched_process_fork tracepoint, not
    inherited by its children; thread starts count too, which a warmed
    server seldom makes), and with --syscalls their system calls; where perf cannot count, the children seen by polling."""

    def __init__(self, run, pid):
        self.out = f"{run.work}/perf.txt"
        events = "sched:sched_process_fork" + (",raw_syscalls:sys_enter" if run.args.syscalls else "")
        self.perf, self.poller = None, None
        if run.perf_ok:
            self.perf = spawn(["perf", "stat", "-x,", "--no-inherit", "-e", events, "-p", str(pid),
                               "-o", self.out], run.client,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)  # attached to every thread
        else:
            self.poller = ChildCounter(pid)
            self.poller.start()

    def finish(self):
        """(children started, system calls or None)."""
        if self.poller is not None:
            return self.poller.started(), None
        stop(self.perf, signal.SIGINT)
        counts = {}
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0][:1].isdigit():
                    counts[fields[2]] = float(fields[0])
        return counts.get("sched:sched_process_fork", 0), counts.get("raw_syscalls:sys_enter")


def perf_works():
    """Whether perf can count the fork tracepoint of a process here."""
    if shutil.which("perf") is None:
        return False
    p = subprocess.run(["perf", "stat", "-x,", "-e", "sched:sched_process_fork", "--", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return p.returncode == 0 and b"sched_process_fork" in p.stderr


# ---------------------------------------------------------------- processes

started_pids = []


def spawn(argv, cpus=None, **kw):
    if cpus is not None:
        argv = ["taskset", "-c", fmt_cpus(cpus)] + list(argv)
    p = subprocess.Popen(argv, **kw)
    started_pids.append(p)
    return p


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if p in started_pids:
        started_pids.remove(p)


def stop_all():
    for p in list(started_pids):
        stop(p)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the server ended with status {proc.returncode} before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------- data


class Data:
    """The rrd files of a run, made on first use through `rrdtool -`."""

    def __init__(self, work):
        self.work = work
        self.made = set()

    def feed(self, lines):
        p = subprocess.run(["rrdtool", "-"], input="".join(lines).encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, check=False)
        bad = [l for l in p.stdout.decode(errors="replace").splitlines() if l.startswith("ERROR")]
        if p.returncode != 0 or bad:
            sys.exit(f"harness: making the data set failed: {bad[:1]}")

    def week(self):
        """a.rrd and b.rrd: two data sources, a week of 5-minute rows."""
        if "week" not in self.made:
            layout = f"--start {START} --step 300 DS:in:GAUGE:600:U:U DS:out:GAUGE:600:U:U"
            lines = []
            for name in ("a", "b"):
                path = f"{self.work}/{name}.rrd"
                lines.append(f"create {path} {layout} RRA:AVERAGE:0.5:1:2016\n")
                values = [f"{START + 300 * i}:{(i * 7) % 100}:{(i * 13) % 250}" for i in range(1, 2017)]
                for k in range(0, len(values), 200):
                    lines.append(f"update {path} {' '.join(values[k:k + 200])}\n")
            self.feed(lines)
            self.made.add("week")

    def listing(self, files):
        """files small rrd files and the list of their paths."""
        self.week()
        listed = f"{self.work}/list{files}.txt"
        if files not in self.made:
            d = f"{self.work}/m{files}"
            os.makedirs(d, exist_ok=True)
            layout = f"--start {START} --step 300 DS:in:GAUGE:600:U:U DS:out:GAUGE:600:U:U RRA:AVERAGE:0.5:1:12"
            paths = [f"{d}/{n:06d}.rrd" for n in range(files)]
            for k in range(0, files, 10000):
                self.feed(f"create {p} {layout}\n" for p in paths[k:k + 10000])
            with open(listed, "w") as f:
                f.write("".join(p + "\n" for p in paths))
            self.made.add(files)
        return listed

    def big(self):
        """big.rrd: ten data sources, 200,000 one-minute rows."""
        path = f"{self.work}/big.rrd"
        if "big" not in self.made:
            ds = " ".join(f"DS:d{i}:GAUGE:120:U:U" for i in range(10))
            lines = [f"create {path} --start {START} --step 60 {ds} RRA:AVERAGE:0.5:1:200000\n"]
            row = 0
            while row < 200000:
                values = []
                for i in range(row + 1, min(row + 500, 200000) + 1):
                    values.append(f"{START + 60 * i}:" + ":".join(str((i * (k + 3)) % 997) for k in range(10)))
                lines.append(f"update {path} {' '.join(values)}\n")
                row += 500
            self.feed(lines)
            self.made.add("big")
        return path


def enc(text):
    return urllib.parse.quote(text, safe="")


class Endpoints:
    """Each endpoint's request target over HTTP and its work done directly."""

    def __init__(self, data, files):
        self.data, self.files = data, files

    def target(self, name, where=None):
        """where: the directory of the week's files in the request (by
        default the run's; "" for names relative to the reader's)."""
        if name in ("xport", "xport-hour"):
            self.data.week()
            start = WEEK_END - 3600 if name == "xport-hour" else START
            return f"/api/v1/xport?start={start}&end={WEEK_END}&xport={enc(self.xport_elements(where))}"
        if name == "graph":
            self.data.week()
            return f"/api/v1/graph?start={START}&end={WEEK_END}&graph={enc(self.graph_elements())}"
        if name == "list":
            self.data.listing(self.files)
            return "/api/v1/list_metrics"
        if name in ("big", "bigxml"):
            self.data.big()
            return (f"/api/v1/xport?start={START}&end={START + 60 * 200000}&step=60&maxrows=200000"
                    f"{'&format=xml' if name == 'bigxml' else ''}&xport={enc(self.big_elements())}")
        if name in ("ping", "login", "signed", "form"):
            return "/api/v1/ping"
        raise KeyError(name)

    def xport_elements(self, where=None):
        w = self.data.work if where is None else where
        w = w + "/" if w else ""
        return f"DEF:a={w}a.rrd:in:AVERAGE DEF:b={w}b.rrd:out:AVERAGE XPORT:a:in XPORT:b:out"

    def graph_elements(self):
        w = self.data.work
        return f"DEF:a={w}/a.rrd:in:AVERAGE DEF:b={w}/b.rrd:out:AVERAGE LINE1:a#ff0000:in LINE1:b#0000ff:out"

    def big_elements(self):
        p = self.data.big()
        return " ".join(f"DEF:v{i}={p}:d{i}:AVERAGE XPORT:v{i}:d{i}" for i in range(10))

    def direct(self, name):
        """("pipe", command lines of one operation) or ("spawn", argv)."""
        if name == "xport":
            return "pipe", [f"xport --start={START} --end={WEEK_END} --json -- {self.xport_elements()}\n"]
        if name in ("big", "bigxml"):
            return "pipe", [f"xport --start={START} --end={START + 60 * 200000} --step=60 --maxrows=200000 "
                            f"{'' if name == 'bigxml' else '--json '}-- {self.big_elements()}\n"]
        if name == "list":
            with open(self.data.listing(self.files)) as f:
                return "pipe", [f"info {p}" for p in f]
        if name == "graph":
            return "spawn", ["rrdtool", "graph", "-", f"--start={START}", f"--end={WEEK_END}",
                             "--imgformat=SVG", "--"] + self.graph_elements().split()
        return None, None


# ---------------------------------------------------------------- sides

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
  client_max_body_size 0;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
{server}}}
"""

# nginx answering pings with tarvex's bytes.
PING_SERVER = """  server {{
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
"""

# nginx as the load balancer in front of tarvex instances: each request to
# the instance with the fewest in flight, over kept-alive connections.
BALANCER_SERVER = """  upstream tarvex {{
    least_conn;
{servers}    keepalive {keepalive};
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://tarvex;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
"""


def start_nginx(run, cpus, name, server, **fields):
    """(process, port): nginx on cpus, one worker a CPU, serving the server
    block server (formatted with its port and fields) from run/name."""
    port = free_port()
    d = f"{run.work}/{name}"
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    with open(f"{d}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(dir=d, workers=len(cpus), nofile=run.nofile,
                                  server=server.format(port=port, **fields)))
    proc = spawn(["nginx", "-p", d, "-e", f"{d}/error.log", "-c", f"{d}/nginx.conf"], cpus,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port


class Server:
    """A side that is an HTTP server: started afresh for each round."""

    def __init__(self, name, streams):
        self.name, self.streams = name, streams
        self.proc, self.port = None, None

    def start(self, run, cpus):
        raise NotImplementedError

    def stop(self):
        if self.proc is not None:
            stop(self.proc)
            self.proc = None


class Tarvex(Server):
    def __init__(self, name, binary, config, streams):
        super().__init__(name, streams)
        self.binary, self.config = binary, config

    def write_config(self, run, port):
        path = f"{run.work}/{self.name}.toml"
        text = f'listen_address = "127.0.0.1:{port}"\n'
        if run.row.get("files"):
            text += f'list_rrds_command = "exec cat {run.data.listing(run.row["files"])}"\n'
        text += self.config.format(htpasswd=run.htpasswd())
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, run, cpus, log=None, cwd=None):
        self.port = free_port()
        config = self.write_config(run, self.port)
        log = log or f"{run.work}/{self.name}.log"
        with open(log, "w") as out:
            self.proc = spawn([self.binary, "-config", config], cpus, stdout=subprocess.DEVNULL, stderr=out, cwd=cwd)
        wait_port(self.port, self.proc)


class Floor(Server):
    def __init__(self, name, binary, line_file, extra, streams):
        super().__init__(name, streams)
        self.binary, self.line_file, self.extra = binary, line_file, extra

    def start(self, run, cpus):
        self.port = free_port()
        argv = [self.binary, "-p", str(self.port), "-l", str(len(cpus)),
                *self.extra.replace("{cpus}", fmt_cpus(cpus)).split(), "-f", self.line_file]
        with open(f"{run.work}/floor.log", "w") as out:
            self.proc = spawn(argv, cpus, stdout=subprocess.DEVNULL, stderr=out)
        wait_port(self.port, self.proc)


class Nginx(Server):
    def start(self, run, cpus):
        self.proc, self.port = start_nginx(run, cpus, "nginx", PING_SERVER)


class Direct:
    """The baseline without HTTP: the same rrdtool work driven directly."""

    def __init__(self, name, streams):
        self.name, self.streams = name, streams


class Raw:
    """rawdrive.c's drivers in lockstep on `rrdtool -` children, running
    the command line tarvex runs: each its own child with "pwd" first
    (ownpwd), or all sharing the pool's rotation of idle children (fifo)."""

    def __init__(self, name, binary, line_file, mode, streams):
        self.name, self.binary, self.line_file, self.mode, self.streams = name, binary, line_file, mode, streams


# ---------------------------------------------------------------- scale-out


def plan_scale_out(row, server):
    """The scale-out row's CPUs out of the server set: the balancer on its
    last CPUs, the daemon on the ones before, and each instance on a group
    of its own from the first."""
    most, per = max(row["instances"]), row["instance_cpus"]
    daemon, balancer = row["daemon_cpus"], row["balancer_cpus"]
    need = most * per + daemon + balancer
    if len(server) < need:
        sys.exit(f"harness: {row['name']} needs {need} server CPUs ({most} instances x {per}, the daemon "
                 f"{daemon}, the balancer {balancer}); it has {fmt_cpus(server)}")
    return dict(instances=[server[i * per:(i + 1) * per] for i in range(most)],
                daemon=server[-balancer - daemon:-balancer], balancer=server[-balancer:])


def files_dir(run):
    """The daemon's base directory, holding a copy of the week's files: the
    files every scale-out side reads, through the daemon or directly."""
    base = f"{run.work}/db"
    if not os.path.isdir(base):
        run.data.week()
        os.makedirs(base)
        for name in ("a.rrd", "b.rrd"):
            shutil.copy(f"{run.work}/{name}", base)
    return base


class Rrdcached:
    """rrdcached as docs/scale-out.md starts it: nothing outside its base
    directory, a socket for writers, and read-only sockets (unix and TCP)
    for the instances."""

    def __init__(self):
        self.proc = None

    def start(self, run, cpus):
        """The TCP address the instances read through."""
        d = f"{run.work}/rrdcached"
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(f"{d}/journal")
        port = free_port()
        argv = ["rrdcached", "-g", "-p", f"{d}/pid", "-b", files_dir(run), "-B", "-j", f"{d}/journal", "-F",
                "-w", "1800", "-z", "900", "-l", f"unix:{d}/write.sock", "-P", "FETCH,FLUSH,FLUSHALL,INFO,LIST",
                "-l", f"unix:{d}/read.sock", "-l", f"127.0.0.1:{port}"]
        with open(f"{d}/log", "w") as out:
            self.proc = spawn(argv, cpus, stdout=out, stderr=subprocess.STDOUT)
        wait_port(port, self.proc)
        return f"127.0.0.1:{port}"

    def stop(self):
        if self.proc is not None:
            stop(self.proc)
            self.proc = None


class ScaleOut:
    """A side of the scale-out row: count tarvex instances, each on CPUs of
    its own, behind one nginx balancer; through the daemon, each works in
    an empty directory of its own and its rrdtool children read through
    one rrdcached over TCP; locally, each works in the files' directory
    and its children read the files themselves."""

    def __init__(self, name, count, daemon, streams):
        self.name, self.count, self.daemon, self.streams = name, count, daemon, streams
        self.instances, self.rrdcached, self.balancer, self.port = [], None, None, None

    def start(self, run):
        config = run.row.get("config", "")
        if self.daemon:
            self.rrdcached = Rrdcached()
            address = self.rrdcached.start(run, run.plan["daemon"])
            config += f'rrdtool_command = "exec env RRDCACHED_ADDRESS={address} rrdtool"\n'
        for i in range(self.count):
            instance = Tarvex(f"{self.name}-{i}", run.args.tarvex, config, [])
            cwd = files_dir(run)
            if self.daemon:
                cwd = f"{run.work}/{instance.name}"
                shutil.rmtree(cwd, ignore_errors=True)
                os.makedirs(cwd)
            instance.start(run, run.plan["instances"][i], cwd=cwd)
            self.instances.append(instance)
        servers = "".join(f"    server 127.0.0.1:{t.port};\n" for t in self.instances)
        conns = sum(c for _, c in self.streams)
        self.balancer, self.port = start_nginx(run, run.plan["balancer"], "balancer", BALANCER_SERVER,
                                               servers=servers, keepalive=conns)

    def parts(self):
        """Process trees by part: the instances, the daemon, the balancer."""
        return {"instances": [t.proc.pid for t in self.instances],
                "daemon": [self.rrdcached.proc.pid] if self.rrdcached else [], "balancer": [self.balancer.pid]}

    def stop(self):
        if self.balancer is not None:
            stop(self.balancer)
            self.balancer = None
        for t in self.instances:
            t.stop()
        self.instances = []
        if self.rrdcached is not None:
            self.rrdcached.stop()
            self.rrdcached = None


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


# ---------------------------------------------------------------- reporting


def med(xs):
    xs = [x for x in xs if x is not None and x == x]
    return statistics.median(xs) if xs else None


def fmt_ratio(xs):
    xs = [x for x in xs if x is not None and x == x]
    if not xs:
        return "-"
    m = statistics.median(xs)
    return f"{m:.3f}" if len(xs) == 1 else f"{m:.3f} ({min(xs):.2f}-{max(xs):.2f})"


def ms(x):
    return "-" if x is None or x != x else f"{x:.2f}"


def rate_text(rate):
    return f"{rate:,.3f}" if rate < 10 else f"{rate:,.1f}"


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


def print_round(r, name, res):
    for sname, s in res["streams"].items():
        extra = f" max {s['max']:.2f} ms" if "max" in s else ""
        err = f"  [{s['errors']}]" if s["errors"] else ""
        print(f"    round {r} {name:8} {sname:24} {rate_text(s['rate']):>10}/s  p50 {ms(s['p50']):>8} ms  "
              f"p99 {ms(s['p99']):>8} ms{extra}{err}")
    bits = []
    if res["cpu_us"] is not None:
        bits.append(f"CPU/request {res['cpu_us']:.1f} us")
    if res.get("own_us") is not None:
        bits.append(f"the server's own {res['own_us']:.1f} us")
    if res.get("cores") is not None:
        bits.append(f"CPUs busy {res['cores']:.2f}")
    if res.get("daemon_cores") is not None:
        bits.append(f"the daemon's CPUs busy {res['daemon_cores']:.2f} ({res['daemon_us']:.1f} us/request)")
    if res.get("balancer_cores") is not None:
        bits.append(f"the balancer's CPUs busy {res['balancer_cores']:.2f}, the client's {res['client_cores']:.2f}")
    if res.get("hwm") is not None:
        bits.append(f"peak RSS {mib(res['hwm'])} MiB ({mib(res['hwm_tree'])} with children), "
                    f"after {mib(res['rss'])} MiB ({mib(res['rss_tree'])})")
    if res.get("children_s") is not None:
        bits.append(f"children started {res['children_s']:.1f}/s")
    if res.get("syscalls") is not None:
        bits.append(f"system calls/request {res['syscalls']:.2f}")
    if res.get("bytes_per_idle") is not None:
        bits.append(f"{res['bytes_per_idle']:.0f} bytes per idle connection")
    if bits:
        print(f"    round {r} {name:8} " + "; ".join(bits))


def summary(row, sides, results):
    base, ours = sides[1].name, sides[0].name
    print(f"  summary of {len(results[ours])} rounds (medians; ratios {ours}/{base}, medians of per-round "
          f"ratios with their range):")
    for sname in results[ours][0]["streams"]:
        def vals(side, key, name=sname):
            return [r["streams"][name][key] if name in r["streams"] else None for r in results[side]]
        # The baseline's stream of the same name, or of the same place in
        # its own list (its streams may differ, as for the auth rows).
        base_names = list(results[base][0]["streams"])
        idx = list(results[ours][0]["streams"]).index(sname)
        ours_names = list(results[ours][0]["streams"])
        bname = sname if sname in base_names else (
            base_names[idx] if len(base_names) == len(ours_names) else None)
        line = f"    {sname:24}"
        for side, name in ((ours, sname), (base, bname)):
            if name is None:
                line += f"  {side}: -"
                continue
            rate, p50, p99 = (med(vals(side, k, name)) for k in ("rate", "p50", "p99"))
            line += f"  {side}: {rate_text(rate)}/s p50 {ms(p50)} p99 {ms(p99)} ms"
        if bname is not None:
            def ratio(key):
                return [a["streams"][sname][key] / b["streams"][bname][key]
                        for a, b in zip(results[ours], results[base])
                        if bname in b["streams"] and b["streams"][bname][key]]
            print(line)
            print(f"    {'':24}  throughput {fmt_ratio(ratio('rate'))}, p50 {fmt_ratio(ratio('p50'))}, "
                  f"p99 {fmt_ratio(ratio('p99'))}" + (f" (against {bname})" if bname != sname else ""))
        else:
            print(line)
    for side in (ours, base):
        rs = results[side]
        bits = []
        cpu = med([r["cpu_us"] for r in rs])
        if cpu is not None:
            bits.append(f"CPU/request {cpu:.1f} us")
        own = med([r.get("own_us") for r in rs])
        if own is not None:
            bits.append(f"the server's own {own:.1f} us")
        cores = med([r.get("cores") for r in rs])
        if cores is not None:
            bits.append(f"CPUs busy {cores:.2f}")
        if rs[0].get("hwm") is not None:
            bits.append(f"peak RSS {mib(med([r['hwm'] for r in rs]))} MiB ({mib(med([r['hwm_tree'] for r in rs]))} "
                        f"with children), after {mib(med([r['rss'] for r in rs]))} MiB "
                        f"({mib(med([r['rss_tree'] for r in rs]))})")
        if rs[0].get("children_s") is not None:
            bits.append(f"children started {med([r['children_s'] for r in rs]):.1f}/s")
        if rs[0].get("syscalls") is not None:
            bits.append(f"system calls/request {med([r['syscalls'] for r in rs]):.2f}")
        if rs[0].get("bytes_per_idle") is not None:
            bits.append(f"{med([r['bytes_per_idle'] for r in rs]):.0f} bytes per idle connection")
        if bits:
            print(f"    {side}: " + "; ".join(bits))
    # Per request, the sides compare only over the same endpoints.
    same = len(results[ours][0]["streams"]) == len(results[base][0]["streams"])
    cpu_ratio = [a["cpu_us"] / b["cpu_us"] for a, b in zip(results[ours], results[base])
                 if same and a["cpu_us"] and b["cpu_us"]]
    if cpu_ratio:
        print(f"    CPU per request {ours}/{base}: {fmt_ratio(cpu_ratio)}")
    own_ratio = [a["own_us"] / b["own_us"] for a, b in zip(results[ours], results[base])
                 if a.get("own_us") and b.get("own_us")]
    if own_ratio:
        print(f"    the server's own CPU per request {ours}/{base}: {fmt_ratio(own_ratio)}")
    idle_ratio = [a["bytes_per_idle"] / b["bytes_per_idle"] for a, b in zip(results[ours], results[base])
                  if a.get("bytes_per_idle") and b.get("bytes_per_idle")]
    if idle_ratio:
        print(f"    bytes per idle connection {ours}/{base}: {fmt_ratio(idle_ratio)}")
    mark = " (against the row's own baseline)" if sides[1].name == "against" else ""
    print(f"  goal{mark}: {row['goal']}")


def summary_scale_out(run, sides, results):
    """Each side's medians, then the medians of per-round ratios: the most
    instances against one, and through the daemon against local files."""
    row, plan = run.row, run.plan
    print(f"  summary of {len(results[sides[0].name])} rounds (medians; ratios are medians of per-round "
          f"ratios with their range):")
    for side in sides:
        rs = results[side.name]
        (stream,) = rs[0]["streams"]
        rate, p50, p99 = (med([r["streams"][stream][k] for r in rs]) for k in ("rate", "p50", "p99"))
        line = (f"    {side.name:10} {stream:10} {rate_text(rate):>10}/s  p50 {ms(p50)} p99 {ms(p99)} ms; "
                f"instances' CPUs busy {med([r['cores'] for r in rs]):.2f} ({med([r['cpu_us'] for r in rs]):.1f} "
                f"us/request)")
        if side.daemon:
            line += (f"; the daemon's {med([r['daemon_cores'] for r in rs]):.2f} of {len(plan['daemon'])}"
                     f" ({med([r['daemon_us'] for r in rs]):.1f} us/request)")
        print(line + f"; the balancer's {med([r['balancer_cores'] for r in rs]):.2f} of {len(plan['balancer'])}, "
              f"the client's {med([r['client_cores'] for r in rs]):.2f} of {len(run.client)}")
    by = {(s.daemon, s.count): s.name for s in sides}

    def ratios(a, b, key):
        (stream_a,), (stream_b,) = results[a][0]["streams"], results[b][0]["streams"]
        return fmt_ratio([x["streams"][stream_a][key] / y["streams"][stream_b][key]
                          for x, y in zip(results[a], results[b]) if y["streams"][stream_b][key]])

    one, most = min(row["instances"]), max(row["instances"])
    for daemon in (True, False):
        a, b = by[(daemon, most)], by[(daemon, one)]
        print(f"    {a} / {b}: throughput {ratios(a, b, 'rate')}, p99 {ratios(a, b, 'p99')}")
    for n in row["instances"]:
        a, b = by[(True, n)], by[(False, n)]
        print(f"    {a} / {b}: throughput {ratios(a, b, 'rate')}, p99 {ratios(a, b, 'p99')}")
    print(f"  goal: {row['goal']}")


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
