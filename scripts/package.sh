#!/usr/bin/env bash
# Builds the Debian packages (libkorlund-ln-series1, libkorlund-ln-series-dev,
# ln-tools) for amd64 and, through the cross build, for armhf, into
# ${LN_BUILD_ROOT:-build}/packages. Release builds of only what is packaged,
# hardened with Debian's build flags; the build folders are kept, so a second
# run only rebuilds what changed.
#   --with-tests  build everything else in the same folders too: the tests,
#                 and on amd64 the benchmarks (scripts/test.sh proves so that
#                 a Release build of the whole tree compiles for both)
#   --build-only  build, but make no packages
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}
dest="$out/packages"
jobs=${LN_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
with_tests=OFF
build_only=no
for arg in "$@"; do
  case $arg in
    --with-tests) with_tests=ON ;;
    --build-only) build_only=yes ;;
    *) echo "usage: scripts/package.sh [--with-tests] [--build-only]" >&2; exit 2 ;;
  esac
done
packages=(libkorlund-ln-series1 libkorlund-ln-series-dev ln-tools)

say() { echo "package: $*"; }
fail() { echo "package: FAILED: $*" >&2; exit 1; }

# build_for ARCH [CMAKE ARGUMENT...]: configures, builds and packages one architecture.
build_for() {
  local arch=$1; shift
  local dir="$out/package-$arch"
  # GNUInstallDirs picks the multiarch folder by itself only in native builds.
  local multiarch benchmarks=OFF
  multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  # Google Benchmark is installed for the build machine only.
  [ "$with_tests" = ON ] && [ "$arch" = amd64 ] && benchmarks=ON
  local flags=(env DEB_HOST_ARCH="$arch" DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get)
  say "building for $arch in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DLN_BUILD_TESTS=$with_tests -DLN_BUILD_TOOLS=ON -DLN_BUILD_BENCHMARKS=$benchmarks -DLN_BUILD_FUZZERS=OFF \
    ${LN_WERROR:+-DLN_WERROR=$LN_WERROR} \
    "-DCMAKE_CXX_FLAGS=$("${flags[@]}" CPPFLAGS) $("${flags[@]}" CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$("${flags[@]}" LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$("${flags[@]}" LDFLAGS)" \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  [ "$build_only" = yes ] && return
  rm -rf "$dir/cpack"
  # dpkg-shlibdeps looks up the dependencies' shlibs for the target architecture.
  (cd "$dir" && DEB_HOST_ARCH="$arch" cpack -G DEB -B "$dir/cpack" >"$dir/cpack.log") ||
    { cat "$dir/cpack.log" >&2; fail "cpack for $arch"; }
  local p deb
  for p in "${packages[@]}"; do
    deb=$(ls "$dir/cpack/${p}_"*"_$arch.deb" 2>/dev/null) || fail "cpack made no $p package for $arch"
    cp "$deb" "$dest/"
  done
}

"$root/scripts/setup.sh"
"$root/scripts/cross-arm.sh" --toolchain-only
mkdir -p "$dest"
[ "$build_only" = yes ] || rm -f "$dest"/*.deb
cd "$root"   # dpkg-buildflags maps this folder out of the debugging paths
build_for amd64
build_for armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake"
[ "$build_only" = yes ] && { say "built in $out/package-amd64 and $out/package-armhf"; exit 0; }
say "built into $dest:"
ls -1 "$dest"
