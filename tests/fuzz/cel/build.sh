#!/usr/bin/env bash
# Builds the CEL fuzz target with clang's libFuzzer (the main build uses g++, which has no
# libFuzzer) and, with "run SECONDS", runs it on the seed corpus for that long.
#
#   tests/fuzz/cel/build.sh             # builds build/fuzz-cel/cel_fuzz
#   tests/fuzz/cel/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out="$root/build/fuzz-cel"
mkdir -p "$out/corpus"
cxx=${CXX:-clang++}
# clang 14 cannot compile libstdc++ 12's <expected>; compat/ holds a stand-in for this build only.
flags=(-std=c++2b -isystem "$here/compat" -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")
srcs=("$root"/lib/cel/*.cpp "$root"/lib/base/error.cpp "$root"/lib/base/goformat.cpp "$here/cel_fuzz.cpp")
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" "${srcs[@]}" $(pkg-config --cflags --libs re2) -lfmt -ldate-tz -lboost_json \
  -o "$out/cel_fuzz"
echo "built $out/cel_fuzz"
if [[ "${1:-}" == "run" ]]; then
  secs=${2:-300}
  cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true
  cd "$out"
  ./cel_fuzz -max_total_time="$secs" -max_len=512 -timeout=5 -rss_limit_mb=2048 -jobs=2 -workers=2 \
    -dict="$here/cel.dict" corpus
fi
