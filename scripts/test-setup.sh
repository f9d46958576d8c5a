#!/usr/bin/env bash
# Prepares what the tests need besides the build: the npm packages of the Node test peers. Services
# (PostgreSQL, the fake API server) are started by the tests themselves on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/node/*/; do
  [ -f "$dir/package.json" ] || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ]; then
    # A failed install (no registry) leaves the Node peer tests to report themselves skipped.
    if ! (cd "$dir" && npm install --no-audit --no-fund --loglevel=error && touch node_modules); then
      echo "test-setup: npm install failed in $dir; its Node peer tests will be skipped" >&2
      rm -rf "$dir/node_modules"
    fi
  fi
done
