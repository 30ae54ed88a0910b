#!/usr/bin/env bash
# The fuzzing targets under CTest.
#   run.sh build FUZZ_BUILD_DIR            configures and builds them with clang 14
#   run.sh run TARGET FUZZ_BUILD_DIR SECS  replays the target's regression cases, then
#                                          fuzzes for SECS seconds from its seeds
# A crash, a leak or a failed check ends with a non-zero status; the input that
# found it is written under FUZZ_BUILD_DIR/artifacts, to be kept in regressions/.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"

case "$1" in
  build)
    dir="$2"
    cmake -S "$HERE" -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE= >/dev/null
    cmake --build "$dir" -j 4
    ;;
  run)
    target="$2" dir="$3" seconds="$4"
    binary="$dir/${target}_fuzz"
    mkdir -p "$dir/corpus/$target" "$dir/artifacts"
    options=(-artifact_prefix="$dir/artifacts/$target-" -timeout=10 -rss_limit_mb=2048)
    [ -f "$HERE/$target.dict" ] && options+=(-dict="$HERE/$target.dict")
    shopt -s nullglob
    cases=("$HERE/regressions/$target"/*)
    if [ ${#cases[@]} -gt 0 ]; then
      echo "replaying ${#cases[@]} regression case(s)"
      "$binary" "${options[@]}" "${cases[@]}"
    fi
    # The first directory collects what the run finds; the seeds are read only. The
    # log keeps everything; the progress lines are left out of what is printed.
    log="$dir/$target.log"
    status=0
    "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$dir/corpus/$target" "$HERE/seeds/$target" >"$log" 2>&1 || status=$?
    grep -Ev '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)|^"|# Uses:' "$log" || true
    exit "$status"
    ;;
  *)
    echo "usage: run.sh build DIR | run TARGET DIR SECONDS" >&2
    exit 2
    ;;
esac
