#!/usr/bin/env bash
# Two builds of the server side by side on one request: a change measured
# against the tree before it. Each round runs A, B, B, A (so that a drift of
# the machine during the round weighs on both alike); a row shows the
# throughput ratio B/A, the ratio of the p99 latencies (wrk --latency; of
# the round's two runs of each build, the mean) and the ratio of the
# servers' own CPU time per request (without their rrdtool children), as
# medians of the per-round ratios. The load client (wrk, keep-alive) runs on CPUs of its own, both
# servers on the same remaining CPUs (bench/cpus.py). TOGETHER=1 runs both
# servers at once instead, each with its own wrk, so that both meet the
# same moment of the machine; a round is then one run of each.
#
# Usage: bench/builds_bench.sh path/to/tarvex-A path/to/tarvex-B
# Environment: ROUNDS (6), DURATION (3, seconds), CONNS ("1 8"), TOGETHER, TARGET
#              (default: an xport of 2,016 rows of one rrd file made here),
#              CLIENT_CPUS, SERVER_CPUS.
# Run by hand; needs rrdtool, wrk, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
[ "$#" -eq 2 ] || { echo "usage: $0 tarvex-A tarvex-B" >&2; exit 2; }
builds=("$1" "$2")
rounds="${ROUNDS:-6}"
duration="${DURATION:-3}"
conns="${CONNS:-1 8}"
read -r client_cpus server_cpus client_n _ < <(python3 "$here/cpus.py")
require_tools builds_bench rrdtool wrk taskset python3
require_server builds_bench "${builds[@]}"

make_workdir builds-bench

start=1700000000
make_week_rrd "$work/a.rrd" "$start"
port="$(free_port)"
printf 'listen_address = "127.0.0.1:%s"\n' "$port" >"$work/config.toml"
target="${TARGET:-/api/v1/xport?start=$start&end=$((start + 600000))&xport=DEF:v=$work/a.rrd:in:AVERAGE%20XPORT:v:a}"
url="http://127.0.0.1:$port$target"

# Prints "requests/s cpu-µs-per-request p99-µs" for one build at c connections.
run() {  # binary c
  taskset -c "$server_cpus" "$1" -config "$work/config.toml" >/dev/null 2>&1 &
  server_pid=$!
  wait_port "$port" "$server_pid"
  taskset -c "$client_cpus" wrk -t"$(wrk_threads "$2")" -c"$2" -d1s "$url" >/dev/null
  local before after out
  before="$(own_cpu_seconds "$server_pid")"
  out="$(taskset -c "$client_cpus" wrk -t"$(wrk_threads "$2")" -c"$2" -d"${duration}s" --latency "$url")"
  after="$(own_cpu_seconds "$server_pid")"
  stop_pids "$server_pid"
  server_pid=""
  python3 -c 'import sys, re
out, before, after = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
n = int(re.search(r"(\d+) requests in", out).group(1))
rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
v, unit = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
p99 = float(v) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]
print(rate, (after - before) * 1e6 / max(n, 1), p99)' "$out" "$before" "$after"
}

# Both builds at once, ROUNDS times at each connection count.
together() {
  local ports=() i
  for i in 0 1; do
    ports[i]="$(free_port)"
    printf 'listen_address = "127.0.0.1:%s"\n' "${ports[i]}" >"$work/config$i.toml"
    taskset -c "$server_cpus" "${builds[i]}" -config "$work/config$i.toml" >/dev/null 2>&1 &
    pids+=($!)
  done
  for i in 0 1; do wait_port "${ports[i]}" "${pids[i]}"; done
  for c in $conns; do
    local ratios=() r
    for r in $(seq "$rounds"); do
      local w=()
      for i in 0 1; do
        taskset -c "$client_cpus" wrk -t"$(wrk_threads "$c")" -c"$c" -d"${duration}s" \
          "http://127.0.0.1:${ports[i]}$target" >"$work/wrk$i.txt" &
        w+=($!)
      done
      wait "${w[@]}"
      local a b
      a="$(awk '/Requests\/sec/ {print $2}' "$work/wrk0.txt")"
      b="$(awk '/Requests\/sec/ {print $2}' "$work/wrk1.txt")"
      ratios+=("$(python3 -c "print($b/$a)")")
      printf '  c%s round %s: A %.0f/s, B %.0f/s\n' "$c" "$r" "$a" "$b"
    done
    python3 - "$c" "${ratios[*]}" <<'PY'
import statistics, sys
r = [float(x) for x in sys.argv[2].split()]
print(f"c{sys.argv[1]}, together: throughput B/A {statistics.median(r):.3f} (rounds {min(r):.2f}-{max(r):.2f})")
PY
  done
}

echo "A: ${builds[0]}"
echo "B: ${builds[1]}"
if [ "${TOGETHER:-0}" = 1 ]; then
  echo "rounds $rounds x ${duration}s, A and B at once; client on CPUs $client_cpus, servers on $server_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  together
  echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
echo "rounds $rounds x ${duration}s, A B B A; client on CPUs $client_cpus, servers on $server_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $conns; do
  ratios=()
  cpus=()
  tails=()
  for r in $(seq "$rounds"); do
    read -r a1 ac1 al1 < <(run "${builds[0]}" "$c")
    read -r b1 bc1 bl1 < <(run "${builds[1]}" "$c")
    read -r b2 bc2 bl2 < <(run "${builds[1]}" "$c")
    read -r a2 ac2 al2 < <(run "${builds[0]}" "$c")
    ratios+=("$(python3 -c "print(($b1+$b2)/($a1+$a2))")")
    cpus+=("$(python3 -c "print(($bc1+$bc2)/($ac1+$ac2))")")
    tails+=("$(python3 -c "print(($bl1+$bl2)/($al1+$al2))")")
    printf '  c%s round %s: A %.0f/s %.0f us p99 %.0f us, B %.0f/s %.0f us p99 %.0f us\n' "$c" "$r" \
      "$(python3 -c "print(($a1+$a2)/2)")" "$(python3 -c "print(($ac1+$ac2)/2)")" \
      "$(python3 -c "print(($al1+$al2)/2)")" \
      "$(python3 -c "print(($b1+$b2)/2)")" "$(python3 -c "print(($bc1+$bc2)/2)")" \
      "$(python3 -c "print(($bl1+$bl2)/2)")"
  done
  python3 - "$c" "${ratios[*]}" "${cpus[*]}" "${tails[*]}" <<'PY'
import statistics, sys
c = sys.argv[1]
r, u, l = ([float(x) for x in a.split()] for a in sys.argv[2:5])
print(f"c{c}: throughput B/A {statistics.median(r):.3f} (rounds {min(r):.2f}-{max(r):.2f}), "
      f"p99 B/A {statistics.median(l):.3f} (rounds {min(l):.2f}-{max(l):.2f}), "
      f"own CPU per request B/A {statistics.median(u):.3f} (rounds {min(u):.2f}-{max(u):.2f})")
PY
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
