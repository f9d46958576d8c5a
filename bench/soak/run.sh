#!/usr/bin/env bash
# Soak and churn runs of the Release daemon against the fake API server; not part of CI.
#   bench/soak/run.sh [SECONDS=900] [PODS=3000] [CLIENTS=10] [RATE=100] [CREATES=4]
#   bench/soak/run.sh churn [TOTAL=100000] [PODS=3000]
# Builds only the two programs it runs (JOBS=3 compile jobs), in build/bench. DAEMON_CPUS (a taskset
# list such as "2-3") pins the daemon's threads. See tests/node/e2e/soak.mjs for what each prints and
# checks.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target torvaned fakeapi >/dev/null
./scripts/test-setup.sh
export TORVANED="$PWD/build/bench/cmd/torvaned/torvaned" FAKEAPI="$PWD/build/bench/tests/support/fakeapi/fakeapi"
exec node tests/node/e2e/soak.mjs "$@"
