#!/usr/bin/env bash
# The Release daemon under a limit of threads: every third thread start refused (the LD_PRELOAD
# stand-in for pthread_create, tests/support/threadfail/preload.cpp) while calls come every 10 s;
# not part of CI. See tests/node/e2e/threads.mjs for what it prints.
#   bench/e2e/threads.sh [SECONDS=300]
# Builds only the programs it runs (build.sh).
set -euo pipefail
source "$(dirname "$0")/build.sh"
exec node tests/node/e2e/threads.mjs "$@"
