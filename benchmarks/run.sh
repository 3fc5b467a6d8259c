#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints one table: every figure
# beside its target, the line-efficiency rows on ln-line (the emulated wire)
# among them. Figures are medians over the repetitions; extra
# arguments go to the benchmark binary (say --benchmark_filter=Exchange).
# Repetitions run interleaved in random order, so that a slow spell of a
# shared machine spreads over all figures instead of spoiling one ratio.
# Builds under ${LN_BUILD_ROOT:-<repo>/build}/bench and writes nowhere else.
# --asan first: the same run built with AddressSanitizer and
# UndefinedBehaviorSanitizer (under .../bench-asan), which stops at the
# first fault; its timings are not figures, only its clean end counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}/bench
repetitions=${LN_BENCH_REPETITIONS:-10}
flags=()
if [ "${1:-}" = --asan ]; then
  shift
  out+=-asan
  sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  flags=("-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=$sanitize" "-DCMAKE_SHARED_LINKER_FLAGS=$sanitize")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
fi

"$root/scripts/setup.sh"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLN_BUILD_BENCHMARKS=ON -DLN_BUILD_TESTS=OFF "${flags[@]}" >/dev/null
cmake --build "$out" --target ln_bench -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null

log="$out/ln_bench.log"
"$out/benchmarks/ln_bench" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  "$@" >"$log" 2>&1 || status=$?
sed -n '/^Figure (median)/,$p' "$log"
echo "full output: $log"
if [ "${status:-0}" -ne 0 ]; then
  # A sanitizer's report or a failed repetition: the end of the log says which.
  tail -40 "$log" >&2
  echo "ln_bench FAILED (status $status)" >&2
  exit "$status"
fi
