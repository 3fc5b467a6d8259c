#!/usr/bin/env bash
# check_packages.sh PACKAGE_DIR EXAMPLE_DIR
# Checks the Debian packages that scripts/package.sh made:
#  - lintian reports no error on any of them (its warnings are shown; a
#    clean run says so in one line);
#  - each architecture's packages hold the expected files, fields and SONAME,
#    and the library imports only what tests/abi/allowed-imports.txt allows;
#  - the packages of this machine's architecture install with apt-get, the
#    guide's minimal host builds against the installed files (pkg-config and
#    CMake's package) and polls ln-sim, and ln-poll runs from the system path;
#  - apt-get remove leaves none of them behind, not even in the "rc" state
#    (the loader's cache is refreshed by a trigger, not by maintainer scripts).
# The packages are installed system-wide, so that part holds a lock shared by
# every checkout on this machine. It leaves the machine's packages as it found
# them: packages of the same names installed before are saved with
# dpkg-repack, and put back at the end at the versions they had.
set -euo pipefail
dir=$(cd "${1:?package folder}" && pwd)
example=$(cd "${2:?example folder}" && pwd)
lock=${LN_PACKAGES_LOCK:-/tmp/ln-packages.lock}
runtime=libkorlund-ln-series1
dev=libkorlund-ln-series-dev
tools=ln-tools
packages=("$tools" "$dev" "$runtime")
soname=libKorlund_LN_Series.so.1
native=$(dpkg --print-architecture)
abi_check=$(cd "$(dirname "$0")/../abi" && pwd)/check_library.sh

say() { echo "packages: $*"; }
fail() { echo "packages: FAILED: $*" >&2; exit 1; }
oneline() { tr '\n' ';' <<<"$1" | sed 's/;$//; s/;/; /g'; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "need root (or sudo) to install the packages"
  sudo=sudo
fi
apt() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }

work=$(mktemp -d)
sim_pid=""

# ---------------------------------------------------------------- lintian
check_lintian() {
  local report status=0
  local debs=("$dir"/*.deb)
  report=$(lintian --no-tag-display-limit "${debs[@]}" 2>&1) || status=$?
  if [ $status -ne 0 ] || grep -q '^E: ' <<<"$report"; then
    echo "$report" >&2
    fail "lintian reports errors"
  fi
  if grep -qE '^[EW]: ' <<<"$report"; then
    grep -E '^[EW]: ' <<<"$report" | sort | uniq -c | sed 's/^/packages: lintian: /'
  else
    say "lintian: ${#debs[@]} packages, no errors and no warnings"
  fi
}

# ---------------------------------------------------------------- one architecture's packages
deb_of() { ls "$dir/${1}_"*"_$2.deb" 2>/dev/null || fail "no $1 package for $2 in $dir"; }
field() { dpkg-deb --field "$(deb_of "$1" "$2")" "$3"; }
contents() { dpkg-deb --contents "$(deb_of "$1" "$2")" | awk '$7 == "->" {print $6, $7, $8; next} {print $6}' | sed 's|^\./|/|'; }

# expect_files PACKAGE ARCH LINE...: each LINE ("path" or "path -> target") is in the package.
expect_files() {
  local package=$1 arch=$2 list line; shift 2
  list=$(contents "$package" "$arch")
  for line in "$@"; do
    grep -qxF "$line" <<<"$list" || { echo "$list" >&2; fail "$package ($arch) lacks $line"; }
  done
}

# expect_depends PACKAGE ARCH NAME...: each NAME is among the package's dependencies.
expect_depends() {
  local package=$1 arch=$2 depends name; shift 2
  depends=$(field "$package" "$arch" Depends)
  for name in "$@"; do
    grep -qE "(^|, )$name( |,|$)" <<<"$depends" || fail "$package ($arch) does not depend on $name: $depends"
  done
}

check_architecture() {
  local arch=$1 multiarch version full p lib
  multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  version=$(field "$runtime" "$arch" Version)
  full=libKorlund_LN_Series.so.$version   # the full-version file
  lib=/usr/lib/$multiarch
  for p in "${packages[@]}"; do
    [ "$(field "$p" "$arch" Architecture)" = "$arch" ] || fail "$p ($arch) has Architecture $(field "$p" "$arch" Architecture)"
    [ "$(field "$p" "$arch" Version)" = "$version" ] || fail "$p ($arch) is not at version $version"
    expect_files "$p" "$arch" "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.gz"
    if contents "$p" "$arch" | grep -v -e '^/usr/' -e '^/$' | grep -q .; then fail "$p ($arch) installs outside /usr"; fi
  done

  expect_files "$runtime" "$arch" "$lib/$soname -> $full" "$lib/$full"
  local control
  control=$(dpkg-deb --ctrl-tarfile "$(deb_of "$runtime" "$arch")" | tar -t | sed 's|^\./||')
  if grep -qxE 'preinst|postinst|prerm|postrm' <<<"$control"; then
    fail "$runtime ($arch) has maintainer scripts: $(oneline "$control")"
  fi
  [ "$(dpkg-deb --ctrl-tarfile "$(deb_of "$runtime" "$arch")" | tar -xO ./triggers)" = "activate-noawait ldconfig" ] ||
    fail "$runtime ($arch) does not activate the ldconfig trigger"
  expect_depends "$runtime" "$arch" libqt5core5a libstdc\\+\\+6 libc6
  [ "$(dpkg-deb --ctrl-tarfile "$(deb_of "$runtime" "$arch")" | tar -xO ./shlibs)" = \
    "libKorlund_LN_Series 1 $runtime (>= $version)" ] || fail "$runtime ($arch) has no or a wrong shlibs file"

  expect_files "$dev" "$arch" /usr/include/Korlund_LN_Series.h \
    "$lib/libKorlund_LN_Series.so -> $soname" \
    "$lib/pkgconfig/Korlund_LN_Series.pc" \
    "$lib/cmake/Korlund_LN_Series/Korlund_LN_SeriesConfig.cmake"
  expect_depends "$dev" "$arch" "$runtime \\(= $version\\)"

  expect_files "$tools" "$arch" /usr/bin/ln-poll /usr/bin/ln-sim /usr/bin/ln-line \
    /usr/share/man/man1/ln-poll.1.gz /usr/share/man/man1/ln-sim.1.gz /usr/share/man/man1/ln-line.1.gz
  expect_depends "$tools" "$arch" "$runtime \\(= $version\\)" libmodbus5 libmicrohttpd12
  if contents "$tools" "$arch" | grep '^/usr/share/man/' | grep -v -e '/$' -e '\.gz$' -e '\.gz -> ' | grep -q .; then
    fail "$tools ($arch) has uncompressed manual pages"
  fi

  # The shipped library: the target's machine and the SONAME the host asks for.
  local unpacked="$work/unpacked-$arch" header
  dpkg-deb --extract "$(deb_of "$runtime" "$arch")" "$unpacked"
  header=$(readelf -h "$unpacked$lib/$full")
  [ "$(readelf -d "$unpacked$lib/$full" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = "$soname" ] ||
    fail "$runtime ($arch): the library's SONAME is not $soname"
  case $arch in
    armhf) grep -q 'Class: *ELF32' <<<"$header" && grep -q 'Machine: *ARM' <<<"$header" ;;
    amd64) grep -q 'Class: *ELF64' <<<"$header" && grep -q 'Machine: *Advanced Micro Devices X86-64' <<<"$header" ;;
  esac || fail "$runtime ($arch): the library is not built for $arch"
  # Loads on older panels: exports, version needs and reviewed imports.
  "$abi_check" "$unpacked$lib/$full" || fail "$runtime ($arch): the library's imports or exports"
  say "$arch: fields, files, dependencies, shlibs and SONAME as expected (version $version)"
}

# ---------------------------------------------------------------- installed on this machine
installed_packages() {
  local p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || continue
    [ "${status##* }" = not-installed ] || echo "$p"
  done
}

# Each package of ours that dpkg knows: "NAME VERSION STATUS".
package_states() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$p" 2>/dev/null | grep -v ' not-installed$' || true
  done
}

# Installed before this run (a user's own, or one an aborted run left): saved
# as packages again, to be put back by restore_earlier.
earlier=""
saved=""
save_earlier() {
  local p status
  earlier=$(package_states)
  if [ -z "$earlier" ]; then saved=yes; return 0; fi
  mkdir -p "$work/earlier"
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || continue
    case $status in
      "install ok installed")
        (cd "$work/earlier" && $sudo dpkg-repack "$p" >/dev/null) || fail "dpkg-repack $p: the earlier install cannot be saved" ;;
      *" not-installed") ;;
      *) fail "$p is in the state '$status': finish or purge it first, it could not be put back as it is" ;;
    esac
  done
  saved=yes
  say "saved the earlier install: $(oneline "$earlier")"
}

restore_earlier() {
  [ -z "$earlier" ] && return 0
  apt install --no-install-recommends "$work"/earlier/*.deb >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; return 1; }
  [ "$(package_states)" = "$earlier" ] || { echo "now: $(oneline "$(package_states)")" >&2; return 1; }
  say "put the earlier install back: $(oneline "$earlier")"
}

remove_packages() {
  local left
  left=$(installed_packages)
  [ -z "$left" ] && return 0
  # shellcheck disable=SC2086
  apt purge $left >/dev/null 2>&1
}

# start_sim: ln-sim from the system path on a pseudo-terminal; sets pty.
start_sim() {
  ln-sim --still >"$work/sim.out" &
  sim_pid=$!
  for _ in $(seq 50); do
    grep -q ' on /dev/' "$work/sim.out" 2>/dev/null && break
    sleep 0.1
  done
  pty=$(sed -n 's/.* on \(\/dev\/[^ ]*\).*/\1/p' "$work/sim.out")
  [ -n "$pty" ] || fail "ln-sim printed no device"
}

check_installed() {
  local multiarch libdir host
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  save_earlier
  remove_packages
  apt install --no-install-recommends "$(deb_of "$runtime" "$native")" "$(deb_of "$dev" "$native")" \
    "$(deb_of "$tools" "$native")" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install of the $native packages"; }
  [ "$(command -v ln-poll)" = /usr/bin/ln-poll ] && [ "$(command -v ln-sim)" = /usr/bin/ln-sim ] ||
    fail "ln-poll and ln-sim are not on the system path"

  # Built against the installed files only: no search paths given.
  libdir=$(pkg-config --variable=libdir Korlund_LN_Series) || fail "pkg-config does not find Korlund_LN_Series"
  [ "$(realpath "$libdir")" = "/usr/lib/$multiarch" ] || fail "pkg-config's libdir is $libdir"
  # shellcheck disable=SC2046
  g++ -std=c++11 -fPIC "$example/minimal_host.cpp" -o "$work/minimal_host_pc" \
    $(pkg-config --cflags --libs Korlund_LN_Series)
  cmake -S "$example" -B "$work/cmake-build" >/dev/null
  cmake --build "$work/cmake-build" >/dev/null
  local loaded   # /lib may be a link to /usr/lib: compare real paths
  loaded=$(ldd "$work/minimal_host_pc" | sed -n "s|.*$soname => \([^ ]*\) .*|\1|p")
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "/usr/lib/$multiarch/$soname")" ] ||
    fail "the minimal host loads '$loaded', not /usr/lib/$multiarch/$soname"

  start_sim
  for host in "$work/minimal_host_pc" "$work/cmake-build/minimal_host"; do
    env -u LD_LIBRARY_PATH timeout 60 "$host" -P none "$pty" >"$work/host.out" || { cat "$work/host.out" >&2; fail "$host"; }
    grep -q '^V10 = 1234 (written)$' "$work/host.out" || { cat "$work/host.out" >&2; fail "$host did not write V10"; }
  done

  # ln-poll finds the installed driver from /usr/bin.
  env -i PATH=/usr/bin:/bin timeout 60 ln-poll --simulate -1 V0:2 M0:8 >"$work/poll.out" 2>&1 ||
    { cat "$work/poll.out" >&2; fail "ln-poll --simulate -1 from the system path"; }
  say "$native: installed, minimal host built with pkg-config and CMake and polled ln-sim, ln-poll ran from /usr/bin"

  kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  apt remove "$tools" "$dev" "$runtime" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
  [ -z "$(package_states)" ] || fail "apt-get remove left: $(package_states)"
  say "$native: apt-get remove leaves nothing behind"
}

finish() {
  local status=$?
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }
  # Nothing is removed unless what was there before has been saved.
  if [ -n "${locked:-}" ] && [ -n "$saved" ]; then
    remove_packages || { echo "packages: FAILED: could not remove the packages" >&2; status=1; }
    [ -z "$(installed_packages)" ] && [ ! -e "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$soname" ] ||
      { echo "packages: FAILED: the packages are still installed" >&2; status=1; }
    restore_earlier || { echo "packages: FAILED: the earlier install ($(oneline "$earlier")) is not as it was" >&2; status=1; }
  fi
  rm -rf "$work"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

check_lintian
for arch in "$native" armhf; do check_architecture "$arch"; done

exec 9>"$lock"
flock -w 1800 9 || fail "another run held $lock for 30 minutes"
locked=yes
check_installed
say "all package checks passed"
