#!/usr/bin/env bash
# scripts/soak.sh [MINUTES] [PARALLEL]: builds ln-soak and runs PARALLEL soaks
# side by side for MINUTES each (defaults 10 and 1), each with its own line,
# controller and engine; every other one at 115200 baud, the first at 19200.
# Prints one table of the figures; exit 0 only when every check held in
# every run. SOAK_SEED sets the first seed (the others follow it);
# SOAK_FAULTS the kinds of fault drawn (ln-soak --faults; all by default),
# SOAK_WRITE_ELEMENTS the most elements one write carries (3 by default);
# SOAK_LINE_LOG=1 keeps each line's byte log beside the results. The results
# folder (under $TMPDIR, /tmp by default) is removed when every check held
# and no line log was asked for; otherwise the last line says where it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}
minutes=${1:-10}
parallel=${2:-1}
seed=${SOAK_SEED:-$(date +%s)}
jobs=${LN_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

if [ -z "${SOAK_NO_BUILD:-}" ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$out/plain" -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$out/plain" -j "$jobs" --target ln-soak >/dev/null
fi
soak="$out/plain/tests/soak/ln-soak"
runs=$(mktemp -d "${TMPDIR:-/tmp}/ln-soak.XXXXXX")
seconds=$(awk -v m="$minutes" 'BEGIN { print m * 60 }')
echo "soak: $parallel run(s) of $minutes min, seeds from $seed, logs in $runs (removed if every check holds, unless SOAK_LINE_LOG is set)" >&2

pids=()
for ((i = 0; i < parallel; i++)); do
  baud=19200
  [ $((i % 2)) -eq 1 ] && baud=115200
  "$soak" --seconds "$seconds" --baud "$baud" --seed $((seed + i)) ${SOAK_LINE_LOG:+--log "$runs/line-$i.log"} \
    ${SOAK_FAULTS:+--faults "$SOAK_FAULTS"} ${SOAK_WRITE_ELEMENTS:+--write-elements "$SOAK_WRITE_ELEMENTS"} \
    >"$runs/run-$i.json" 2>"$runs/run-$i.err" &
  pids+=($!)
done
failed=0
for ((i = 0; i < parallel; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "soak: run $i (seed $((seed + i))) failed:" >&2
    sed 's/^/  /' "$runs/run-$i.err" >&2
  fi
done

"$root/scripts/soak_table.sh" "$runs"/run-*.json
# The runs' logs are kept when a check failed, to look into, or when the
# line logs were asked for.
if [ "$failed" -eq 0 ] && [ -z "${SOAK_LINE_LOG:-}" ]; then
  rm -rf "$runs"
  echo "soak: every check held" >&2
elif [ "$failed" -eq 0 ]; then
  echo "soak: every check held; the logs are in $runs" >&2
else
  echo "soak: FAILED: the runs' logs are kept in $runs" >&2
fi
exit "$failed"
