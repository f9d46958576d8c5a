#!/bin/sh
# Requests per second over kept-alive connections, measured by wrk against `net_bench --serve`.
# Usage: bench/net/wrk.sh BUILD_DIR [DURATION]   (needs the Debian package wrk)
set -eu
build=${1:?build directory}
duration=${2:-10s}
port=18471
"$build/bench/net/net_bench" --serve $port &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT
sleep 0.5
wrk -t2 -c50 -d"$duration" "http://127.0.0.1:$port/ping"
echo "server RSS (KiB): $(ps -o rss= -p $pid)"
ps -o pid,%cpu,rss,cmd -p $pid
