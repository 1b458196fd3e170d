#!/bin/sh
# Runs libFuzzer targets for a set time, several at once, and prints per
# target the executions and the findings (inputs that crashed, leaked, hung
# or ran out of memory).
#
#   fuzz/run.sh BUILD_DIR SECONDS PARALLEL [TARGET...]
#
# Each target fuzz_NAME of BUILD_DIR/bin starts from its seed corpus
# fuzz/corpus/NAME and keeps what it learns in BUILD_DIR/corpus/NAME (new
# inputs only: the seeds stay as they are); findings go to
# BUILD_DIR/findings/NAME/, the output to BUILD_DIR/logs/NAME.log. A finding
# that was fixed belongs in fuzz/corpus/NAME, with a test in tests/. An input
# that runs longer than FUZZ_TIMEOUT seconds (default 30: on a shared,
# loaded machine a run of milliseconds can stall for seconds) is a finding.
set -eu
build=$1
seconds=$2
parallel=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
  set -- $(cd "$build/bin" && ls fuzz_* | sed 's/^fuzz_//')
fi
mkdir -p "$build/corpus" "$build/findings" "$build/logs"
# The targets' modules live in memory where the host has a memory file
# system: the targets write their inputs as files.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then TMPDIR=/dev/shm; export TMPDIR; fi

for name in "$@"; do echo "$name"; done | xargs -P "$parallel" -I{} sh -c '
  name={}; build="$1"; seconds="$2"; here="$3"; timeout="$4"
  mkdir -p "$build/corpus/$name" "$build/findings/$name"
  dict=""
  [ -f "$here/dict/$name.dict" ] && dict="-dict=$here/dict/$name.dict"
  "$build/bin/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -timeout="$timeout" \
    -rss_limit_mb=2048 -artifact_prefix="$build/findings/$name/" $dict \
    "$build/corpus/$name" "$here/corpus/$name" > "$build/logs/$name.log" 2>&1 || true
' sh "$build" "$seconds" "$here" "${FUZZ_TIMEOUT:-30}"

printf "%-20s %14s %9s\n" target executions findings
status=0
for name in "$@"; do
  runs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$build/logs/$name.log" | tail -1)
  if [ -z "$runs" ]; then
    # A run stopped by a finding prints no final stats; its last status line counts.
    runs=$(sed -n "s/^#\([0-9]*\).*/\1/p" "$build/logs/$name.log" | tail -1)
  fi
  findings=$(find "$build/findings/$name" -type f | wc -l)
  [ "$findings" -eq 0 ] || status=1
  printf "%-20s %14s %9s\n" "$name" "${runs:-?}" "$findings"
done
exit $status
