#!/bin/sh
# RPC load on loopback: builds connect_test_server optimised (no sanitizers) in build/bench-connect,
# then drives it with the Connect client for Node (tests/node/connect/bench.mjs): unary Ping calls
# per second over kept-alive connections, messages per second on one server stream, and the
# server's CPU and RSS.
#
#   bench/connect/run.sh [seconds=5] [concurrency=32] [server threads=2]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench-connect"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_SANITIZE=OFF >/dev/null
ninja -C "$build" -j3 connect_test_server connect_bench connect_load >/dev/null
(cd "$root/tests/node/connect" && [ -d node_modules ] || npm install --no-audit --no-fund >/dev/null)
node "$root/tests/node/connect/bench.mjs" "$build/tests/lib/connect/connect_test_server" "${1:-5}" "${2:-32}" "${3:-2}"
"$build/bench/connect/connect_load" "$build/tests/lib/connect/connect_test_server" "${1:-5}" "${2:-32}" "${3:-2}"
echo "in-process protocol cost (no sockets):"
"$build/bench/connect/connect_bench" --benchmark_min_time=0.5
