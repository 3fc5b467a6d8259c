#!/bin/sh
# Long simulation runs: COUNT schedules from seed FROM, split over every
# core; prints each failing seed with its shrunk schedule, the limits of
# RTU met (CRC collisions, answers past the guard) and the schedules per
# second. Without FROM the seeds are fresh:
# their base is the clock's microsecond, printed, so a failure replays.
#   tests/simulation/long_run.sh BUILD_DIR [COUNT [FROM [JOBS]]]
set -eu
build=${1:?usage: long_run.sh BUILD_DIR [COUNT [FROM [JOBS]]]}
count=${2:-1000000}
from=${3:-$(date +%s%6N)}
jobs=${4:-$(nproc)}
sim="$build/tests/simulation/ln_simulation"
[ -x "$sim" ] || { echo "long_run.sh: no $sim (build the ln_simulation target)" >&2; exit 2; }
echo "$count schedules from seed $from on $jobs cores"
slice=$(( (count + jobs - 1) / jobs ))
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
start=$(date +%s.%N)
i=0
while [ "$i" -lt "$jobs" ]; do
  first=$(( from + i * slice ))
  n=$slice
  [ $(( i * slice + n )) -gt "$count" ] && n=$(( count - i * slice ))
  [ "$n" -gt 0 ] && "$sim" --from "$first" --count "$n" > "$out/$i" 2>&1 &
  i=$(( i + 1 ))
done
status=0
wait || status=1
end=$(date +%s.%N)
cat "$out"/* | grep -v ' schedules from seed ' || true
broken=$(cat "$out"/* | grep -c '^seed .* broke the promise' || true)
# Each slice's last line: "N schedules from seed S, F frames, B broken,
# C CRC collisions (R per million frames), P answers past the guard, ..."
cat "$out"/* | grep ' schedules from seed ' | awk -v n="$count" -v s="$start" -v e="$end" -v b="$broken" -v j="$jobs" '
  { frames += $6; collisions += $10; late += $17 }
  END {
    printf "%d schedules on %d cores, %d frames, %d broken, %d CRC collisions (%.2f per million frames), %d answers past the guard, %.1f s, %.0f schedules/s\n",
      n, j, frames, b, collisions, frames ? 1e6 * collisions / frames : 0, late, e - s, n / (e - s) }'
[ "$broken" -eq 0 ] && [ "$status" -eq 0 ]
