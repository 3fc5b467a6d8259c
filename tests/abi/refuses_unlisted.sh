#!/usr/bin/env bash
# refuses_unlisted.sh LIBRARY: the import check fails, naming the symbol, when
# an import the library has is missing from the list; memset is imported by
# every build of the driver.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=$(mktemp)
trap 'rm -f "$list"' EXIT
grep -v ' memset@' "$here/allowed-imports.txt" >"$list"
out=$("$here/check_library.sh" "$1" "$list" 2>&1)
status=$?
echo "$out"
[ $status -eq 1 ] && grep -q 'import not in .*: memset@GLIBC_' <<<"$out"
