#!/usr/bin/env bash
# Starts the loopback server with a data directory of its own and prints its address.
set -euo pipefail
BUILD_DIR="${1:-build}"
DATA_DIR="${PRAXALO_HEADLESS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/fr.praxalo.desktop-headless}"
mkdir -p "$DATA_DIR"
echo "data directory: $DATA_DIR"
exec "$BUILD_DIR/shell/headless/praxalo-headless" --data-dir "$DATA_DIR"
