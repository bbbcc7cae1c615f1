#!/usr/bin/env bash
# System calls per request of one or more server builds, counted by the
# kernel's tracepoints (perf stat -e syscalls:sys_enter_NAME -p PID) while
# one wrk connection (keep-alive) sends requests for DURATION seconds. The
# server is warmed first with the same load, so that its pooled child is
# started and every thread it will use exists before perf attaches: the
# counts are those of a request that reuses its child. Builds take turns,
# the order alternating each round; a row gives each build's median per
# request. wrk runs on CPUs of its own, the servers on the remaining ones
# (bench/cpus.py).
#
# Usage: bench/syscalls_bench.sh NAME=path/to/tarvex ...
# Environment: ROUNDS (3), DURATION (3, seconds), CONNS (1),
#              EVENTS ("epoll_ctl epoll_wait futex"), TARGETS ("xport ping"),
#              CLIENT_CPUS, SERVER_CPUS.
# Run by hand, as root or with kernel.perf_event_paranoid <= -1 (tracepoints);
# needs perf, rrdtool, wrk, curl, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
[ "$#" -ge 1 ] || { echo "usage: $0 NAME=tarvex ..." >&2; exit 2; }
rounds="${ROUNDS:-3}"
duration="${DURATION:-3}"
conns="${CONNS:-1}"
events="${EVENTS:-epoll_ctl epoll_wait futex}"
targets="${TARGETS:-xport ping}"
read -r client_cpus server_cpus _ _ < <(python3 "$here/cpus.py")
require_tools syscalls_bench perf rrdtool wrk curl taskset python3
names=()
bins=()
for arg in "$@"; do
  names+=("${arg%%=*}")
  bins+=("${arg#*=}")
  [ -x "${arg#*=}" ] || { echo "syscalls_bench: no server binary at ${arg#*=}" >&2; exit 1; }
done
perf_events="raw_syscalls:sys_enter"
for e in $events; do perf_events+=",syscalls:sys_enter_$e"; done
perf stat -e "$perf_events" -- true >/dev/null 2>&1 ||
  { echo "syscalls_bench: perf cannot count $perf_events here" >&2; exit 1; }

make_workdir syscalls-bench

start=1700000000
make_week_rrd "$work/a.rrd" "$start"
port="$(free_port)"
printf 'listen_address = "127.0.0.1:%s"\n' "$port" >"$work/config.toml"
declare -A paths=(
  [xport]="/api/v1/xport?start=$start&end=$((start + 600000))&xport=DEF:v=$work/a.rrd:in:AVERAGE%20XPORT:v:a"
  [ping]="/api/v1/ping"
)

# Prints "requests count-per-event..." for one build, one target.
run() {  # binary target
  local url="http://127.0.0.1:$port${paths[$2]}"
  taskset -c "$server_cpus" "$1" -config "$work/config.toml" >/dev/null 2>&1 &
  server_pid=$!
  wait_port "$port" "$server_pid"
  curl -sf -o /dev/null "$url" || { echo "syscalls_bench: $url failed" >&2; exit 1; }
  taskset -c "$client_cpus" wrk -t"$conns" -c"$conns" -d1s "$url" >/dev/null
  perf stat -x, -e "$perf_events" -p "$server_pid" -o "$work/perf.txt" &
  perf_pid=$!
  sleep 0.3  # perf has attached to every thread
  local out
  out="$(taskset -c "$client_cpus" wrk -t"$conns" -c"$conns" -d"${duration}s" "$url")"
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  perf_pid=""
  stop_pids "$server_pid"
  server_pid=""
  if grep -q "Non-2xx" <<<"$out"; then echo "syscalls_bench: wrk saw errors: $out" >&2; exit 1; fi
  python3 - "$out" "$work/perf.txt" "$perf_events" <<'PY'
import re, sys
out, path, events = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
n = int(re.search(r"(\d+) requests in", out).group(1))
counts = {}
for line in open(path):
    f = line.strip().split(",")
    if len(f) > 2 and f[2] in events:
        counts[f[2]] = float(f[0]) if f[0][0].isdigit() else float("nan")
print(n, *(counts.get(e, float("nan")) for e in events))
PY
}

echo "rounds $rounds x ${duration}s, c$conns; client on CPUs $client_cpus, servers on $server_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for t in $targets; do
  declare -A rows=()
  for r in $(seq "$rounds"); do
    order=("${!bins[@]}")
    if (( r % 2 == 0 )); then
      order=()
      for (( i = ${#bins[@]} - 1; i >= 0; i-- )); do order+=("$i"); done
    fi
    for i in "${order[@]}"; do
      line="$(run "${bins[i]}" "$t")"
      rows[$i]+="$line;"
      printf '  %s %s round %s: %s\n' "$t" "${names[i]}" "$r" "$line"
    done
  done
  for i in "${!bins[@]}"; do
    python3 - "$t" "${names[i]}" "${rows[$i]}" "$perf_events" <<'PY'
import statistics, sys
t, name, rows, events = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
runs = [list(map(float, r.split())) for r in rows.split(";") if r]
cols = []
for j, e in enumerate(events):
    per = statistics.median(r[j + 1] / r[0] for r in runs)
    label = "all syscalls" if e == "raw_syscalls:sys_enter" else e.rsplit("_enter_", 1)[1]
    cols.append(f"{label} {per:.2f}")
n = statistics.median(r[0] for r in runs)
print(f"{t:6} {name:8} per request: {', '.join(cols)}  (median {n:.0f} requests a round)")
PY
  done
  unset rows
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
