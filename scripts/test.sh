#!/usr/bin/env bash
# Builds everything and passes every test: a plain build, one under
# AddressSanitizer + UndefinedBehaviorSanitizer, one under ThreadSanitizer,
# the fuzzers' smoke run, the 32-bit ARM build under emulation, and the
# Debian packages (built, installed here, used, removed; lintian).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}   # set it to build elsewhere than ./build
jobs=${LN_JOBS:-$(nproc)}
"$root/scripts/setup.sh"

run_suite() {
  local name=$1; shift
  local dir="$out/$name"
  echo "=== $name"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

run_suite plain -DLN_BUILD_BENCHMARKS=ON
# A minute of the whole chain under every fault, on the plain build: one
# soak at 19200 baud and one at 115200, side by side.
echo "=== soak"
SOAK_NO_BUILD=1 LN_BUILD_ROOT="$out" "$root/scripts/soak.sh" 1 2
run_suite asan \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" run_suite tsan \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread"

if [ -x "$root/fuzz/smoke.sh" ]; then
  echo "=== fuzz smoke"
  "$root/fuzz/smoke.sh"
fi
if [ -x "$root/scripts/cross-arm.sh" ]; then
  echo "=== armhf"
  "$root/scripts/cross-arm.sh"
fi
echo "=== packages"
"$root/scripts/package.sh"
"$root/tests/packages/check_packages.sh" "$out/packages" "$root/docs/examples"
echo "=== all suites passed"
