#!/usr/bin/env bash
# Builds ln-poll, ln-sim and ln-line (Release) and polls the simulated controller, showing live
# values of several areas. Extra arguments go to ln-poll, e.g. --count 5.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}/release
"$root/scripts/setup.sh"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DLN_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target ln-poll ln-sim ln-line >/dev/null
# V0 counts, SV0..SV5 is the clock, AI0 a ramp, SM0..SM2 clock bits, Y0..Y7 a running light.
exec "$out/tools/ln-poll/ln-poll" --simulate -l 500 V0 SV0:6 AI0 SM0:3 Y0:8 M0:8 TCV5:2 "$@"
