#!/usr/bin/env bash
# The Release daemon started STARTS times while every second thread start is refused (the LD_PRELOAD
# stand-in for pthread_create, tests/support/threadfail/preload.cpp) from before its first thread
# until HOLD seconds after its handshake: whether and when each start lists its cluster once threads
# can be had again. Not part of CI. See tests/node/e2e/threads_start.mjs for what it prints.
#   bench/e2e/threads_start.sh [STARTS=40] [HOLD=5] [LIMIT=60]
# PLAN="pass={start} refuse=all" has each start meet a lasting limit at a later thread start.
# Builds only the programs it runs (JOBS=3 compile jobs), in build/bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target torvaned fakeapi tv_threadfail_preload >/dev/null
export TORVANED="${TORVANED:-$PWD/build/bench/cmd/torvaned/torvaned}" FAKEAPI="${FAKEAPI:-$PWD/build/bench/tests/support/fakeapi/fakeapi}"
export PRELOAD="${PRELOAD:-$PWD/build/bench/tests/support/threadfail/libtv_threadfail_preload.so}"
exec node tests/node/e2e/threads_start.mjs "$@"
