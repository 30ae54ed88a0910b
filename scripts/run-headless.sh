#!/usr/bin/env bash
# Starts the loopback server with a data directory of its own and prints its address,
# which carries the token: open that address. The test controls stay off.
set -euo pipefail
BUILD_DIR="${1:-build}"
DATA_DIR="${PRAXALO_HEADLESS_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/fr.praxalo.desktop-headless}"
mkdir -p "$DATA_DIR"
echo "data directory: $DATA_DIR"
echo "open the address after READY (it carries the token) in a browser"
exec "$BUILD_DIR/shell/headless/praxalo-headless" --data-dir "$DATA_DIR"
