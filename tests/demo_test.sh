#!/usr/bin/env bash
# scripts/demo with a built server (TARVEX_DEMO_BINARY, so nothing is
# installed or built): on a port that another server holds it ends with a
# message that names the port and TARVEX_DEMO_PORT and prints no URL; on a
# free port the URLs it prints, and the README's API examples, answer at
# once, SIGTERM stops the server, and
# a second run reuses the one data folder and leaves the temporary directory
# empty.
#
#   demo_test.sh SOURCE_DIR TARVEX_BINARY
#
# Needs curl. Every process it starts is stopped by its pid; the scratch
# directory is removed at the end.
set -euo pipefail

src=${1:?usage: demo_test.sh SOURCE_DIR TARVEX_BINARY}
bin=${2:?usage: demo_test.sh SOURCE_DIR TARVEX_BINARY}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-demo-test.XXXXXX")
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

contains() {  # contains WHAT TEXT NEEDLE
  if [[ "$2" == *"$3"* ]]; then pass; else fail "$1: [$3] not in [$2]"; fi
}

mkdir -p "$work/tmp"
# The demo's environment, without the port. A command rather than a shell
# function, so that $! of a run in the background is the demo itself.
demo_env=(env TMPDIR="$work/tmp" TARVEX_DEMO_BINARY="$bin" TARVEX_DEMO_DATA="$work/data")
answers_tarvex() {
  curl -s -o /dev/null -D - "http://127.0.0.1:$1/" 2>/dev/null | grep -qi '^Server: tarvex'
}

# --- A port that another server holds ----------------------------------------
# The other server is a tarvex too, so that only the demo's own server counts.
for attempt in 1 2 3 4 5 6 7 8; do
  taken=$((20000 + RANDOM % 40000))
  printf 'listen_address = "127.0.0.1:%s"\n' "$taken" >"$work/other.toml"
  "$bin" -config "$work/other.toml" 2>"$work/other.log" &
  other=$!
  pids+=("$other")
  for _ in $(seq 1 100); do
    answers_tarvex "$taken" && break
    kill -0 "$other" 2>/dev/null || break
    sleep 0.1
  done
  answers_tarvex "$taken" && kill -0 "$other" 2>/dev/null && break
  kill "$other" 2>/dev/null || true
  wait "$other" 2>/dev/null || true
  [ "$attempt" -lt 8 ] || die "no free port for the other server"
done

status=0
"${demo_env[@]}" TARVEX_DEMO_PORT="$taken" "$src/scripts/demo" >"$work/taken.out" 2>"$work/taken.err" || status=$?
if [ "$status" -eq 1 ]; then pass; else fail "demo on a taken port exited $status, want 1"; fi
err=$(cat "$work/taken.err")
contains "message on a taken port" "$err" "port $taken is taken"
contains "message on a taken port" "$err" "TARVEX_DEMO_PORT"
if grep -q 'http://' "$work/taken.out"; then fail "demo on a taken port printed URLs: $(cat "$work/taken.out")"; else pass; fi
answers_tarvex "$taken" && pass || fail "the other server stopped answering"

status=0
"${demo_env[@]}" TARVEX_DEMO_PORT=abc "$src/scripts/demo" >/dev/null 2>"$work/bad.err" || status=$?
if [ "$status" -eq 2 ]; then pass; else fail "demo with TARVEX_DEMO_PORT=abc exited $status, want 2"; fi
contains "message for a bad port" "$(cat "$work/bad.err")" "TARVEX_DEMO_PORT must be a port number"

# --- A free port ------------------------------------------------------------------
# run_demo N: starts the demo on a free port, waits for its URLs; sets port,
# demo_pid and out.
run_demo() {
  local n=$1 attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    out="$work/run$n.out"
    "${demo_env[@]}" TARVEX_DEMO_PORT="$port" "$src/scripts/demo" >"$out" 2>"$work/run$n.err" &
    demo_pid=$!
    pids+=("$demo_pid")
    for _ in $(seq 1 600); do
      grep -q 'Ctrl-C stops the server' "$out" && return 0
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$demo_pid" 2>/dev/null || true
    grep -q "port $port is taken" "$work/run$n.err" ||
      die "the demo did not start: $(cat "$out" "$work/run$n.err")"
  done
  die "no free port for the demo"
}

# url NAME: the URL that the demo printed after "NAME:".
url() { sed -n "s|^ *$1: *\(http://[^ ]*\)\$|\1|p" "$out"; }

run_demo 1
for name in "index page" graph export listing; do
  [ -n "$(url "$name")" ] && pass || fail "no $name URL in: $(cat "$out")"
done
# Printed once the server listens: the first request succeeds.
index=$(curl -s -w '\n%{http_code}' "$(url "index page")" || true)
contains "index page" "$index" "<h1>tarvex</h1>"
contains "index page status" "$(tail -n 1 <<<"$index")" "200"
graph=$(curl -s -w '\n%{http_code} %{content_type}' "$(url graph)" || true)
contains "graph" "$graph" "<svg"
contains "graph status" "$(tail -n 1 <<<"$graph")" "200 image/svg+xml"
export_body=$(curl -s -w '\n%{http_code}' "$(url export)" || true)
contains "export" "$export_body" '"meta"'
contains "export status" "$(tail -n 1 <<<"$export_body")" "200"
listing=$(curl -s "$(url listing)" || true)
contains "listing" "$listing" '"hosts/web1.rrd:in"'
contains "listing" "$listing" '"router.rrd:out"'

# collectd's files, as docs/collectd.md uses them: a DERIVE counter turned
# into bits per second, and the listing by a glob over collectd's layout.
collectd=$(curl -s -G "$(url "index page")api/v1/xport" --data-urlencode 'start=now-1h' \
  --data-urlencode 'xport=DEF:rx=collectd/web1/interface-eth0/if_octets.rrd:rx:AVERAGE CDEF:rxbits=rx,8,* XPORT:rxbits:received' || true)
contains "collectd export" "$collectd" '"legend": [      "received"'
if grep -Eq '\[ [1-9][.0-9]*e\+0[5-7] \]' <<<"$collectd"; then pass; else fail "collectd export holds no rate in bits per second: $collectd"; fi
collectd_list=$(curl -s "$(url "index page")api/v1/list_metrics?glob=collectd/*/interface-*/if_octets.rrd:*" || true)
expect_list='["collectd/db1/interface-eth0/if_octets.rrd:rx","collectd/db1/interface-eth0/if_octets.rrd:tx","collectd/web1/interface-eth0/if_octets.rrd:rx","collectd/web1/interface-eth0/if_octets.rrd:tx"]'
if [ "$collectd_list" == "$expect_list" ]; then pass; else fail "collectd listing: $collectd_list"; fi

# The README's API examples work on the demo as they stand: every quoted
# URL of its API section, on the demo's port, answers 200 with a body.
readme_urls=$(sed -n '/^## API$/,/^## /s|^curl .*'"'"'http://127\.0\.0\.1:9191\(/[^'"'"']*\)'"'"'.*|\1|p' "$src/README.md")
[ "$(wc -l <<<"$readme_urls")" -ge 6 ] && pass || fail "too few API examples found in README.md: $readme_urls"
while read -r target; do
  answer=$(curl -s -o "$work/readme.body" -w '%{http_code}' "$(url "index page")${target#/}" || true)
  if [ "$answer" = 200 ] && [ -s "$work/readme.body" ] && ! printf "[]" | cmp -s - "$work/readme.body"; then
    pass
  else
    fail "README example $target: $answer $(head -c 200 "$work/readme.body")"
  fi
done <<<"$readme_urls"

# The index page's examples work on the demo's data as they stand.
for field in xport graph; do
  example=$(sed -n "s/.*name=\"$field\"[^>]*placeholder=\"\([^\"]*\)\".*/\1/p" <<<"$index")
  [ -n "$example" ] || { fail "no $field placeholder on the index page"; continue; }
  encoded=$(sed -e 's/%/%25/g' -e 's/+/%2B/g' -e 's/ /+/g' -e 's/#/%23/g' -e 's/&/%26/g' <<<"$example")
  answer=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$(url "index page")api/v1/$field?$field=$encoded" || true)
  case "$field" in
    xport) contains "index example $example" "$answer" "200 application/json" ;;
    graph) contains "index example $example" "$answer" "200 image/svg+xml" ;;
  esac
done

kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
if [ "$status" -eq 0 ]; then pass; else fail "demo stopped by SIGTERM exited $status, want 0"; fi
if answers_tarvex "$port"; then fail "the demo's server still answers after the demo ended"; else pass; fi

# A second run makes the data anew in the same folder.
run_demo 2
kill -TERM "$demo_pid"
wait "$demo_pid" || true
files=$(cd "$work/data" && find . -type f | sort | tr '\n' ' ')
expect="./rrd/collectd/db1/interface-eth0/if_octets.rrd ./rrd/collectd/db1/load/load.rrd ./rrd/collectd/web1/interface-eth0/if_octets.rrd ./rrd/collectd/web1/load/load.rrd ./rrd/hosts/db1.rrd ./rrd/hosts/web1.rrd ./rrd/hosts/web2.rrd ./rrd/router.rrd ./tarvex.log ./tarvex.toml "
if [ "$files" == "$expect" ]; then pass; else fail "data folder after two runs: [$files], want [$expect]"; fi
left=$(ls -A "$work/tmp")
if [ -z "$left" ]; then pass; else fail "left in the temporary directory: $left"; fi

summary demo_test
