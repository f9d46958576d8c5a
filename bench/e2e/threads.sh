#!/usr/bin/env bash
# The Release daemon under a limit of threads: every third thread start refused (the LD_PRELOAD
# stand-in for pthread_create, tests/support/threadfail/preload.cpp) while calls come every 10 s;
# not part of CI. See tests/node/e2e/threads.mjs for what it prints.
#   bench/e2e/threads.sh [SECONDS=300]
# Builds only the programs it runs (JOBS=3 compile jobs), in build/bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target torvaned fakeapi tv_threadfail_preload >/dev/null
export TORVANED="${TORVANED:-$PWD/build/bench/cmd/torvaned/torvaned}" FAKEAPI="${FAKEAPI:-$PWD/build/bench/tests/support/fakeapi/fakeapi}"
export PRELOAD="${PRELOAD:-$PWD/build/bench/tests/support/threadfail/libtv_threadfail_preload.so}"
exec node tests/node/e2e/threads.mjs "$@"
