#!/usr/bin/env bash
# check_library.sh LIBRARY [ALLOWED_IMPORTS] [EXPORTS_MAP]
# Holds the driver library's dynamic interface, for amd64 and armhf builds:
#  - exports: exactly the global names of src/exports.map;
#  - version needs: nothing newer than GCC 4.8's runtime (GLIBCXX_3.4.19,
#    CXXABI_1.3.7, libgcc GCC_4.8.0), glibc 2.17 on amd64 and 2.4 on armhf,
#    and Qt's base version Qt_5 only (no Qt_5.x tag, no private API);
#  - imports: each one listed in allowed-imports.txt for this architecture,
#    so that a new import fails until someone reviews it and adds it with a
#    reason.
# GNU readelf reads every ELF machine, so one host tool serves both targets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=${1:?library}
allowed=${2:-$here/allowed-imports.txt}
map=${3:-$here/../../src/exports.map}
faults=0

fault() { echo "check_library: $*" >&2; faults=$((faults + 1)); }
demangle() { if command -v c++filt >/dev/null; then c++filt; else cat; fi; }

[ -f "$lib" ] || { echo "check_library: no library $lib" >&2; exit 2; }
header=$(readelf -h "$lib")
if grep -q 'Machine: *Advanced Micro Devices X86-64' <<<"$header"; then
  arch=amd64 glibc_ceiling=2.17
elif grep -q 'Machine: *ARM' <<<"$header" && grep -q 'Class: *ELF32' <<<"$header"; then
  arch=armhf glibc_ceiling=2.4
else
  echo "check_library: $lib is neither an amd64 nor a 32-bit ARM library" >&2
  exit 2
fi

# not_above VERSION CEILING: true when VERSION sorts at or below CEILING.
not_above() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$2" ]; }

# ---------------------------------------------------------------- exports
expected=$(sed -n '/global:/,/local:/{s/^ *\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p}' "$map" | sort)
exported=$(readelf -W --dyn-syms "$lib" | awk '$7 != "UND" && $7 != "Ndx" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 != "" {sub(/@.*/, "", $8); print $8}' | sort -u)
if [ "$exported" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$exported") | sed 's/^/check_library: exports (< map, > library): /' >&2 || true
  fault "the exports differ from $(basename "$map")"
fi

# ---------------------------------------------------------------- version needs
# readelf -V: "File: libc.so.6" lines, each followed by its "Name: GLIBC_2.4" lines.
while read -r file version; do
  case $version in
    GLIBC_2.*) not_above "${version#GLIBC_}" "$glibc_ceiling" || fault "$file: $version is newer than glibc $glibc_ceiling" ;;
    GLIBCXX_3.4*) not_above "${version#GLIBCXX_}" 3.4.19 || fault "$file: $version is newer than GCC 4.8's GLIBCXX_3.4.19" ;;
    CXXABI_ARM_1.3.3) ;;   # the ARM variant of the C++ ABI's base version
    CXXABI_1.3*) not_above "${version#CXXABI_}" 1.3.7 || fault "$file: $version is newer than GCC 4.8's CXXABI_1.3.7" ;;
    GCC_*) not_above "${version#GCC_}" 4.8.0 || fault "$file: $version is newer than GCC 4.8's libgcc" ;;
    Qt_5) ;;
    *) fault "$file: version $version is not allowed (Qt: only Qt_5, which every Qt 5 has)" ;;
  esac
done < <(readelf -W -V "$lib" | sed -n '/\.gnu\.version_r/,/^$/p' | awk '{for (i = 1; i < NF; ++i) {if ($i == "File:") f = $(i + 1); if ($i == "Name:") print f, $(i + 1)}}')

# ---------------------------------------------------------------- imports
imports=$(readelf -W --dyn-syms "$lib" | awk '$7 == "UND" && $8 != "" {print $8}' | sort -u)
permitted=$(awk -v arch="$arch" '!/^#/ && NF >= 2 && ($1 == "all" || $1 == arch) {print $2}' "$allowed" | sort -u)
unlisted=$(comm -23 <(echo "$imports") <(echo "$permitted"))
if [ -n "$unlisted" ]; then
  while read -r s; do
    fault "import not in $(basename "$allowed") for $arch: $s ($(demangle <<<"${s%@*}"))"
  done <<<"$unlisted"
fi

if [ $faults -gt 0 ]; then
  echo "check_library: FAILED: $lib ($arch): $faults fault(s)" >&2
  exit 1
fi
echo "check_library: $lib ($arch): exports $(echo "$exported" | wc -l), imports $(echo "$imports" | wc -l), all allowed;" \
  "versions: $(readelf -W -V "$lib" | sed -n '/\.gnu\.version_r/,/^$/p' | awk '{for (i = 1; i < NF; ++i) if ($i == "Name:") print $(i + 1)}' | sort -u | tr '\n' ' ')"
