#!/usr/bin/env bash
# Builds the Debian packages (libkorlund-ln-series1, libkorlund-ln-series-dev,
# ln-tools) for amd64 and, through the cross build, for armhf, into
# ${LN_BUILD_ROOT:-build}/packages. Release builds of only what is packaged,
# hardened with Debian's build flags; the build folders are kept, so a second
# run only rebuilds what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${LN_BUILD_ROOT:-$root/build}
dest="$out/packages"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
packages=(libkorlund-ln-series1 libkorlund-ln-series-dev ln-tools)

say() { echo "package: $*"; }
fail() { echo "package: FAILED: $*" >&2; exit 1; }

# build_for ARCH [CMAKE ARGUMENT...]: configures, builds and packages one architecture.
build_for() {
  local arch=$1; shift
  local dir="$out/package-$arch"
  # GNUInstallDirs picks the multiarch folder by itself only in native builds.
  local multiarch
  multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  local flags=(env DEB_HOST_ARCH="$arch" DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get)
  say "building for $arch in $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
    -DLN_BUILD_TESTS=OFF -DLN_BUILD_TOOLS=ON -DLN_BUILD_BENCHMARKS=OFF -DLN_BUILD_FUZZERS=OFF \
    "-DCMAKE_CXX_FLAGS=$("${flags[@]}" CPPFLAGS) $("${flags[@]}" CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$("${flags[@]}" LDFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$("${flags[@]}" LDFLAGS)" \
    "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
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
rm -f "$dest"/*.deb
cd "$root"   # dpkg-buildflags maps this folder out of the debugging paths
build_for amd64
build_for armhf -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake"
say "built into $dest:"
ls -1 "$dest"
