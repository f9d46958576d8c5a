#!/usr/bin/env bash
# Builds the event-stream parser fuzz target with clang's libFuzzer and, with "run SECONDS", runs
# it on the seed corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/net/build.sh             # builds build/fuzz-net/sse_fuzz
#   tests/fuzz/net/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out="$root/build/fuzz-net"
mkdir -p "$out/corpus"
cxx=${CXX:-clang++}
# clang 14 cannot compile libstdc++ 12's <expected>; the cel fuzz build's stand-in serves here too.
flags=(-std=c++2b -isystem "$root/tests/fuzz/cel/compat" -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")
srcs=("$root"/lib/net/sse.cpp "$root"/lib/base/error.cpp "$here/sse_fuzz.cpp")
# The writer half of sse.cpp needs http.cpp, which clang 14 cannot assemble with coverage
# instrumentation (its coroutines); it is built plain, the parser is what is fuzzed.
"$cxx" -std=c++2b -isystem "$root/tests/fuzz/cel/compat" -O1 -g -I"$root" -c "$root/lib/net/http.cpp" \
  -o "$out/http.o"
"$cxx" "${flags[@]}" "${srcs[@]}" "$out/http.o" -lfmt -o "$out/sse_fuzz"
echo "built $out/sse_fuzz"
if [[ "${1:-}" == "run" ]]; then
  secs=${2:-300}
  cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true
  cd "$out"
  ./sse_fuzz -max_total_time="$secs" -max_len=1024 -timeout=5 -rss_limit_mb=2048 -jobs=2 \
    -workers=2 -dict="$here/sse.dict" corpus
fi
