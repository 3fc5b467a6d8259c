#!/usr/bin/env bash
# check_minimal_host.sh BUILD_DIR EXAMPLE_DIR LN_SIM CXX CXXFLAGS LDFLAGS
set -euo pipefail
build=$1 example=$2 sim=$3 cxx=$4 cxxflags=$5 ldflags=$6
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
test -L "$libdir/libKorlund_LN_Series.so.1"
test -f "$work/prefix/include/Korlund_LN_Series.h"

# With CMake's package.
cmake -S "$example" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

# With pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++11 -fPIC $cxxflags "$example/minimal_host.cpp" -o "$work/minimal_host_pc" \
  $(pkg-config --cflags --libs Korlund_LN_Series) $ldflags

"$sim" --still > "$work/sim.out" &
sim_pid=$!
for _ in $(seq 50); do
  grep -q ' on /dev/' "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
pty=$(sed -n 's/.* on \(\/dev\/[^ ]*\).*/\1/p' "$work/sim.out")
[ -n "$pty" ] || { echo "ln-sim printed no device"; exit 1; }

for host in "$work/cmake-build/minimal_host" "$work/minimal_host_pc"; do
  LD_LIBRARY_PATH="$libdir" timeout 60 "$host" "$pty" > "$work/host.out"
  grep -q '^V10 = 1234 (written)$' "$work/host.out" || { cat "$work/host.out"; exit 1; }
done
echo "minimal host: built with CMake and pkg-config, polled and wrote"
