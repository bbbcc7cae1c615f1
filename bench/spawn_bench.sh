#!/usr/bin/env bash
# How long starting a child holds its caller, for the two children the
# server starts: the pool's `/bin/sh -c "exec rrdtool -"` and a graph's
# `/bin/sh -c "exec rrdtool graph - ..."` (the graph of endpoints_bench.sh,
# on two rrd files made here, quoted as the server quotes it). Runs
# bench/spawn_bench on the server CPUs (bench/cpus.py), with one starting
# thread and then with THREADS at once, as blocking workers do under load.
#
# Usage: bench/spawn_bench.sh [build-dir]   (configured with -DTARVEX_BENCH=ON)
# Environment: RUNS (200), ROUNDS (5), THREADS (8), SERVER_CPUS.
# Run by hand; needs rrdtool, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
bench="$build/bench/spawn_bench"
[ -x "$bench" ] || { echo "spawn_bench: no $bench (configure with -DTARVEX_BENCH=ON, build spawn_bench)" >&2; exit 1; }
read -r _ server_cpus _ _ < <(python3 "$here/cpus.py")

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvex-spawn-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
start=1700000000
end=$((start + 7 * 24 * 3600))
awk -v dir="$work" -v start="$start" 'BEGIN {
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
}' | rrdtool - >/dev/null
gspec="DEF:a=$work/a.rrd:in:AVERAGE DEF:b=$work/b.rrd:out:AVERAGE LINE1:a#ff0000:in LINE1:b#0000ff:out"
# shellcheck disable=SC2086
graph="$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import endpoints_bench as e
print(" ".join(["exec rrdtool"] + [e.shell_quote(a) for a in sys.argv[2:]]))' \
  "$here" graph - "--start=$start" "--end=$end" --imgformat=SVG -- $gspec)"

echo "server CPUs $server_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for t in 1 "${THREADS:-8}"; do
  taskset -c "$server_cpus" "$bench" --runs "${RUNS:-200}" --rounds "${ROUNDS:-5}" --threads "$t" \
    "exec rrdtool -" "$graph"
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
