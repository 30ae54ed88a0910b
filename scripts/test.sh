#!/usr/bin/env bash
# Runs every test: the C++ suites, the page's node:test suites and the end-to-end
# runs are all registered with CTest, so one runner reports them together.
set -euo pipefail
BUILD_DIR="${1:-build}"
# The page's suites run the project's pinned Node.js: refuse at once, saying why, when
# it is not installed as the lock file says, rather than fail every one of them at the end.
bash "$(dirname "$0")/check-node.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 1200
