#!/usr/bin/env bash
# Builds ln-poll and the scan benchmark in release mode and runs it once:
# ln-poll --scan at 19200, --scan-settings over every common rate and
# format, and --scan-settings to a controller at 9600 8N2 (the last of the
# 19200 and 9600 settings: its find within 30 s), on ln-line with ln-sim
# behind, against their time targets. Extra arguments go to ln_bench_scan
# (say --only single, --only 9600, or --stations 1-20).
# Builds under ${LN_BUILD_ROOT:-<repo>/build}/bench and writes nowhere else.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}/bench

"$root/scripts/setup.sh"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLN_BUILD_BENCHMARKS=ON -DLN_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target ln_bench_scan -j "$(nproc)" >/dev/null
"$out/benchmarks/ln_bench_scan" "$@"
