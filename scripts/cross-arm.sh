#!/usr/bin/env bash
# Cross-builds the driver and its tests for 32-bit ARM (arm-linux-gnueabihf)
# and runs the tests under qemu-arm. Installs on Debian 12 whatever it lacks:
# the cross compiler, the armhf Qt 5 and GoogleTest through multiarch, and
# qemu-user. It never skips: if the toolchain cannot be had, it fails.
# With --toolchain-only it stops once the toolchain is installed (for
# scripts/package.sh, which makes its own release build).
set -euo pipefail
toolchain_only=no
[ "${1:-}" = --toolchain-only ] && toolchain_only=yes
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}
dir="$out/armhf"
jobs=${LN_JOBS:-$(nproc)}
triplet=arm-linux-gnueabihf
started=$SECONDS

say() { echo "cross-arm: $*"; }
fail() { echo "cross-arm: FAILED: $*" >&2; exit 1; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo=sudo; else sudo=missing; fi
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing_of() {
  local p
  for p in "$@"; do installed "$p" || echo "$p"; done
}

updated=no
aptlog="$out/armhf-apt.log"
apt_install() {  # apt_install PACKAGE... ; returns apt's status
  [ "$sudo" = missing ] && { echo "cross-arm: need root (or sudo) to install: $*" >&2; return 1; }
  command -v apt-get >/dev/null || { echo "cross-arm: no apt-get: not a Debian machine" >&2; return 1; }
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    say "adding the armhf architecture to dpkg"
    $sudo dpkg --add-architecture armhf || return 1
  fi
  if [ "$updated" = no ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq >"$aptlog" 2>&1 || { tail -20 "$aptlog" >&2; return 1; }
    updated=yes
  fi
  say "installing $*"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "$@" >>"$aptlog" 2>&1 || { tail -20 "$aptlog" >&2; return 1; }
}

mkdir -p "$out"

# ---------------------------------------------------------------- toolchain
needed=(cmake make g++-$triplet qemu-user qtbase5-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)
# libc6:armhf comes with the Qt packages; the emulated loader finds Qt there.
mapfile -t missing < <(missing_of "${needed[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}" ||
    fail "could not install the armhf toolchain (${missing[*]}); see $aptlog. Needs Debian 12 with its armhf packages reachable."
fi
command -v $triplet-g++ >/dev/null || fail "$triplet-g++ is not on PATH"
command -v qemu-arm >/dev/null || fail "qemu-arm is not on PATH"
[ -f /usr/lib/$triplet/cmake/Qt5Core/Qt5CoreConfig.cmake ] || fail "armhf Qt5Core development files are missing"
[ -e /lib/ld-linux-armhf.so.3 ] || fail "the armhf dynamic loader (libc6:armhf) is missing"
say "toolchain ready after $((SECONDS - started)) s"

# ---------------------------------------------------------------- ln-poll and ln-sim
tools=OFF
if [ -f "$root/tools/CMakeLists.txt" ]; then
  tool_packages=(libmodbus-dev:armhf libmicrohttpd-dev:armhf)
  mapfile -t missing < <(missing_of "${tool_packages[@]}")
  if [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"; then
    tools=ON
  else
    say "NOTE: the armhf libmodbus or libmicrohttpd did not install: building without tools (LN_BUILD_TOOLS=OFF)"
  fi
else
  say "NOTE: no tools/ yet: building without tools (LN_BUILD_TOOLS=OFF)"
fi

if [ "$toolchain_only" = yes ]; then
  [ "$tools" = ON ] || fail "the armhf libmodbus and libmicrohttpd are needed for the tools"
  exit 0
fi

# ---------------------------------------------------------------- build
ready=$SECONDS
say "configuring $dir (LN_BUILD_TOOLS=$tools)"
# LN_WERROR, when set (scripts/test.sh sets it), reaches CMake; unset, the
# build folder keeps its own choice.
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
  -DLN_BUILD_TESTS=ON -DLN_BUILD_TOOLS=$tools -DLN_BUILD_BENCHMARKS=OFF -DLN_BUILD_FUZZERS=OFF \
  ${LN_WERROR:+-DLN_WERROR=$LN_WERROR} >/dev/null
cmake --build "$dir" -j "$jobs"
built=$SECONDS

# ---------------------------------------------------------------- the shipped library
lib="$dir/src/libKorlund_LN_Series.so.1.0.0"
[ -f "$lib" ] || fail "$lib was not built"
header=$($triplet-readelf -h "$lib")
grep -q 'Class: *ELF32' <<<"$header" && grep -q 'Machine: *ARM' <<<"$header" ||
  fail "$lib is not a 32-bit ARM library"
soname=$($triplet-readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libKorlund_LN_Series.so.1 ] || fail "SONAME is '$soname', not libKorlund_LN_Series.so.1"
[ "$(readlink "$dir/src/libKorlund_LN_Series.so.1")" = libKorlund_LN_Series.so.1.0.0 ] ||
  fail "the SONAME link libKorlund_LN_Series.so.1 is missing"
# The host sees exactly what the version script lists as global, nothing
# more, and the library imports only what older panels have.
"$root/tests/abi/check_library.sh" "$lib" || fail "the armhf library's exports or imports"
say "SONAME $soname"

# ---------------------------------------------------------------- tests under the emulator
# ctest runs each binary through the toolchain's emulator (qemu-arm -L /).
# The result lines also go to $out/armhf.result, for scripts/test.sh.
LN_JOBS=$jobs "$root/scripts/ctest_stage.sh" armhf "$dir" | tee "$out/armhf.result"
say "done in $((SECONDS - started)) s (installs $((ready - started)) s, build $((built - ready)) s, tests $((SECONDS - built)) s)"
