#!/usr/bin/env bash
# The long soak: a million mixed requests (of every twenty: ten pings, six
# exports, two graphs, two listings) on 64 kept connections against the built
# server and the real rrdtool. Every answer is checked; the server's
# descriptors, threads, child processes and resident memory are printed at
# each tenth of the run and compared, once the server has settled, after the
# first tenth and at the end. CI runs the same test with 30,000 requests.
#
# Usage: bench/soak.sh [build-dir]
# Environment: REQUESTS (1000000), CONNECTIONS (64).
# Run by hand; build first: cmake --build <build-dir> --target tarvex e2e_fault_test
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
test_bin="$build/tests/e2e_fault_test"
server="$build/tarvex"
for f in "$test_bin" "$server"; do
  [ -x "$f" ] || { echo "soak: no $f (build tarvex and e2e_fault_test first)" >&2; exit 1; }
done

export TARVEX_SOAK_REQUESTS="${REQUESTS:-1000000}"
export TARVEX_SOAK_CONNECTIONS="${CONNECTIONS:-64}"
export TARVEX_BINARY="$server"
export TARVEX_SOURCE_DIR="$here/.."
exec "$test_bin" --gtest_filter='SoakTest.*'
