#!/usr/bin/env bash
# Builds the event-stream parser fuzz target with clang's libFuzzer and, with "run SECONDS", runs
# it on the seed corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/net/build.sh             # builds build/fuzz-net/sse_fuzz
#   tests/fuzz/net/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
name=net
source "$(dirname "$0")/../common.sh"
srcs=("$root"/lib/net/sse.cpp "$root"/lib/base/error.cpp "$here/sse_fuzz.cpp")
# The writer half of sse.cpp needs http.cpp, which clang 14 cannot assemble with coverage
# instrumentation (its coroutines); it is built plain, the parser is what is fuzzed.
"$cxx" -std=c++2b "${compat[@]}" -O1 -g -I"$root" -c "$root/lib/net/http.cpp" \
  -o "$out/http.o"
"$cxx" "${flags[@]}" "${srcs[@]}" "$out/http.o" -lfmt -o "$out/sse_fuzz"
echo "built $out/sse_fuzz"
if [[ "${1:-}" == "run" ]]; then
  fuzz_run sse_fuzz 1024 sse.dict "${2:-300}"
fi
