# Shared by the shell tests, sourced after `work` names the test's scratch
# directory: every pid added to `pids` is stopped and reaped, and the scratch
# directory removed, when the test exits; pass and fail count the checks,
# die ends the test at once, and summary NAME prints the counts and gives
# the test's exit status.
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
checks=0
pass() { checks=$((checks + 1)); }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL: $*" >&2; }
die() { echo "FAIL: $*" >&2; exit 1; }

summary() {  # summary NAME
  echo "$1: $((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}
