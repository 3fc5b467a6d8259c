#!/usr/bin/env bash
# scripts/check_format.sh: whether the C and C++ lines changed since a base
# commit are laid out as .clang-format says. Prints one line,
# "format: N changed lines in N files, as .clang-format lays them out", or
# each line that is not, and fails.
#
# Only changed lines are checked, not whole files: the code keeps hand-made
# tables and comment columns, and closes its namespaces with "} // namespace"
# (one space) while its other trailing comments take two, which no setting of
# clang-format 14 says at once (SpacesBeforeTrailingComments covers both).
# A hand-aligned table among the lines changed stands between
# "// clang-format off" and "// clang-format on".
#
# The base: LN_FORMAT_BASE if set (a commit, or "none" to check nothing),
# else kBase below, main as it was when the check came in. CI runs on a fresh
# clone of main, where a merge base with main is the tip itself and would
# check nothing; a fixed base checks every line changed since it, in the
# working tree too. A file moved since keeps its lines (git's rename
# detection); new files not yet added count whole.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
kBase=cfbb9f2
base=${LN_FORMAT_BASE:-$kBase}
format=clang-format-14  # the version .clang-format is written for; others lay out some lines otherwise

if [ "$base" = none ]; then
  echo "format: not checked (LN_FORMAT_BASE=none)"
  exit 0
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format: not checked (no git checkout, so no changed lines to tell)"
  exit 0
fi
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "format: base $base is not in this clone (a shallow one?): clone with its history," \
       "or set LN_FORMAT_BASE to a commit it has" >&2
  exit 1
fi
command -v "$format" >/dev/null || { echo "format: $format is missing (scripts/setup.sh installs it)" >&2; exit 1; }

sources=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
declare -A ranges=()
# Added and changed lines as `git diff -U0` gives them: "+++ b/FILE", then
# "@@ -a,b +START,COUNT @@" (COUNT left out: 1; 0: lines only deleted).
while IFS=$'\t' read -r file range; do
  ranges[$file]+=" --lines=$range"
done < <(git diff -U0 -M --no-color --no-ext-diff --diff-filter=ACMR "$base" -- "${sources[@]}" | awk '
  /^\+\+\+ / { file = substr($0, 7); next }
  /^@@ / {
    split($3, plus, ",")
    start = substr(plus[1], 2); count = (2 in plus) ? plus[2] : 1
    if (count > 0) printf "%s\t%d:%d\n", file, start, start + count - 1
  }')
while IFS= read -r file; do
  ranges[$file]=" --lines=1:$(wc -l <"$file" | awk '{ print ($1 > 0 ? $1 : 1) }')"
done < <(git ls-files --others --exclude-standard -- "${sources[@]}")

lines=0
bad=0
for file in "${!ranges[@]}"; do
  [ -f "$file" ] || continue
  for r in ${ranges[$file]}; do
    r=${r#--lines=}
    lines=$((lines + ${r#*:} - ${r%:*} + 1))
  done
  # shellcheck disable=SC2086 # one --lines argument a range
  if ! "$format" --style=file --dry-run -Werror ${ranges[$file]} "$file" 2>&1; then
    bad=$((bad + 1))
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "format: $bad of ${#ranges[@]} files changed since $base have lines .clang-format lays out otherwise" \
       "(format the lines you change before each commit: git clang-format)"
  exit 1
fi
echo "format: $lines changed lines in ${#ranges[@]} files, as .clang-format lays them out"
