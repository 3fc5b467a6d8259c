#!/usr/bin/env bash
# Checks the layout of the lines changed, then builds everything and passes
# every test: a plain build, one under AddressSanitizer +
# UndefinedBehaviorSanitizer, one under ThreadSanitizer, the fuzzers' smoke
# run, the 32-bit ARM build under emulation, and the Debian packages (built,
# installed here, used, removed; lintian).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}   # set it to build elsewhere than ./build
jobs=${LN_JOBS:-$(nproc)}
mkdir -p "$out"
# What the stages' builds and tools print goes to a log of each, shown
# whole only when that step fails: a passing run is one line per stage.
logged() {
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    cat "$log"
    echo "--- failed: $* (its output above, kept in $log)"
    return 1
  fi
}
stage=setup
rm -f "$out"/{setup,soak,fuzz-smoke,armhf,release,packages,packages-check}.log
logged "$out/setup.log" "$root/scripts/setup.sh"

# The result line of every stage so far, printed again at the end.
results=()
stage=""
recap() {
  local status=$?
  echo "=== results"
  printf '%s\n' "${results[@]}"
  [ "$status" -ne 0 ] && echo "FAILED in stage $stage"
  exit "$status"
}
trap recap EXIT

# The plain build's tests are the reference: every other stage names what it
# leaves out of them, and why (scripts/ctest_stage.sh).
export LN_CTEST_REFERENCE="$out/plain/ctest-tests.txt"
export LN_JOBS=$jobs
# Every build of this command holds the tree to its warnings as errors
# (cmake/warnings.cmake); the stages' scripts pass it on to CMake.
export LN_WERROR=ON

run_suite() {
  local name=$1; shift
  local dir="$out/$name"
  stage=$name
  : >"$out/$name-build.log"
  logged "$out/$name-build.log" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DLN_WERROR=ON "$@"
  logged "$out/$name-build.log" cmake --build "$dir" -j "$jobs"
  "$root/scripts/ctest_stage.sh" "$name" "$dir" | tee "$out/$name.result"
  mapfile -t -O ${#results[@]} results <"$out/$name.result"
}

# The lines changed since the check came in, as .clang-format lays them out:
# first, since it takes a second.
echo "=== format"
stage=format
mkdir -p "$out"
"$root/scripts/check_format.sh" | tee "$out/format.result"
mapfile -t -O ${#results[@]} results < <(tail -n 1 "$out/format.result")

rm -f "$LN_CTEST_REFERENCE"
run_suite plain -DLN_BUILD_BENCHMARKS=ON
# A minute of the whole chain under every fault, on the plain build: one
# soak at 19200 baud and one at 115200, side by side.
stage=soak
SOAK_NO_BUILD=1 LN_BUILD_ROOT="$out" logged "$out/soak.log" "$root/scripts/soak.sh" 1 2
results+=("soak: 2 runs of 1 minute, every check held")
echo "${results[-1]}"
run_suite asan \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" run_suite tsan \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread"

if [ -x "$root/fuzz/smoke.sh" ]; then
  stage="fuzz smoke"
  logged "$out/fuzz-smoke.log" "$root/fuzz/smoke.sh"
  results+=("fuzz smoke: every target ran without a failure")
  echo "${results[-1]}"
fi
if [ -x "$root/scripts/cross-arm.sh" ]; then
  stage=armhf
  logged "$out/armhf.log" "$root/scripts/cross-arm.sh"
  cat "$out/armhf.result"
  mapfile -t -O ${#results[@]} results <"$out/armhf.result"
fi
# The packages' Release builds, hardened as Debian builds them, with the
# tests and benchmarks built in the same folders: every build type a
# packager or a panel maker picks compiles, on both architectures. Built
# only: the suite ran on the plain and armhf builds already.
stage=release
logged "$out/release.log" "$root/scripts/package.sh" --with-tests --build-only
results+=("release: everything, tests included, compiled in Release for amd64 and armhf")
echo "${results[-1]}"
stage=packages
logged "$out/packages.log" "$root/scripts/package.sh" --with-tests
logged "$out/packages-check.log" "$root/tests/packages/check_packages.sh" "$out/packages" "$root/docs/examples"
results+=("packages: built for amd64 and armhf, lintian clean, checked, installed, used and removed")
echo "${results[-1]}"
echo "=== all suites passed"
