#!/usr/bin/env bash
# benchmarks/stats_memory.sh [SECONDS]: the memory of a long ln-poll --stats
# run. Polls the simulated controller (--simulate at 921600 baud, without
# pause between passes) with 26 blocks for SECONDS (360 by default: some
# 6,500 replies per block at about 18 passes a second, past the 4,096 reply
# times per block that ln-poll once kept), and prints its resident set size
# every 10 seconds and the growth from the 10-second sample to the last. The reply-time figures
# must not grow with the run: a block's histogram is allocated once.
# LN_POLL=path measures another ln-poll binary; by default a release build
# under ${LN_BUILD_ROOT:-<repo>/build}/bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}/bench
seconds=${1:-360}

poll=${LN_POLL:-}
if [ -z "$poll" ]; then
  "$root/scripts/setup.sh"
  cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLN_BUILD_BENCHMARKS=ON -DLN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$out" --target ln-poll -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
  poll="$out/tools/ln-poll/ln-poll"
fi

# 26 variables 100 registers apart: 26 blocks of one register each.
vars=()
for ((i = 0; i < 26; ++i)); do vars+=("V$((i * 100))"); done

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$poll" --simulate -b 921600 -l 0 --stats "${vars[@]}" >/dev/null 2>"$work/stats" &
pid=$!

rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"; }
echo "stats_memory: $poll, 26 blocks, $seconds s"
printf '%8s %10s\n' "seconds" "RSS KiB"
first=""
last=""
for ((t = 10; t <= seconds; t += 10)); do
  sleep 10
  kill -0 "$pid" 2>/dev/null || { cat "$work/stats" >&2; echo "stats_memory: ln-poll ended early" >&2; exit 1; }
  last=$(rss)
  [ -z "$first" ] && first=$last
  printf '%8d %10d\n' "$t" "$last"
done
kill -INT "$pid"
wait "$pid" || true
# The per-block figures at exit: how many replies each block took.
replies=$(awk '$2 ~ /@/ && $3 ~ /^[0-9]+$/ { n += $3; b++ } END { if (b) printf "%d requests per block", n / b }' "$work/stats")
echo "stats_memory: RSS grew by $((last - first)) KiB from 10 s to $seconds s; ${replies:-no --stats figures}"
