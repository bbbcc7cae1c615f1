# Shared by the shell benchmarks (sourced; needs python3).

# require_tools NAME TOOL...: ends the benchmark NAME unless every TOOL is on
# the PATH.
require_tools() {
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 1; }
  done
}

# require_server NAME PATH...: ends the benchmark NAME unless every PATH is
# an executable server binary.
require_server() {
  local name="$1" binary
  shift
  for binary in "$@"; do
    [ -x "$binary" ] || { echo "$name: no server binary at $binary (build it first)" >&2; exit 1; }
  done
}

# make_workdir NAME: makes the run's temporary directory, $work, and has it
# removed when the script exits, after the processes whose pids are then in
# $server_pid, $perf_pid and ${pids[@]} are stopped (each empty at first).
make_workdir() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-$1.XXXXXX")"
  server_pid=""
  perf_pid=""
  pids=()
  trap 'stop_pids "$perf_pid" "$server_pid" "${pids[@]}"; rm -rf "$work"' EXIT
}

# A loopback port free at the moment of asking.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# CPU seconds (user + system) used so far by a process, the children it has
# reaped and its live descendants (nginx's workers, the server's rrdtool
# children), which tells a server's cost per request apart from how busy the
# rest of the machine is.
cpu_seconds() {  # pid
  python3 - "$1" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
stats = {}
for e in os.listdir("/proc"):
    if e.isdigit():
        try:
            f = open(f"/proc/{e}/stat").read().rsplit(")", 1)[1].split()
            stats[int(e)] = (int(f[1]), int(f[11]) + int(f[12]), int(f[13]) + int(f[14]))
        except (OSError, IndexError, ValueError):
            pass
root = int(sys.argv[1])
total, todo = stats.get(root, (0, 0, 0))[2], [root]
while todo:
    p = todo.pop()
    total += stats.get(p, (0, 0, 0))[1]
    todo += [c for c, (pp, _, _) in stats.items() if pp == p]
print(total / tick)
PY
}

# make_week_rrd PATH START: an rrd of one data source "in" with a week of
# 5-minute rows from START on (2,016), the export the xport benchmarks ask
# for.
make_week_rrd() {
  awk -v path="$1" -v start="$2" 'BEGIN {
    print "create " path " --start " start " --step 300 DS:in:GAUGE:600:U:U RRA:AVERAGE:0.5:1:2016"
    line = ""
    for (i = 1; i <= 2016; i++) {
      line = line sprintf(" %d:%d", start + 300 * i, (i * 7) % 100)
      if (i % 200 == 0 || i == 2016) { print "update " path line; line = "" }
    }
  }' | rrdtool - >/dev/null
}

# wait_port PORT [PID]: polls until something accepts on 127.0.0.1:PORT,
# for ten seconds at most; fails early when PID (the server started for it)
# has ended.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# wait_port_closed PORT: polls until nothing accepts on 127.0.0.1:PORT any
# more (a server's children may hold its listening socket for a moment after
# it ended), for ten seconds at most.
wait_port_closed() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || return 0
    sleep 0.1
  done
  echo "port $1 still accepts" >&2
  return 1
}

# stop_pids PID...: ends processes this script started, by pid, and reaps
# them; empty arguments and pids already gone are skipped.
stop_pids() {
  local p
  for p in "$@"; do [ -z "$p" ] || kill "$p" 2>/dev/null || true; done
  for p in "$@"; do [ -z "$p" ] || wait "$p" 2>/dev/null || true; done
}

# wrk_threads CONNECTIONS [CPUS]: wrk gives each thread connections/threads
# connections, the remainder none, so the threads are the most client CPUs
# (CPUS, default $client_n) that divide the connections.
wrk_threads() {
  local t=$(( $1 < ${2:-$client_n} ? $1 : ${2:-$client_n} ))
  while (( $1 % t )); do t=$((t - 1)); done
  echo "$t"
}

# wrk_result OUTPUT: "REQUESTS RATE" from wrk's summary; fails when wrk saw
# answers other than 2xx or 3xx, or socket errors.
wrk_result() {
  if grep -qE "Non-2xx|Socket errors" <<<"$1"; then echo "wrk saw errors: $1" >&2; return 1; fi
  awk '/ requests in / {n = $1} /Requests\/sec/ {r = $2} END {if (!n) exit 1; print n, r}' <<<"$1"
}

# own_cpu_seconds PID: the CPU seconds (user + system) of a process's own
# threads, not of its children.
own_cpu_seconds() {
  python3 -c 'import os,sys; f=open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")",1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf("SC_CLK_TCK"))' "$1"
}

# proc_counters PID: "CPU-SECONDS MIGRATIONS CHILD=MIGRATIONS..." of a
# server now: its own CPU time (as own_cpu_seconds), the CPU migrations of
# its threads and those of each live child (se.nr_migrations of every task
# in /proc/PID/task/*/sched). counters_delta compares two of them.
proc_counters() {
  python3 - "$1" <<'PY'
import glob, os, sys
pid = sys.argv[1]
def migrations(p):
    n = 0
    for path in glob.glob(f"/proc/{p}/task/*/sched"):
        try:
            for line in open(path):
                if line.startswith("se.nr_migrations"):
                    n += int(line.split(":")[1])
        except OSError:
            pass
    return n
f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
out = [str((int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")), str(migrations(pid))]
for e in os.listdir("/proc"):
    if e.isdigit():
        try:
            if open(f"/proc/{e}/stat").read().rsplit(")", 1)[1].split()[1] == pid:
                out.append(f"{e}={migrations(e)}")
        except (OSError, IndexError):
            pass
print(" ".join(out))
PY
}

# counters_delta BEFORE AFTER N: "CPU-US MIGRATIONS CHILD-MIGRATIONS" per
# operation between two proc_counters lines, N operations apart; a child
# started in between counts from zero, one ended in between is left out.
counters_delta() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
def parse(s):
    f = s.split()
    return float(f[0]), int(f[1]), {k: int(v) for k, v in (x.split("=") for x in f[2:])}
(c0, m0, k0), (c1, m1, k1), n = parse(sys.argv[1]), parse(sys.argv[2]), max(int(sys.argv[3]), 1)
kids = sum(v - k0.get(p, 0) for p, v in k1.items())
print(f"{(c1 - c0) * 1e6 / n:.1f} {(m1 - m0) / n:.3f} {kids / n:.3f}")
PY
}
