#!/usr/bin/env bash
# Starts the fake API server with a generated cluster and torvaned watching it, for a look at the
# daemon without a cluster of one's own: `make try` (ARGS go to torvaned, PODS sizes the cluster).
# The fake server ends with the daemon.
set -euo pipefail
dir=${1:?build directory}
shift
pods=${PODS:-200}
kubeconfig="$dir/try-kubeconfig"
log="$dir/try-fakeapi.log"
"$dir/tests/support/fakeapi/fakeapi" --pods "$pods" --events "$((pods / 4))" --kubeconfig "$kubeconfig" >"$log" 2>&1 &
fake=$!
trap 'kill "$fake" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$log" && break
  kill -0 "$fake" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
echo "fake API server: $(head -n1 "$log") — kubeconfig $kubeconfig (context \"fake\", kubectl works with it)" >&2
KUBECONFIG="$kubeconfig" "$dir/cmd/torvaned/torvaned" --watch fake "$@"
