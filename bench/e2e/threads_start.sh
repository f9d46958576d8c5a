#!/usr/bin/env bash
# The Release daemon started STARTS times while every second thread start is refused (the LD_PRELOAD
# stand-in for pthread_create, tests/support/threadfail/preload.cpp) from before its first thread
# until HOLD seconds after its handshake: whether and when each start lists its cluster once threads
# can be had again. Not part of CI. See tests/node/e2e/threads_start.mjs for what it prints.
#   bench/e2e/threads_start.sh [STARTS=40] [HOLD=5] [LIMIT=60]
# PLAN="pass={start} refuse=all" has each start meet a lasting limit at a later thread start.
# Builds only the programs it runs (build.sh).
set -euo pipefail
source "$(dirname "$0")/build.sh"
exec node tests/node/e2e/threads_start.mjs "$@"
