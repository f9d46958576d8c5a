#!/bin/sh
# HTTP server load and attack figures on loopback: builds net_bench and net_load optimised (no
# sanitizers) in build/bench-net, then runs net_load against `net_bench --serve` (HTTP/1.1 and h2c
# load at 2,000 connections, the HPACK amplification and unfinished-body attacks; see load.cpp) and
# the cost of a handler panic's stack trace.
#
#   bench/net/run.sh [seconds=5] [connections=2000] [attack connections=8]
#
# Both sides need a descriptor per connection: the script raises `ulimit -n` as far as it may.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench-net"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_SANITIZE=OFF >/dev/null
ninja -C "$build" -j3 net_bench net_load >/dev/null
ulimit -n "$(ulimit -Hn)"
"$build/bench/net/net_load" "$build/bench/net/net_bench" all "${1:-5}" "${2:-2000}" "${3:-8}"
"$build/bench/net/net_bench" --panic-cost inline
"$build/bench/net/net_bench" --panic-cost background
