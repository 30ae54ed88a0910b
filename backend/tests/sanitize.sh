#!/usr/bin/env bash
# The C++ suites built with AddressSanitizer and UndefinedBehaviorSanitizer, under CTest.
#   sanitize.sh build SOURCE_DIR BUILD_DIR LAUNCHER PACKER SUITE...
#                                      configures the backend with clang 14 and the
#                                      sanitizers, packing the page with PACKER (the
#                                      main build's pack_assets), and builds the suites
#   sanitize.sh run BUILD_DIR SUITE [SHARD COUNT]
#                                      runs one suite, or its part SHARD of COUNT
# Every sanitized process writes its reports to a file of its own under
# BUILD_DIR/reports/SUITE, so a finding in a program that a test started (the headless
# server, the updater's client) fails the suite too, even when the test itself passed.
set -euo pipefail

case "$1" in
  build)
    src="$2" dir="$3" launcher="$4" packer="$5"
    shift 5
    cmake -S "$src" -B "$dir" -DPRAXALO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRAXALO_PACK_ASSETS="$packer" \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
    cmake --build "$dir" -j 4 --target "$@"
    ;;
  run)
    dir="$(cd "$2" && pwd)" suite="$3" shard="${4:-}" count="${5:-}"
    reports="$dir/reports/$suite${shard:+-$shard}"
    if [ -n "$shard" ]; then
      export GTEST_SHARD_INDEX="$shard" GTEST_TOTAL_SHARDS="$count"
    fi
    rm -rf "$reports"
    mkdir -p "$reports"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    status=0
    (cd "$dir/tests" && "./$suite") || status=$?
    shopt -s nullglob
    found=("$reports"/*)
    for report in "${found[@]}"; do
      echo "==== $report"
      cat "$report"
    done
    if [ ${#found[@]} -gt 0 ]; then
      echo "sanitize: ${#found[@]} report(s) from $suite" >&2
      exit 1
    fi
    exit "$status"
    ;;
  *)
    echo "usage: sanitize.sh build SOURCE_DIR BUILD_DIR LAUNCHER PACKER SUITE... | run BUILD_DIR SUITE [SHARD COUNT]" >&2
    exit 2
    ;;
esac
