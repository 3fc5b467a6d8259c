#!/usr/bin/env bash
# Long fuzzing runs: fuzz/run.sh [seconds] [corpus folder] [workers per target]
# Runs every target for the given time (default 1200 s) in parallel, each with
# its workers, keeping the corpus outside the repository (default
# ${LN_BUILD_ROOT:-<repo>/build}/fuzz-corpus/<target>). Prints the executions
# of each target; any failing input is left beside the corpus.
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${1:-1200}
corpus=${2:-$fuzz_out/fuzz-corpus}
workers=${3:-4}

fuzz_configure_and_build
pids=()
for t in "${fuzz_targets[@]}"; do
  mkdir -p "$corpus/$t" "$corpus/logs/$t"
  rm -f "$corpus/logs/$t"/*.log
  (cd "$corpus/logs/$t" &&
     exec "$fuzz_build/fuzz/fuzz_$t" "${fuzz_options[@]}" -max_total_time="$seconds" \
       -jobs="$workers" -workers="$workers" -artifact_prefix="$corpus/failure-$t-" \
       "$corpus/$t" "$fuzz_root/fuzz/seeds/$t" >/dev/null 2>&1) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${fuzz_targets[@]}"; do
  runs=$(cat "$corpus/logs/$t"/fuzz-*.log 2>/dev/null | grep -o 'stat::number_of_executed_units: [0-9]*' \
         | awk '{s += $2} END {print s + 0}')
  failures=$(find "$corpus" -maxdepth 1 -name "failure-$t-*" | wc -l)
  echo "fuzz_$t: $runs executions, $failures failing inputs"
  [ "$failures" -eq 0 ] || status=1
done
exit $status
