#!/usr/bin/env bash
# Runs every test: the C++ suites, the page's node:test suites and the end-to-end
# runs are all registered with CTest, so one runner reports them together.
set -euo pipefail
BUILD_DIR="${1:-build}"
# The browser suites need a recent Node.js: refuse at once, saying which, rather than
# fail every one of them at the end.
bash "$(dirname "$0")/check-node.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 1200
