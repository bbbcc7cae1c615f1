#!/usr/bin/env bash
# The endpoints against rrdtool used directly, side by side on one machine.
# The load client (wrk; the Python driver of raw pipes) runs on CPUs of its
# own; the server and the rrdtool processes of the direct side share the
# remaining CPUs (bench/cpus.py: CLIENT_CPUS, SERVER_CPUS). Rows:
#   xport over HTTP (wrk, keep-alive) against the same command on raw
#     `rrdtool -` pipes, one command in flight per pipe (bench/endpoints_bench.py):
#     at concurrency 1 on a fresh server (one pooled child) against a pipe
#     that answers the "pwd" the pool runs before each command on a reused
#     child; at 8 against the pipe without it; at 1 again once the burst has
#     grown the pool to eight, against the pipe with "pwd";
#   graph over HTTP (wrk) against starting `rrdtool graph` directly and
#     reading its image from a pipe, at concurrency 1 and 8;
#   list_metrics over FILES rrd files against `info` on each of them over one
#     raw pipe.
# EXTRA=1 adds the xport rows against the other pipe and, as a ceiling, the
# command streamed into the pipes without waiting for replies, and the graph
# rows against the child the server starts (/bin/sh -c "exec rrdtool ...").
# ROWS picks the groups of rows: any of xport, graph and list.
# Each round runs both sides, the order alternating; a row shows the medians
# of each side, the median of the per-round ratios http/direct, and the CPU
# time per operation (the server with its children against the rrdtool
# processes alone), which holds steadier than throughput on a shared machine.
#
# Usage: bench/endpoints_bench.sh [path/to/tarvex]
# Environment: ROUNDS (5), DURATION (5, seconds), FILES (1000), EXTRA (0),
#              ROWS ("xport graph list"),
#              CLIENT_CPUS, SERVER_CPUS (taskset lists; see bench/cpus.py).
# Run by hand; needs rrdtool, wrk, curl, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
tarvex="${1:-$here/../build/tarvex}"
rounds="${ROUNDS:-5}"
duration="${DURATION:-5}"
files="${FILES:-1000}"
extra="${EXTRA:-0}"
rows="${ROWS:-xport graph list}"
read -r client_cpus server_cpus client_n _ < <(python3 "$here/cpus.py")

require_tools endpoints_bench rrdtool wrk curl taskset python3
require_server endpoints_bench "$tarvex"

make_workdir endpoints-bench

start=1700000000
end=$((start + 7 * 24 * 3600))

# Two rrd files with a week of 300 s samples, and FILES small ones to list,
# all made through one `rrdtool -` pipe.
echo "making the data set ($files listed files) in $work ..."
mkdir -p "$work/m"
awk -v dir="$work" -v start="$start" -v files="$files" 'BEGIN {
  layout = sprintf("--start %d --step 300 DS:in:GAUGE:600:U:U DS:out:GAUGE:600:U:U", start)
  for (f = 0; f < 2; f++) {
    path = dir "/" (f ? "b" : "a") ".rrd"
    print "create " path " " layout " RRA:AVERAGE:0.5:1:2016"
    line = ""
    for (i = 1; i <= 2016; i++) {
      line = line sprintf(" %d:%d:%d", start + 300 * i, (i * 7) % 100, (i * 13) % 250)
      if (i % 200 == 0 || i == 2016) { print "update " path line; line = "" }
    }
  }
  for (n = 0; n < files; n++) {
    path = sprintf("%s/m/%04d.rrd", dir, n)
    print "create " path " " layout " RRA:AVERAGE:0.5:1:12"
    print path > (dir "/list.txt")
  }
}' | rrdtool - >"$work/mkdata.out"
if grep -q '^ERROR' "$work/mkdata.out"; then grep -m1 '^ERROR' "$work/mkdata.out" >&2; exit 1; fi

port="$(free_port)"
cat >"$work/tarvex.toml" <<TOML
listen_address = "127.0.0.1:$port"
list_rrds_command = "exec cat $work/list.txt"
TOML
taskset -c "$server_cpus" "$tarvex" -config "$work/tarvex.toml" 2>"$work/tarvex.log" &
server_pid=$!
wait_port "$port" "$server_pid" || { echo "endpoints_bench: the server did not start:" >&2; cat "$work/tarvex.log" >&2; exit 1; }

enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

xspec="DEF:a=$work/a.rrd:in:AVERAGE DEF:b=$work/b.rrd:out:AVERAGE XPORT:a:in XPORT:b:out"
xport_url="http://127.0.0.1:$port/api/v1/xport?start=$start&end=$end&xport=$(enc "$xspec")"
xport_cmd="xport --start=$start --end=$end --json -- $xspec"
gspec="DEF:a=$work/a.rrd:in:AVERAGE DEF:b=$work/b.rrd:out:AVERAGE LINE1:a#ff0000:in LINE1:b#0000ff:out"
graph_url="http://127.0.0.1:$port/api/v1/graph?start=$start&end=$end&graph=$(enc "$gspec")"
# shellcheck disable=SC2206
graph_args=(--start=$start --end=$end --imgformat=SVG -- $gspec)
sed 's/^/info /' "$work/list.txt" >"$work/info.cmds"
printf '%s\n' "$xport_cmd" >"$work/xport.cmd"
# The same with the "pwd" that the server answers on a reused child first.
printf 'pwd\n%s\n' "$xport_cmd" >"$work/pwd-xport.cmd"
list_url="http://127.0.0.1:$port/api/v1/list_metrics"

# Every endpoint must answer 200 before anything is measured.
for url in "$xport_url" "$graph_url" "$list_url"; do
  code="$(curl -s -o "$work/check.out" -w '%{http_code}' "$url")"
  [ "$code" = 200 ] || { echo "endpoints_bench: $url answered $code: $(head -c 300 "$work/check.out")" >&2; exit 1; }
done
[ "$(curl -s "$list_url" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" = $((2 * files)) ] ||
  { echo "endpoints_bench: the listing is incomplete" >&2; exit 1; }

# Requests per second over HTTP, and the server's CPU microseconds per request.
wrk_rate() {  # connections url
  local threads
  threads="$(wrk_threads "$1")"
  local out before after res n r
  before="$(cpu_seconds "$server_pid")"
  out="$(taskset -c "$client_cpus" wrk -t"$threads" -c"$1" -d"${duration}s" "$2")"
  after="$(cpu_seconds "$server_pid")"
  res="$(wrk_result "$out")" || { echo "endpoints_bench: $2" >&2; exit 1; }
  read -r n r <<<"$res"
  awk -v a="$before" -v b="$after" -v n="$n" -v r="$r" 'BEGIN {printf "%s %.1f\n", r, (b - a) * 1e6 / n}'
}

now() { date +%s.%N; }

# Commands per second of CONC `rrdtool -` pipes each fed COUNT copies of LINE
# (no CPU figure: printed as 0).
pipe_rate() {  # conc count line
  local t0 t1
  t0="$(now)"
  for _ in $(seq 1 "$1"); do
    yes "$3" | head -n "$2" | taskset -c "$server_cpus" rrdtool - >/dev/null &
  done
  wait
  t1="$(now)"
  awk -v n="$(( $1 * $2 ))" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f 0\n", n / (b - a)}'
}

# The count that makes one pipe run about DURATION seconds.
calibrate() {  # line
  local r
  r="$(pipe_rate 1 50 "$1" | cut -d' ' -f1)"
  awk -v r="$r" -v d="$duration" 'BEGIN {n = int(r * d); print (n < 50) ? 50 : n}'
}

raw_xport() {  # conc
  pipe_rate "$1" "$xport_count" "$xport_cmd"
}

roundtrip() {  # conc file: rounds of the file's commands per second
  python3 "$here/endpoints_bench.py" pipe "$1" "$duration" "$2"
}

raw_graph() {  # conc: runs per second of `rrdtool graph` started directly
  python3 "$here/endpoints_bench.py" spawn "$1" "$duration" rrdtool graph - "${graph_args[@]}"
}

shell_graph() {  # conc: the same through the shell, as the server starts it
  python3 "$here/endpoints_bench.py" shell "$1" "$duration" "exec rrdtool" graph - "${graph_args[@]}"
}

# compare NAME HTTP-COMMAND DIRECT-COMMAND: alternating rounds; each side
# prints "RATE CPU-US-PER-OP".
compare() {
  local name="$1" http="$2" rawcmd="$3" h=() r=()
  for i in $(seq 1 "$rounds"); do
    if (( i % 2 )); then
      h+=("$(eval "$http")"); r+=("$(eval "$rawcmd")")
    else
      r+=("$(eval "$rawcmd")"); h+=("$(eval "$http")")
    fi
  done
  python3 - "$name" "${#h[@]}" "${h[@]}" "${r[@]}" <<'PY'
import statistics, sys
name, n = sys.argv[1], int(sys.argv[2])
h = [tuple(map(float, x.split())) for x in sys.argv[3:3 + n]]
r = [tuple(map(float, x.split())) for x in sys.argv[3 + n:]]
ratios = [a[0] / b[0] for a, b in zip(h, r)]
hm, rm = statistics.median(x[0] for x in h), statistics.median(x[0] for x in r)
hc, rc = statistics.median(x[1] for x in h), statistics.median(x[1] for x in r)
cpu = f"CPU/op http {hc:7.1f} us, direct {rc:7.1f} us" if rc > 0 else "CPU/op -"
print(f"{name:38} http {hm:8.1f}/s  direct {rm:8.1f}/s  ratio {statistics.median(ratios):.3f}  {cpu}"
      f"  (round ratios: {' '.join(f'{x:.3f}' for x in ratios)})", flush=True)
PY
}

wants() { [[ " $rows " == *" $1 "* ]]; }

children() { grep -l "^PPid:[[:space:]]*$server_pid\$" /proc/[0-9]*/status 2>/dev/null | wc -l; }

load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "rounds $rounds x ${duration}s; client on CPUs $client_cpus, server and rrdtool on CPUs $server_cpus; load average $(load)"
echo "pool: $(children) child(ren) before the first row"
if wants xport; then
  compare "xport c1, fresh, vs pipe with pwd" 'wrk_rate 1 "$xport_url"' 'roundtrip 1 "$work/pwd-xport.cmd"'
  if [ "$extra" = 1 ]; then
    compare "xport c1, fresh, vs pipe" 'wrk_rate 1 "$xport_url"' 'roundtrip 1 "$work/xport.cmd"'
  fi
  compare "xport c8, vs pipe" 'wrk_rate 8 "$xport_url"' 'roundtrip 8 "$work/xport.cmd"'
  if [ "$extra" = 1 ]; then
    compare "xport c8, vs pipe with pwd" 'wrk_rate 8 "$xport_url"' 'roundtrip 8 "$work/pwd-xport.cmd"'
  fi
  # A burst of twice as many connections as the pool keeps children, so that
  # eight are idle afterwards; a lone client's exports then each go to the
  # child idle longest.
  taskset -c "$client_cpus" wrk -t"$(wrk_threads 16)" -c16 -d2s "$xport_url" >/dev/null
  echo "pool: $(children) child(ren) after the burst; load average $(load)"
  compare "xport c1, pool of 8, vs pipe with pwd" 'wrk_rate 1 "$xport_url"' 'roundtrip 1 "$work/pwd-xport.cmd"'
  if [ "$extra" = 1 ]; then
    xport_count="$(calibrate "$xport_cmd")"
    compare "xport c1, streamed ceiling" 'wrk_rate 1 "$xport_url"' 'raw_xport 1'
    compare "xport c8, streamed ceiling" 'wrk_rate 8 "$xport_url"' 'raw_xport 8'
  fi
fi
if wants graph; then
  compare "graph c1" 'wrk_rate 1 "$graph_url"' 'raw_graph 1'
  compare "graph c8" 'wrk_rate 8 "$graph_url"' 'raw_graph 8'
  if [ "$extra" = 1 ]; then
    compare "graph c1, vs the shell's run" 'wrk_rate 1 "$graph_url"' 'shell_graph 1'
    compare "graph c8, vs the shell's run" 'wrk_rate 8 "$graph_url"' 'shell_graph 8'
  fi
fi
if wants list; then
  compare "list_metrics, $files files" 'wrk_rate 1 "$list_url"' 'roundtrip 1 "$work/info.cmds"'
fi
echo "load average at the end $(load)"
