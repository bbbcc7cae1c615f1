#!/usr/bin/env bash
# The endpoints against rrdtool used directly, side by side on one machine:
#   xport over HTTP (wrk, keep-alive) against the same command on raw
#     `rrdtool -` pipes, one command in flight per pipe (bench/endpoints_bench.py),
#     at concurrency 1 and 8, also with the "pwd" answered before each
#     command that the server's pool is specified to run, and at 1 once the
#     pool has grown to eight; as a ceiling also the command streamed into
#     the pipes without waiting for replies (rrdtool's own top speed);
#   graph over HTTP (wrk, one connection) against running `rrdtool graph`
#     directly from the shell, one run after another;
#   list_metrics over 1,000 rrd files against `info` on each of them over one
#     raw pipe, one command in flight.
# Rounds alternate between the two sides; medians and ratios are printed.
#
# Usage: bench/endpoints_bench.sh [path/to/tarvex]
# Environment: ROUNDS (3), DURATION (5, seconds), FILES (1000).
# Run by hand; needs rrdtool, wrk, curl and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
tarvex="${1:-$here/../build/tarvex}"
rounds="${ROUNDS:-3}"
duration="${DURATION:-5}"
files="${FILES:-1000}"

for tool in rrdtool wrk python3; do
  command -v "$tool" >/dev/null || { echo "endpoints_bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$tarvex" ] || { echo "endpoints_bench: no server binary at $tarvex (build it first)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-endpoints-bench.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/tarvex.toml" <<TOML
listen_address = "127.0.0.1:$port"
list_rrds_command = "exec cat $work/list.txt"
rrdtool_pool_max_size = 16
TOML
"$tarvex" -config "$work/tarvex.toml" 2>"$work/tarvex.log" &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$work/tarvex.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on" "$work/tarvex.log" || { echo "endpoints_bench: the server did not start:" >&2; cat "$work/tarvex.log" >&2; exit 1; }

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

wrk_rate() {  # connections url
  local threads=$(( $1 < 4 ? $1 : 4 ))
  local out
  out="$(wrk -t"$threads" -c"$1" -d"${duration}s" "$2")"
  if grep -q "Non-2xx" <<<"$out"; then echo "endpoints_bench: wrk saw errors: $out" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

now() { date +%s.%N; }

# Commands per second of CONC `rrdtool -` pipes each fed COUNT copies of LINE.
pipe_rate() {  # conc count line
  local t0 t1
  t0="$(now)"
  for _ in $(seq 1 "$1"); do
    yes "$3" | head -n "$2" | rrdtool - >/dev/null &
  done
  wait
  t1="$(now)"
  awk -v n="$(( $1 * $2 ))" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", n / (b - a)}'
}

# The count that makes one pipe run about DURATION seconds.
calibrate() {  # line
  local r
  r="$(pipe_rate 1 50 "$1")"
  awk -v r="$r" -v d="$duration" 'BEGIN {n = int(r * d); print (n < 50) ? 50 : n}'
}

raw_xport() {  # conc
  pipe_rate "$1" "$xport_count" "$xport_cmd"
}

raw_graph() {  # runs per second of `rrdtool graph` started from the shell
  local n=0 t0 t1 stop
  t0="$(now)"
  stop=$(( $(date +%s) + duration ))
  while [ "$(date +%s)" -lt "$stop" ] || [ "$n" -eq 0 ]; do
    rrdtool graph - "${graph_args[@]}" >/dev/null
    n=$((n + 1))
  done
  t1="$(now)"
  awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", n / (b - a)}'
}

roundtrip() {  # conc file: rounds of the file's commands per second
  python3 "$here/endpoints_bench.py" "$1" "$duration" "$2"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# compare NAME HTTP-COMMAND RAW-COMMAND: alternating rounds, medians, ratio.
compare() {
  local name="$1" http="$2" rawcmd="$3" h=() r=()
  for i in $(seq 1 "$rounds"); do
    if (( i % 2 )); then
      h+=("$(eval "$http")"); r+=("$(eval "$rawcmd")")
    else
      r+=("$(eval "$rawcmd")"); h+=("$(eval "$http")")
    fi
  done
  local hm rm
  hm="$(printf '%s\n' "${h[@]}" | median)"
  rm="$(printf '%s\n' "${r[@]}" | median)"
  printf '%-28s http %10.2f/s   raw %10.2f/s   http/raw %5.1f%%   (rounds: http %s | raw %s)\n' \
    "$name" "$hm" "$rm" "$(awk -v a="$hm" -v b="$rm" 'BEGIN {print 100 * a / b}')" "${h[*]}" "${r[*]}"
}

xport_count="$(calibrate "$xport_cmd")"
echo "rounds $rounds x ${duration}s; $(nproc) cores; raw xport pipes get $xport_count commands each"
compare "xport, concurrency 1" 'wrk_rate 1 "$xport_url"' 'roundtrip 1 "$work/xport.cmd"'
compare "xport c1, raw with pwd" 'wrk_rate 1 "$xport_url"' 'roundtrip 1 "$work/pwd-xport.cmd"'
compare "xport, concurrency 8" 'wrk_rate 8 "$xport_url"' 'roundtrip 8 "$work/xport.cmd"'
compare "xport c8, raw with pwd" 'wrk_rate 8 "$xport_url"' 'roundtrip 8 "$work/pwd-xport.cmd"'
# The pool holds eight children now: a lone client's exports each go to
# the child idle longest.
compare "xport c1 after the burst, pwd" 'wrk_rate 1 "$xport_url"' 'roundtrip 1 "$work/pwd-xport.cmd"'
compare "xport c1, streamed ceiling" 'wrk_rate 1 "$xport_url"' 'raw_xport 1'
compare "xport c8, streamed ceiling" 'wrk_rate 8 "$xport_url"' 'raw_xport 8'
compare "graph, one at a time" 'wrk_rate 1 "$graph_url"' 'raw_graph'
compare "list_metrics, $files files" 'wrk_rate 1 "$list_url"' 'roundtrip 1 "$work/info.cmds"'
