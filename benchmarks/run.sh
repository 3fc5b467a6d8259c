#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints one table: every figure
# beside its target, the line-efficiency rows on ln-line (the emulated wire)
# among them. Figures are medians over the repetitions; extra
# arguments go to the benchmark binary (say --benchmark_filter=Exchange).
# Repetitions run interleaved in random order, so that a slow spell of a
# shared machine spreads over all figures instead of spoiling one ratio.
# Builds under ${LN_BUILD_ROOT:-<repo>/build}/bench and writes nowhere else.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}/bench
repetitions=${LN_BENCH_REPETITIONS:-10}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLN_BUILD_BENCHMARKS=ON -DLN_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" --target ln_bench -j "$(nproc)" >/dev/null

log="$out/ln_bench.log"
"$out/benchmarks/ln_bench" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  "$@" 2>&1 | tee "$log" | sed -n '/^Figure (median)/,$p'
echo "full output: $log"
