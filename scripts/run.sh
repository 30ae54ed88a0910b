#!/usr/bin/env bash
# Starts the desktop program; without a graphical session, says what to do instead.
set -uo pipefail
BUILD_DIR="${1:-build}"
if [ ! -x "$BUILD_DIR/shell/praxalo" ]; then
  echo "run: $BUILD_DIR/shell/praxalo is not built" >&2
  exit 1
fi
"$BUILD_DIR/shell/praxalo"
status=$?
if [ "$status" -ne 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "make run: praxalo needs a graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set);" \
    "\`make run-headless\` serves the page to a browser instead" >&2
fi
exit "$status"
