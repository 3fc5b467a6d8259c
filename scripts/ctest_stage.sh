#!/usr/bin/env bash
# scripts/ctest_stage.sh STAGE BUILD_DIR [CTEST ARGUMENT...]
# Runs one build's CTest suite for scripts/test.sh and scripts/cross-arm.sh
# and prints its result as one line, "STAGE: N passed, N failed[, N skipped]",
# then what this build does not run and why:
#  - tests that the reference build has and this one leaves out (the file
#    named by LN_CTEST_REFERENCE, the plain build's `ctest -N` list: test.sh
#    writes it), with the reason its CMakeLists gives for leaving them out;
#  - tests that ran and skipped themselves, with the message they gave.
# The tests' own output goes to BUILD_DIR/ctest.log, and is printed only
# when a test fails. Also writes BUILD_DIR/ctest-tests.txt, the list of tests,
# and BUILD_DIR/ctest-result.txt, the result line.
set -euo pipefail
stage=${1:?stage name}
dir=${2:?build folder}
shift 2
jobs=${LN_JOBS:-$(nproc)}
log="$dir/ctest.log"
list="$dir/ctest-tests.txt"

# The names of the build's tests, one a line.
ctest --test-dir "$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort >"$list"

# Why a build leaves out a test that the reference build has; the conditions
# are those of the tests' CMakeLists.
why_left_out() {
  case $1 in
    Benchmarks.*) echo "the benchmarks are built in the plain build only (LN_BUILD_BENCHMARKS)" ;;
    Abi.*) echo "a sanitizer build imports the sanitizer's runtime and ships no library (tests/abi)" ;;
    Install.*) echo "a cross build installs for the target, where this host-side install cannot run (tests/install)" ;;
    Capture.*) echo "no tshark on this machine (tests/capture; scripts/setup.sh installs it)" ;;
    *) echo "not built in this configuration" ;;
  esac
}

status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --no-tests=error "$@" >"$log" 2>&1 || status=$?
total=$(wc -l <"$list")
failed=$(sed -En 's/.*tests passed, ([0-9]+) tests? failed out of [0-9]+$/\1/p' "$log")
failed=${failed:-$total}
# Skipped tests are listed by ctest under "The following tests did not run".
mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
passed=$((total - failed - ${#skipped[@]}))
line="$stage: $passed passed, $failed failed"
[ ${#skipped[@]} -gt 0 ] && line+=", ${#skipped[@]} skipped"

if [ "$status" -ne 0 ]; then
  cat "$log"
fi
echo "$line" | tee "$dir/ctest-result.txt"

if [ -n "${LN_CTEST_REFERENCE:-}" ] && [ "$LN_CTEST_REFERENCE" -ef "$list" ]; then
  echo "$stage: the reference build: the other stages name what they leave out of its tests"
elif [ -n "${LN_CTEST_REFERENCE:-}" ] && [ -f "$LN_CTEST_REFERENCE" ]; then
  mapfile -t absent < <(comm -23 "$LN_CTEST_REFERENCE" "$list")
  if [ ${#absent[@]} -eq 0 ]; then
    echo "$stage: runs every test of the plain build"
  else
    # One line per reason, naming its tests.
    for t in "${absent[@]}"; do printf '%s\t%s\n' "$(why_left_out "$t")" "$t"; done | sort |
      awk -F '\t' -v stage="$stage" -v n=${#absent[@]} '
        $1 != reason { if (names != "") print stage ": leaves out " names ": " reason; reason = $1; names = $2; next }
        { names = names ", " $2 }
        END { if (names != "") print stage ": leaves out " names ": " reason }'
  fi
fi
for t in "${skipped[@]}"; do
  # GoogleTest prints the message on the line after "Skipped".
  why=$(awk -v t="$t" '
    index($0, "Test: " t) == 1 || $0 == t || index($0, "\"" t "\"") { inside = 1 }
    inside && /: Skipped$/ { getline; print; exit }' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true)
  echo "$stage: skips $t: ${why:-no reason given}"
done
exit "$status"
