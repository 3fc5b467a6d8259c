#!/usr/bin/env bash
# A short run of every fuzz target from its seeds, part of scripts/test.sh:
# fails on any sanitizer report, broken invariant, time-out or runaway memory.
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=${LN_FUZZ_SMOKE_SECONDS:-10}   # per target

fuzz_configure_and_build
work=$(mktemp -d "$fuzz_out/fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for t in "${fuzz_targets[@]}"; do
  mkdir -p "$work/$t"
  # New inputs go to the scratch folder; the seeds in the repository stay as they are.
  if "$fuzz_build/fuzz/fuzz_$t" "${fuzz_options[@]}" -max_total_time="$seconds" \
       -artifact_prefix="$fuzz_out/fuzz-smoke-$t-" "$work/$t" "$fuzz_root/fuzz/seeds/$t" >"$work/$t.log" 2>&1; then
    echo "fuzz_$t: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.log" | grep -o '[0-9]*$') executions, no failure"
  else
    echo "fuzz_$t FAILED; the input is under $fuzz_out/fuzz-smoke-$t-*" >&2
    tail -40 "$work/$t.log" >&2
    status=1
  fi
done
exit $status
