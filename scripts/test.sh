#!/usr/bin/env bash
# Runs every test: the C++ suites, the page's node:test suites and the end-to-end
# runs are all registered with CTest, so one runner reports them together.
set -euo pipefail
BUILD_DIR="${1:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 1200
