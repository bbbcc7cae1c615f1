#!/usr/bin/env bash
# Access-control benchmarks, run by hand (CI does not run them), on loopback
# only and bounded in time:
#   1. requests/s of signed pings against open-access pings (goal: signed at
#      least 90% of open);
#   2. basic authentication against a bcrypt cost-10 entry at 64 connections
#      while a second client's signed pings keep being answered (goal: their
#      99th percentile latency at most 10 ms).
# Usage: bench/auth_bench.sh [path/to/tarvex]   (default: build/tarvex)
# Environment: DURATION (length of each wrk run, default 10s), ROUNDS (step 1
# alternates open and signed runs this often and takes medians, default 3),
# THREADS (wrk threads, default 4), CONNECTIONS (step 1, default 64).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tarvex}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}

for tool in wrk htpasswd curl python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "no server binary at $bin (build it first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-auth-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_server NAME CONFIG_TEXT: starts a server, sets $port to its port.
start_server() {
  local name=$1 config=$2
  port=$(free_port)
  printf 'listen_address = "127.0.0.1:%s"\n%s' "$port" "$config" >"$work/$name.toml"
  "$bin" -config "$work/$name.toml" 2>"$work/$name.log" >/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.1
  done
  echo "server $name did not start:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

rps() { awk '/^Requests\/sec:/ {print $2}'; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

secret="bench-secret"
htpasswd -b -c -B -C 10 "$work/htpasswd" bench "bench password" 2>/dev/null
credentials=$(printf '%s' "bench:bench password" | base64 -w0)

start_server open ""
open_port=$port
start_server signed "signed_query_secret = \"$secret\"
"
signed_port=$port
start_server both "signed_query_secret = \"$secret\"
basic_auth_htpasswd_file = \"$work/htpasswd\"
"
both_port=$port

expiry=$(( $(date +%s) + 86400 ))
signed_target=$("$bin" -config "$work/signed.toml" -sign-query "/api/v1/ping?x=$expiry")
[ "$(curl -s "http://127.0.0.1:$signed_port$signed_target")" = '"pong"' ] ||
  { echo "signed ping refused" >&2; exit 1; }
[ "$(curl -s -H "Authorization: Basic $credentials" "http://127.0.0.1:$both_port/api/v1/ping")" = '"pong"' ] ||
  { echo "basic auth refused" >&2; exit 1; }

echo "== 1. signed vs open pings: $connections connections, $threads threads, $rounds x $duration each"
open_runs=() signed_runs=()
for _ in $(seq 1 "$rounds"); do
  open_runs+=("$(wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$open_port/api/v1/ping" | rps)")
  signed_runs+=("$(wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$signed_port$signed_target" | rps)")
done
open_rps=$(printf '%s\n' "${open_runs[@]}" | median)
signed_rps=$(printf '%s\n' "${signed_runs[@]}" | median)
echo "open:   ${open_runs[*]} requests/s, median $open_rps"
echo "signed: ${signed_runs[*]} requests/s, median $signed_rps"
awk -v s="$signed_rps" -v o="$open_rps" 'BEGIN { r = 100 * s / o;
  printf "signed/open: %.1f%% (goal: at least 90%%) %s\n", r, (r >= 90 ? "ok" : "BELOW GOAL") }'

echo "== 2. bcrypt cost-10 basic auth at 64 connections, signed pings beside it, $duration"
both_target=$("$bin" -config "$work/both.toml" -sign-query "/api/v1/ping?x=$expiry")
wrk -t"$threads" -c64 -d"$duration" -H "Authorization: Basic $credentials" \
  "http://127.0.0.1:$both_port/api/v1/ping" >"$work/bcrypt.out" &
bcrypt_pid=$!
pids+=("$bcrypt_pid")
sleep 1  # let the blocking pool fill before measuring the pings
wrk -t1 -c1 -d"$duration" --latency "http://127.0.0.1:$both_port$both_target" >"$work/ping.out"
wait "$bcrypt_pid"
echo "bcrypt logins: $(rps <"$work/bcrypt.out") requests/s"
awk '/Non-2xx/ {print "bcrypt logins refused: " $0}' "$work/bcrypt.out"
echo "pings beside them: $(rps <"$work/ping.out") requests/s; latency percentiles:"
awk '/Latency Distribution/ {on = 1; next} on && /%/ {print "  " $0} on && !/%/ {on = 0}' "$work/ping.out"
max=$(awk '/^ +Latency/ {print $4}' "$work/ping.out")
p99=$(awk '/^ +99%/ {print $2}' "$work/ping.out")
echo "ping max latency: $max"
python3 - "$p99" <<'PY'
import sys
t = sys.argv[1]
ms = float(t[:-2]) if t.endswith("ms") else float(t[:-2]) / 1000 if t.endswith("us") else float(t[:-1]) * 1000
print(f"ping p99: {ms:.2f} ms (goal: at most 10 ms) {'ok' if ms <= 10 else 'ABOVE GOAL'}")
PY
