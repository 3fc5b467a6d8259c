#!/usr/bin/env bash
# Builds ln-poll and the scan benchmark in release mode and runs it once:
# ln-poll --scan at 19200, --scan-settings over every common rate and
# format, to the likeliest stations at 115200, 2400 and 1200 and to station
# 200 at 4800 and 2400, on ln-line with ln-sim behind, against their time
# targets. Extra arguments go to ln_bench_scan (say --only single, --only
# far-2400, or --stations 1-20).
# Builds under ${LN_BUILD_ROOT:-<repo>/build}/bench and writes nowhere else.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}/bench

"$root/scripts/setup.sh"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLN_BUILD_BENCHMARKS=ON -DLN_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target ln_bench_scan -j "$(nproc)" >/dev/null
"$out/benchmarks/ln_bench_scan" "$@"
