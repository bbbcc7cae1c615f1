#!/usr/bin/env bash
# Ping throughput and tail latency of tarvex against nginx answering the same
# bytes, side by side on loopback: wrk with keep-alive connections pinned to
# CPUs of its own, both servers pinned to the same remaining CPUs (nginx with
# one worker per server CPU, tarvex with one event loop per usable CPU),
# rounds alternating which server goes first. Each round gives the ratios
# tarvex/nginx of throughput, p99 latency and CPU time per request; the
# figures are the medians of those per-round ratios (and of each server's
# own figures). Both servers log every request to a file (truncated after
# each round). The CPU time per request holds steady when other work shares
# the machine, unlike throughput.
#
# Usage: bench/ping_bench.sh [path/to/tarvex]
# Environment: ROUNDS (5), DURATION (10s), THREADS (one per client CPU),
#              CONNECTIONS (64), WARMUP (2s), NGINX (nginx); CLIENT_CPUS and
#              SERVER_CPUS (taskset lists, e.g. 10-14 and 0-9; by default
#              the last third of the CPUs for wrk, the rest for the servers,
#              see bench/cpus.py).
# Run by hand; needs wrk, nginx, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
tarvex="${1:-$here/../build/tarvex}"
rounds="${ROUNDS:-5}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
warmup="${WARMUP:-2s}"
nginx_bin="${NGINX:-nginx}"
read -r client_cpus server_cpus client_n server_n < <(python3 "$here/cpus.py")
threads="${THREADS:-$client_n}"
client_pin=(taskset -c "$client_cpus")
server_pin=(taskset -c "$server_cpus")
nginx_workers="$server_n"

require_tools ping_bench wrk "$nginx_bin" taskset python3
require_server ping_bench "$tarvex"

make_workdir ping-bench

tarvex_port="$(free_port)"
nginx_port="$(free_port)"

cat >"$work/tarvex.toml" <<EOF
listen_address = "127.0.0.1:$tarvex_port"
EOF
"${server_pin[@]}" "$tarvex" -config "$work/tarvex.toml" 2>>"$work/tarvex.log" &
pids+=($!)
tarvex_pid=$!

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/ping {
      default_type "text/json; charset=utf8";
      add_header Access-Control-Allow-Origin "*";
      add_header Access-Control-Allow-Methods "*";
      add_header Access-Control-Allow-Headers "*";
      add_header Access-Control-Allow-Credentials "true";
      return 200 '"pong"';
    }
  }
}
EOF
"${server_pin[@]}" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
nginx_pid=$!

wait_port "$tarvex_port" "$tarvex_pid"
wait_port "$nginx_port" "$nginx_pid"

# The same answer from both, apart from the Server, Date and Connection lines.
for port in "$tarvex_port" "$nginx_port"; do
  body="$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen("http://127.0.0.1:%s/api/v1/ping" % sys.argv[1]).read().decode())' "$port")"
  [ "$body" = '"pong"' ] || { echo "ping_bench: port $port answered $body" >&2; exit 1; }
done

url_of() { echo "http://127.0.0.1:$1/api/v1/ping"; }

run_wrk() {  # name port round pid
  local before after
  before="$(cpu_seconds "$4")"
  "${client_pin[@]}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$(url_of "$2")" >"$work/$1.$3.wrk"
  after="$(cpu_seconds "$4")"
  echo "$before $after" >"$work/$1.$3.cpu"
  : >"$work/tarvex.log"
  : >"$work/nginx/access.log"
}

echo "wrk on CPUs $client_cpus ($threads threads), both servers on CPUs $server_cpus; warming up ($warmup each)"
"${client_pin[@]}" wrk -t"$threads" -c"$connections" -d"$warmup" "$(url_of "$tarvex_port")" >/dev/null
"${client_pin[@]}" wrk -t"$threads" -c"$connections" -d"$warmup" "$(url_of "$nginx_port")" >/dev/null

cut -d' ' -f1-3 /proc/loadavg >"$work/load.start"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    run_wrk tarvex "$tarvex_port" "$round" "$tarvex_pid"
    run_wrk nginx "$nginx_port" "$round" "$nginx_pid"
  else
    run_wrk nginx "$nginx_port" "$round" "$nginx_pid"
    run_wrk tarvex "$tarvex_port" "$round" "$tarvex_pid"
  fi
  echo "round $round/$rounds done"
done

python3 - "$work" "$rounds" <<'EOF'
import os, re, statistics, sys

work, rounds = sys.argv[1], int(sys.argv[2])
units = {"us": 1.0, "ms": 1000.0, "s": 1000000.0}

def parse(base):
    text = open(base + ".wrk").read()
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    p99 = float(m.group(1)) * units[m.group(2)]
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    before, after = map(float, open(base + ".cpu").read().split())
    cpu_us = (after - before) * 1e6 / max(requests, 1)
    errors = re.findall(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", text)
    return rps, p99, cpu_us, "; ".join(errors)

runs = {name: [parse(f"{work}/{name}.{r}") for r in range(1, rounds + 1)] for name in ("tarvex", "nginx")}
for name in runs:
    for r, (rps, p99, cpu, err) in enumerate(runs[name], 1):
        print(f"  {name:6} round {r}: {rps:10.0f} req/s   p99 {p99:9.1f} us   {cpu:6.2f} CPU-us/req   {err}")
print()
for name in runs:
    rps, p99, cpu = (statistics.median(x[i] for x in runs[name]) for i in range(3))
    print(f"{name:6} median {rps:10.0f} req/s   median p99 {p99:9.1f} us   median {cpu:6.2f} CPU-us/req")
ratios = [[t[i] / n[i] for t, n in zip(runs["tarvex"], runs["nginx"])] for i in range(3)]
for label, values in zip(("throughput", "p99 latency", "CPU per request"), ratios):
    print(f"ratio tarvex/nginx, {label:15}: median {statistics.median(values):.3f}   "
          f"(rounds: {' '.join(f'{v:.3f}' for v in values)})")
print(f"load average at start {open(work + '/load.start').read().strip()}, at end "
      f"{' '.join(open('/proc/loadavg').read().split()[:3])} ({os.cpu_count()} CPUs)")
EOF
