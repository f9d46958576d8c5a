#!/usr/bin/env bash
# Prepares what the tests need besides the build: the npm packages of the Node test peers. Services
# (PostgreSQL, the fake API server) are started by the tests themselves on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/node/*/; do
  [ -f "$dir/package.json" ] || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
done
