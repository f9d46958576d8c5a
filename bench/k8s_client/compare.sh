#!/bin/sh
# The API client before and after, side by side against one running fake API server: "before" is
# this benchmark (list_cache_bench.cpp) built against the client library of BASE (default: the merge
# base with main), "after" the same benchmark built from the working tree. Both are Release builds;
# the server is the working tree's fake API server with 20,000 pods and 122 generated custom resource
# types, so that both clients read the same cluster.
# Usage: bench/k8s_client/compare.sh [BASE]   (from the repository; builds into a temporary directory)
set -eu
root=$(git rev-parse --show-toplevel)
base=${1:-$(git -C "$root" merge-base HEAD main)}
work=$(mktemp -d /tmp/k8s-compare-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export CCACHE_NOHASHDIR=true

echo "building before ($base) and after (working tree)..."
mkdir -p "$work/before"
git -C "$root" archive "$base" | tar -x -C "$work/before"
cp "$root"/bench/k8s_client/* "$work/before/bench/k8s_client/"
cp "$root"/bench/support/* "$work/before/bench/support/"
for tree in "$work/before" "$root"; do
  if ! { CCACHE_BASEDIR=$tree cmake -S "$tree" -B "$tree/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON &&
         CCACHE_BASEDIR=$tree cmake --build "$tree/build/release" -j 3 -- -l 12 k8s_client_bench fakeapi; } \
       >"$work/build.log" 2>&1; then
    tail -30 "$work/build.log" >&2
    exit 1
  fi
done

"$root/build/release/tests/support/fakeapi/fakeapi" --pods 20000 --crds 122 --kubeconfig "$work/kubeconfig" \
  >"$work/server.out" &
server=$!
while ! grep -q '^listening' "$work/server.out" 2>/dev/null; do sleep 0.2; done

# Runs one scenario with both builds and prints each line's label with the two values.
side_by_side() {
  "$work/before/build/release/bench/k8s_client/k8s_client_bench" --kubeconfig "$work/kubeconfig" --kubectl none "$@" \
    >"$work/before.txt"
  "$root/build/release/bench/k8s_client/k8s_client_bench" --kubeconfig "$work/kubeconfig" --kubectl none "$@" \
    >"$work/after.txt"
  paste -d '\t' "$work/before.txt" "$work/after.txt" | awk -F'\t' '{
    split($1, b, ":  *"); n = index($2, ":"); label = substr($2, 1, n - 1); sub(/^[^:]*: */, "", $2);
    printf "  %-28s %-40s %s\n", label, b[2], $2 }'
}

printf '  %-28s %-40s %s\n' "" "before" "after"
echo "list and cache 20,000 pods:"
side_by_side --scenario list
echo "28 core kinds and 122 custom resource types:"
side_by_side --scenario watches
echo "kubectl against the same server:"
"$root/build/release/bench/k8s_client/k8s_client_bench" --kubeconfig "$work/kubeconfig" --scenario kubectl
