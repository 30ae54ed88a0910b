#!/usr/bin/env bash
# The headless server's check of the server library's version: a header of another
# version must stop the compilation with a message that names the version needed.
# Usage: headless_httplib_version.sh C++-COMPILER PATH/TO/httplib_version.h
set -uo pipefail
compiler="$1"
header="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
for version in 0.11.4 0.12.0 0.11.3; do
  printf '#define CPPHTTPLIB_VERSION "%s"\n' "$version" >"$dir/httplib.h"
  if "$compiler" -std=c++17 -fsyntax-only -Wno-pragma-once-outside-header -I"$dir" -x c++ "$header" 2>"$dir/out"; then
    compiled=yes
  else
    compiled=no
  fi
  if [ "$version" = 0.11.4 ]; then
    [ "$compiled" = yes ] || { echo "0.11.4 was refused:"; cat "$dir/out"; exit 1; }
  elif [ "$compiled" = yes ] || ! grep -q 'praxalo-headless needs cpp-httplib 0.11.4' "$dir/out"; then
    echo "version $version was not refused with the message:"
    cat "$dir/out"
    exit 1
  fi
done
echo "only cpp-httplib 0.11.4 compiles"
