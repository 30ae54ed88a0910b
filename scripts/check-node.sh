#!/usr/bin/env bash
# Whether the node on PATH runs the browser suites: playwright-core (package.json)
# needs Node.js 20 or later, and the suites' runner option --test-concurrency came in
# Node 20.10. Debian 12's own nodejs is 18, which runs the page's unit suites but not
# the browser ones. Exits 1 with what to do when that node is missing or older.
set -euo pipefail
MIN_MAJOR=20
MIN_MINOR=10

if ! command -v node >/dev/null 2>&1; then
  echo "check-node: no node on PATH; the tests need Node.js $MIN_MAJOR.$MIN_MINOR or later" >&2
  exit 1
fi
version="$(node --version 2>/dev/null || true)"
IFS=. read -r major minor _ <<<"${version#v}"
if [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] &&
  ((major > MIN_MAJOR || (major == MIN_MAJOR && minor >= MIN_MINOR))); then
  exit 0
fi
cat >&2 <<MSG
check-node: $(command -v node) is Node.js ${version:-of no known version}; the browser suites need
Node.js $MIN_MAJOR.$MIN_MINOR or later (playwright-core needs Node.js 20). Debian 12's own nodejs is 18:
install Node.js 20 or later (for example from NodeSource's repository for Debian), put its
node first on PATH, and run again.
MSG
exit 1
