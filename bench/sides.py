"""The two sides of a row and what they serve: the rrd files made once per
run, the endpoints of a row with the direct work behind each, and the
servers started for a round (tarvex, the floor, nginx, the direct and raw
drivers, rrdcached and the scale-out instances behind a balancer)."""

import os
import shutil
import subprocess
import sys
import urllib.parse

from system import fmt_cpus, free_port, spawn, stop, wait_port

START = 1700000000
WEEK_END = START + 7 * 24 * 3600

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


