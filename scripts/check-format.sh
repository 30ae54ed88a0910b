#!/usr/bin/env bash
# Checks every C++ source of the native program against the repository's
# .clang-format; a file that differs fails the check and is named with the lines.
set -euo pipefail
cd "$(dirname "$0")/.."
# The format is clang-format 14's reading of .clang-format: other versions place a
# few constructs differently, so the installed 14 is preferred.
FORMAT=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$FORMAT" ]; then
  echo "check-format: clang-format not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -co --exclude-standard 'backend/*.cpp' 'backend/*.h')
else
  mapfile -t files < <(find backend \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ sources found" >&2
  exit 1
fi
"$FORMAT" --dry-run -Werror "${files[@]}"
echo "check-format: ${#files[@]} files follow .clang-format"
