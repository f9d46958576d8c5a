#!/usr/bin/env bash
# Soak and churn runs of the Release daemon against the fake API server; not part of CI.
#   bench/soak/run.sh [SECONDS=900] [PODS=3000] [CLIENTS=10] [RATE=100] [CREATES=4]
#   bench/soak/run.sh churn [TOTAL=100000] [PODS=3000]
# See tests/node/e2e/soak.mjs for what each prints and checks.
set -euo pipefail
cd "$(dirname "$0")/../.."
make bench >/dev/null
./scripts/test-setup.sh
export TORVANED="$PWD/build/bench/cmd/torvaned/torvaned" FAKEAPI="$PWD/build/bench/tests/support/fakeapi/fakeapi"
exec node tests/node/e2e/soak.mjs "$@"
