"""The table of benchmark scenarios that bench/harness.py runs.

Each row names its load, its baseline and its goal; the fields below say
how the harness builds them:

  name      what to type on the harness's command line
  load      the load, in words
  baseline  what the load is compared with, in words
  goal      the figure the row is there to judge
  kind      how the load is driven: "wrk" (keep-alive wrk connections per
            stream, all streams at once), "paced" (clients that each send a
            request every `interval` seconds), "idle" (connections left open
            after one ping each), "form" (large form posts with pings beside
            them), "scale-out" (wrk through an nginx balancer in front of
            tarvex instances, each stream's connections per instance, with
            and without one rrdcached; sides by instances and reading) or
            "soak" (the soak test of the end-to-end tests)
  streams   [endpoint, connections] pairs run at once: endpoints are xport,
            xport-hour (the same export of the week's last hour), graph,
            list, ping, big (the large export; bigxml as XML), signed (a signed
            ping), login (a ping with basic authentication)
  against   the baseline side: "floor" (floor.c), "raw" (rawdrive.c in
            `raw_mode`: ownpwd or fifo), "nginx", "direct" (the
            same rrdtool work without HTTP: raw `rrdtool -` pipes in
            lockstep, `rrdtool graph` started directly), or "tarvex" (the
            same build with `against_config` and `against_streams`)
  config    extra lines of tarvex's configuration (TOML), besides the
            listen address and the listing command
  files     the number of rrd files the listing lists (list rows)
  server_cpus  the number of server CPUs to use (default: all of the
            server set), to saturate them
  spinner   a process spinning on the first server CPU throughout
  clients, interval  paced and idle rows: connections, seconds between a
            client's requests
  instances, instance_cpus, daemon_cpus, balancer_cpus  scale-out: the
            instance counts to run and the CPUs of each instance, of
            rrdcached and of nginx, taken from the server set
  client_cpus  the number of client CPUs by default (the last usable
            ones), where --client-cpus is not given
  min_duration, warmup  seconds of load at least, and of warm-up, for a row
            whose single request takes seconds (the first request, made to
            check the answer, warms it)

Every row's baseline is replaced by a second tarvex build, with the row's
own configuration and streams, when the harness is given --against.
"""

# The scale-out rows' set-up: 1 and 3 instances on 3 CPUs each, rrdcached on
# 2, nginx on 2 (on 1 it saturates at about 21,000 exports a second), wrk on
# the last 2 (CPUs 0-8, 9-10, 11-12, 13-14 on 15); a pool with room beyond
# the 8 exports an instance runs at once.
SCALE_OUT = dict(kind="scale-out", instances=[1, 3], instance_cpus=3, daemon_cpus=2, balancer_cpus=2, client_cpus=2,
                 config="rrdtool_pool_max_size = 16\n")

ROWS = [
    dict(name="xport-c1", load="export of a week of two rrd files, 1 connection",
         baseline="floor", goal="throughput >= 0.95 of the floor; server CPU per export <= 1.1 of its",
         streams=[["xport", 1]], against="floor"),
    dict(name="xport-c8", load="the same export, 8 connections",
         baseline="floor", goal="throughput >= 0.95 of the floor; server CPU per export <= 1.1 of its",
         streams=[["xport", 8]], against="floor"),
    dict(name="xport-c1-raw", load="the same export, 1 connection",
         baseline="one driver in lockstep on its own `rrdtool -` child, \"pwd\" before each command",
         goal="throughput >= 0.85 of the pipe", streams=[["xport", 1]], against="raw", raw_mode="ownpwd"),
    dict(name="xport-c8-raw", load="the same export, 8 connections",
         baseline="8 drivers in lockstep sharing the pool's rotation of idle children, \"pwd\" on each",
         goal="throughput >= 0.9 of the rotation", streams=[["xport", 8]], against="raw", raw_mode="fifo"),
    dict(name="graph-c1", load="SVG graph of two rrd files, 1 connection",
         baseline="rrdtool graph started directly, 1 at a time", goal="throughput >= 0.95 of direct",
         streams=[["graph", 1]], against="direct"),
    dict(name="graph-c8", load="the same graph, 8 connections",
         baseline="rrdtool graph started directly, 8 at a time", goal="throughput >= 0.95 of direct",
         streams=[["graph", 8]], against="direct"),
    dict(name="list-1000", load="listing of 1,000 rrd files, 1 connection",
         baseline="info on each file over one raw `rrdtool -` pipe in lockstep",
         goal="throughput >= 1.0 of the pipe", streams=[["list", 1]], against="direct", files=1000),
    dict(name="list-100000", load="listing of 100,000 rrd files, 1 connection",
         baseline="info on each file over one raw `rrdtool -` pipe in lockstep",
         goal="throughput >= 1.0 of the pipe; after-load RSS near the start",
         streams=[["list", 1]], against="direct", files=100000, min_duration=20, warmup=0),
    dict(name="ping-c64", load="ping, 64 connections, every request logged",
         baseline="nginx answering the same bytes, logging each request",
         goal="throughput >= 0.95 of nginx, p99 <= 1.1 of nginx's", streams=[["ping", 64]], against="nginx"),
    dict(name="mixed", load="exports c8 + graphs c2 + a listing of 1,000 files c1 + pings c2 at once, "
                            "on 2 server CPUs",
         baseline="the same rrdtool work without HTTP on the same 2 CPUs",
         goal="each endpoint >= 0.8 of its direct throughput; pings p99 <= 10 ms",
         streams=[["xport", 8], ["graph", 2], ["list", 1], ["ping", 2]], against="direct",
         files=1000, server_cpus=2),
    dict(name="mixed-7", load="exports c8 + graphs c2 at once, on 7 server CPUs",
         baseline="the same rrdtool work without HTTP on the same 7 CPUs",
         goal="each endpoint >= 0.8 of its direct throughput",
         streams=[["xport", 8], ["graph", 2]], against="direct", server_cpus=7),
    dict(name="mixed-10", load="exports c8 + graphs c2 at once, on 10 server CPUs",
         baseline="the same rrdtool work without HTTP on the same 10 CPUs",
         goal="each endpoint >= 0.8 of its direct throughput",
         streams=[["xport", 8], ["graph", 2]], against="direct", server_cpus=10),
    dict(name="mixed-4", load="exports c8 + graphs c2 at once, on 4 server CPUs",
         baseline="the same rrdtool work without HTTP on the same 4 CPUs",
         goal="each endpoint >= 0.8 of its direct throughput",
         streams=[["xport", 8], ["graph", 2]], against="direct", server_cpus=4),
    dict(name="xport-c64-pool8", load="export, 64 connections, pool of 8 idle children at most",
         baseline="floor (keeps every child)", goal="throughput >= 0.9 of the floor; few children started",
         streams=[["xport", 64]], against="floor", config="rrdtool_pool_max_size = 8\n"),
    dict(name="xport-c64-pool64", load="export, 64 connections, pool of 64",
         baseline="floor", goal="throughput >= 0.95 of the floor; no child started once warm",
         streams=[["xport", 64]], against="floor", config="rrdtool_pool_max_size = 64\n"),
    dict(name="xport-c256-pool8", load="export, 256 connections, pool of 8",
         baseline="floor", goal="throughput >= 0.9 of the floor; few children started",
         streams=[["xport", 256]], against="floor", config="rrdtool_pool_max_size = 8\n"),
    dict(name="xport-c256-pool64", load="export, 256 connections, pool of 64",
         baseline="floor", goal="throughput >= 0.9 of the floor",
         streams=[["xport", 256]], against="floor", config="rrdtool_pool_max_size = 64\n"),
    dict(name="paced-1000", kind="paced", load="1,000 clients, each a ping a second",
         baseline="nginx", goal="every request answered in time; p99 <= 10 ms",
         streams=[["ping", 1000]], against="nginx", clients=1000, interval=1.0),
    dict(name="paced-10000", kind="paced", load="10,000 clients, each a ping a second",
         baseline="nginx", goal="every request answered in time; p99 <= 10 ms",
         streams=[["ping", 10000]], against="nginx", clients=10000, interval=1.0),
    dict(name="big-c1", load="export of 200,000 rows x 10 pairs (about 40 MB), 1 connection",
         baseline="the same export over a raw `rrdtool -` pipe",
         goal="throughput >= 0.9 of the pipe; peak RSS <= start + 3 answers; after-load RSS near the start",
         streams=[["big", 1]], against="direct"),
    dict(name="big-c4", load="the same large export, 4 connections",
         baseline="the same export over 4 raw pipes",
         goal="throughput >= 0.9 of the pipes; peak RSS <= start + 3 answers per connection",
         streams=[["big", 4]], against="direct"),
    dict(name="big-xml-c1", load="the same large export as XML (about 49 MB), 1 connection",
         baseline="the same export over a raw `rrdtool -` pipe",
         goal="throughput >= 0.9 of the pipe; peak RSS <= start + 3 answers; after-load RSS near the start",
         streams=[["bigxml", 1]], against="direct"),
    dict(name="spin-xport-c8", load="export, 8 connections, a process spinning on the first server CPU",
         baseline="floor beside the same spinner", goal="throughput >= 0.9 of the floor; p99 <= 2 of its",
         streams=[["xport", 8]], against="floor", spinner=True),
    dict(name="idle-10000", kind="idle", load="10,000 keep-alive connections left idle after one ping each",
         baseline="nginx", goal="<= 1 KiB of RSS per idle connection; fresh pings meanwhile < 1 ms",
         streams=[["ping", 10000]], against="nginx", clients=10000),
    dict(name="auth-signed", load="signed pings, 64 connections",
         baseline="open pings on the same build", goal="throughput >= 0.9 of the open pings",
         streams=[["signed", 64]], against="tarvex", config='signed_query_secret = "bench-secret"\n',
         against_config="", against_streams=[["ping", 64]]),
    dict(name="auth-bcrypt", load="bcrypt cost-10 basic-auth logins c64, signed pings c1 beside them",
         baseline="the signed pings alone on the same build", goal="signed pings p99 <= 10 ms",
         streams=[["login", 64], ["signed", 1]], against="tarvex",
         config='signed_query_secret = "bench-secret"\nbasic_auth_htpasswd_file = "{htpasswd}"\n',
         against_streams=[["signed", 1]]),
    dict(name="form", kind="form", load="15 clients posting 4 MiB forms of two million parameters, "
                                        "pings on one more connection",
         baseline="nginx under the same posts", goal="pings p99 <= 10 ms while the posts run",
         streams=[["form", 15], ["ping", 1]], against="nginx"),
    dict(name="scale-out",
         load="exports through one nginx balancer, 8 connections per tarvex instance, 1 and 3 instances "
              "on 3 CPUs each, reading through one rrdcached (2 CPUs) over TCP from empty directories",
         baseline="the same instances and balancer, the files read directly (no daemon)",
         goal="3 instances >= 2.5x the throughput of 1 while the daemon is not saturated "
              "(else: the rate where it saturates, and its CPU)",
         streams=[["xport", 8]], **SCALE_OUT),
    dict(name="scale-out-d5", load="the same exports, instances on 2 CPUs each, rrdcached on 5",
         baseline="the same instances and balancer, the files read directly (no daemon)",
         goal="3 instances >= 2.5x the throughput of 1 while the daemon is not saturated",
         streams=[["xport", 8]], **dict(SCALE_OUT, instance_cpus=2, daemon_cpus=5)),
    dict(name="scale-out-hour",
         load="the scale-out row's set-up, exports of the last hour (12 rows) of the same files",
         baseline="the same instances and balancer, the files read directly (no daemon)",
         goal="3 instances >= 2.5x the throughput of 1 while the daemon is not saturated",
         streams=[["xport-hour", 8]], **SCALE_OUT),
    dict(name="scale-out-hour-d5",
         load="the same exports of the last hour, instances on 2 CPUs each, rrdcached on 5",
         baseline="the same instances and balancer, the files read directly (no daemon)",
         goal="3 instances >= 2.5x the throughput of 1 while the daemon is not saturated",
         streams=[["xport-hour", 8]], **dict(SCALE_OUT, instance_cpus=2, daemon_cpus=5)),
    dict(name="soak", kind="soak", load="a million mixed requests on 64 connections, every answer checked",
         baseline="the server's own resources after its first tenth",
         goal="every answer right; descriptors, threads, children and memory do not grow",
         streams=[], against=None),
]

BY_NAME = {row["name"]: row for row in ROWS}
