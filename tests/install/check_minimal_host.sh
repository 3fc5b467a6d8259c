#!/usr/bin/env bash
# check_minimal_host.sh BUILD_DIR EXAMPLE_DIR LN_SIM CXX CXXFLAGS LDFLAGS [installed|build-tree]
# Builds the guide's minimal host with CMake's package and with pkg-config,
# against an installed copy (a scratch prefix) or against the build tree
# itself, then runs both builds against the simulated controller.
set -euo pipefail
build=$1 example=$2 sim=$3 cxx=$4 cxxflags=$5 ldflags=$6 tree=${7:-installed}
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

case $tree in
  installed)
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    package=$work/prefix
    libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
    test -L "$libdir/libKorlund_LN_Series.so.1"
    test -f "$work/prefix/include/Korlund_LN_Series.h"
    export PKG_CONFIG_PATH="$libdir/pkgconfig"
    ;;
  build-tree)
    # Nothing installed: the package files the build wrote at its top.
    package=$build
    export PKG_CONFIG_PATH="$build"
    libdir=$(pkg-config --variable=libdir Korlund_LN_Series)
    includedir=$(pkg-config --variable=includedir Korlund_LN_Series)
    test -L "$libdir/libKorlund_LN_Series.so.1"
    test -f "$includedir/Korlund_LN_Series.h"
    ;;
  *) echo "unknown tree '$tree'"; exit 2 ;;
esac

# With CMake's package.
cmake -S "$example" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$package" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
found=$(sed -n 's/^Korlund_LN_Series_DIR:PATH=//p' "$work/cmake-build/CMakeCache.txt")
case $found in
  "$package"*) ;;
  *) echo "find_package took the package from '$found', not from $package"; exit 1 ;;
esac

# With pkg-config.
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
  # A pseudo-terminal takes no parity bit, and the host checks that its
  # settings took: the line runs 8N1 here (ln-sim on a pty ignores parity).
  LD_LIBRARY_PATH="$libdir" timeout 60 "$host" -P none "$pty" > "$work/host.out"
  grep -q '^V10 = 1234 (written)$' "$work/host.out" || { cat "$work/host.out"; exit 1; }
done
echo "minimal host ($tree): built with CMake and pkg-config, polled and wrote"
