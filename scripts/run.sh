#!/usr/bin/env bash
# Starts the application. Until the desktop window exists, this is the headless server.
set -euo pipefail
BUILD_DIR="${1:-build}"
if [ -x "$BUILD_DIR/shell/praxalo" ]; then
  exec "$BUILD_DIR/shell/praxalo"
fi
exec bash "$(dirname "$0")/run-headless.sh" "$BUILD_DIR"
