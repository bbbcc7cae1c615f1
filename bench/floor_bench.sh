#!/usr/bin/env bash
# tarvex's xport against the floor: the least server that does the same work
# per export (floor.c in FLOOR_DIR), and both against the raw baselines
# without HTTP (rawdrive.c there): one driver on its own child with "pwd"
# before each command (against c1), eight drivers sharing the pool's rotation
# of idle children (against c8). The C programs are built with gcc into the
# run's temporary directory.
#
# Both servers run the one command line tarvex logs ("rendering with args")
# for the export asked here, and their answers' bodies are compared once.
# Each round starts tarvex and the floor afresh, runs wrk at one connection
# and at eight against each (after a warm-up at the same count), and both
# rawdrive baselines; the order of the three turns round every round. wrk
# and rawdrive's drivers run on the client CPUs, the servers and every
# rrdtool child on the server CPUs (bench/cpus.py); the floor has one loop
# per server CPU, each pinned to its CPU, its children moved to the CPU of
# the loop that takes them, as tarvex does.
#
# Per round, and as medians of the per-round ratios: throughput tarvex/floor,
# tarvex/raw and floor/raw; the server's own CPU time per export (all its
# threads, not its children); CPU migrations per export of the server's
# threads and of its children; the load average.
#
# Usage: bench/floor_bench.sh [path/to/tarvex]
# Environment: ROUNDS (5), DURATION (5s), WARMUP (1s; both whole seconds, as
#              wrk takes them), FLOOR_DIR (the directory of floor.c and
#              rawdrive.c; ../shared/floor from the repository's top),
#              CLIENT_CPUS, SERVER_CPUS.
# Run by hand; needs gcc, rrdtool, wrk, curl, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
tarvex="${1:-$here/../build/tarvex}"
rounds="${ROUNDS:-5}"
duration="${DURATION:-5s}"
warmup="${WARMUP:-1s}"
floor_dir="${FLOOR_DIR:-$(cd "$here/.." && pwd)/../shared/floor}"
read -r client_cpus server_cpus client_n server_n < <(python3 "$here/cpus.py")
require_tools floor_bench gcc rrdtool wrk curl taskset python3
for d in "$duration" "$warmup"; do
  [[ "$d" =~ ^[1-9][0-9]*s?$ ]] || { echo "floor_bench: $d is not a whole number of seconds" >&2; exit 2; }
done
require_server floor_bench "$tarvex"

make_workdir floor-bench

for prog in floor rawdrive; do
  [ -f "$floor_dir/$prog.c" ] || { echo "floor_bench: no $prog.c in $floor_dir (set FLOOR_DIR)" >&2; exit 1; }
  gcc -O2 -pthread -o "$work/$prog" "$floor_dir/$prog.c"
done

start=1700000000
make_week_rrd "$work/a.rrd" "$start"
port="$(free_port)"
printf 'listen_address = "127.0.0.1:%s"\n' "$port" >"$work/tarvex.toml"
url="http://127.0.0.1:$port/api/v1/xport?start=$start&end=$((start + 600000))&xport=DEF:v=$work/a.rrd:in:AVERAGE%20XPORT:v:a"

start_server() {  # tarvex|floor log
  if [ "$1" = tarvex ]; then
    taskset -c "$server_cpus" "$tarvex" -config "$work/tarvex.toml" >/dev/null 2>"$2" &
  else
    taskset -c "$server_cpus" "$work/floor" -p "$port" -l "$server_n" -c "$server_cpus" -a follow \
      -f "$work/xport.line" >/dev/null 2>"$2" &
  fi
  server_pid=$!
  wait_port "$port" "$server_pid"
}
# The floor's children inherit its listening socket and hold it until they
# have seen the end of their input: the next server binds after them.
stop_server() {
  stop_pids "$server_pid"
  server_pid=""
  wait_port_closed "$port"
}

# The command line tarvex runs for the export, from its log after one
# request; the floor and rawdrive run it as it is.
start_server tarvex "$work/probe.log"
curl -sf -o "$work/tarvex.body" "$url"
sed -n 's/.* rendering with args: \[\(.*\)\]$/\1/p' "$work/probe.log" | head -n 1 >"$work/xport.line"
stop_server
[ -s "$work/xport.line" ] || { echo "floor_bench: no \"rendering with args\" in the log:" >&2; cat "$work/probe.log" >&2; exit 1; }
start_server floor /dev/null
curl -sf -o "$work/floor.body" "$url"
stop_server
if ! cmp -s "$work/tarvex.body" "$work/floor.body"; then
  echo "floor_bench: the bodies differ ($(wc -c <"$work/tarvex.body") bytes from tarvex, $(wc -c <"$work/floor.body") from the floor)" >&2
  exit 1
fi
echo "command: $(cat "$work/xport.line")"
echo "the two answers' bodies are byte-identical ($(wc -c <"$work/tarvex.body") bytes)"

# Each measurement appends "ROUND SIDE CONNECTIONS RATE CPU-US MIGRATIONS
# CHILD-MIGRATIONS" (per export) to the results; raw has no server: nan.
results="$work/results"
http_run() {  # round side connections
  local t out before after res n rate
  t="$(wrk_threads "$3")"
  taskset -c "$client_cpus" wrk -t"$t" -c"$3" -d"$warmup" "$url" >/dev/null
  before="$(proc_counters "$server_pid")"
  out="$(taskset -c "$client_cpus" wrk -t"$t" -c"$3" -d"$duration" "$url")"
  after="$(proc_counters "$server_pid")"
  res="$(wrk_result "$out")"
  read -r n rate <<<"$res"
  echo "$1 $2 $3 $rate $(counters_delta "$before" "$after" "$n")" >>"$results"
}
raw_run() {  # round mode drivers connections-compared
  local out rate
  out="$(taskset -c "$client_cpus" "$work/rawdrive" -m "$2" -n "$3" -S "$server_cpus" \
    -s "${duration%s}" -w "${warmup%s}" -f "$work/xport.line")"
  rate="$(awk '/exports\/s/ {print $1}' <<<"$out")"
  [ -n "$rate" ] || { echo "floor_bench: rawdrive said: $out" >&2; exit 1; }
  echo "$1 raw $4 $rate nan nan nan" >>"$results"
}
side() {  # round tarvex|floor|raw
  if [ "$2" = raw ]; then
    raw_run "$1" ownpwd 1 1
    raw_run "$1" fifo 8 8
  else
    start_server "$2" /dev/null
    http_run "$1" "$2" 1
    http_run "$1" "$2" 8
    stop_server
  fi
}

report() {  # ROUND, or all
  python3 - "$results" "$1" <<'PY'
import statistics, sys
rows, want = {}, sys.argv[2]
for line in open(sys.argv[1]):
    f = line.split()
    rows.setdefault(int(f[0]), {})[f[1], int(f[2])] = [float(x) for x in f[3:]]
rounds = sorted(rows) if want == "all" else [int(want)]
def ratio(a, ka, b, kb, i=0):
    return [rows[r][a, ka][i] / rows[r][b, kb][i] for r in rounds]
def med(xs):
    m = statistics.median(xs)
    return f"{m:.3f}" if len(xs) == 1 else f"{m:.3f} ({min(xs):.2f}-{max(xs):.2f})"
def val(side, c, i):
    return statistics.median(rows[r][side, c][i] for r in rounds)
print("round " + " ".join(map(str, rounds)) if want != "all" else
      f"medians of {len(rounds)} rounds (ranges of the per-round ratios in brackets)")
for c, raw in ((1, "raw+pwd"), (8, "rotation")):
    print(f"  c{c}: tarvex {val('tarvex', c, 0):,.0f}/s, floor {val('floor', c, 0):,.0f}/s, "
          f"{raw} {val('raw', c, 0):,.0f}/s; tarvex/floor {med(ratio('tarvex', c, 'floor', c))}, "
          f"tarvex/raw {med(ratio('tarvex', c, 'raw', c))}, floor/raw {med(ratio('floor', c, 'raw', c))}")
for c in (1, 8):
    print(f"  c{c} server CPU per export: tarvex {val('tarvex', c, 1):.1f} us, floor {val('floor', c, 1):.1f} us, "
          f"tarvex/floor {med(ratio('tarvex', c, 'floor', c, 1))}; migrations per export, threads + children: "
          f"tarvex {val('tarvex', c, 2):.2f} + {val('tarvex', c, 3):.2f}, floor {val('floor', c, 2):.2f} + {val('floor', c, 3):.2f}")
PY
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "rounds $rounds x $duration (warm-up $warmup); client on CPUs $client_cpus, servers on CPUs $server_cpus; load average $(load)"
for r in $(seq "$rounds"); do
  order=(tarvex floor raw)
  (( r % 2 )) || order=(raw floor tarvex)
  for s in "${order[@]}"; do side "$r" "$s"; done
  report "$r"
  echo "  load average $(load)"
done
report all
echo "load average at the end $(load)"
