#!/bin/sh
# Checks that every C++ file in git is laid out as .clang-format says, changing none: exits non-zero and
# names the files that differ, with the command that formats them.
#   CLANG_FORMAT=clang-format-14   the formatter (default clang-format-14, else clang-format); another
#                                  major version lays some lines out differently
set -eu

root="$(cd "$(dirname "$0")/.." && pwd)"
formatter="${CLANG_FORMAT:-clang-format-14}"
command -v "$formatter" >/dev/null 2>&1 || formatter=clang-format
command -v "$formatter" >/dev/null 2>&1 || { echo "check-format.sh: clang-format is needed" >&2; exit 1; }
cd "$root"
command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  { echo "check-format.sh: $root is not a git checkout, so there is no list of its files" >&2; exit 1; }

# The tracked C++ sources, and the one header without a suffix (the std::expected of the fuzzing build).
list="$(mktemp)"
report="$(mktemp)"
trap 'rm -f "$list" "$report"' EXIT
git ls-files -z -- '*.cpp' '*.hpp' 'fuzz/compat/expected' >"$list"
# One report per file that differs is enough to name it.
if xargs -0 "$formatter" --dry-run -Werror --ferror-limit=1 <"$list" 2>"$report"; then
  exit 0
fi
files="$(sed -n 's/^\([^ :][^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' "$report" | sort -u)"
if [ -z "$files" ]; then
  # Not a difference of layout (an unreadable file, a broken .clang-format): show what it said.
  cat "$report" >&2
  echo "check-format.sh: $formatter failed" >&2
  exit 1
fi
count="$(echo "$files" | wc -l)"
{
  echo "check-format.sh: $count files differ from .clang-format ($($formatter --version)):"
  echo "$files" | sed 's/^/    /'
  echo "To format them: $formatter -i" $files
} >&2
exit 1
