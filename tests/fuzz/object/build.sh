#!/usr/bin/env bash
# Builds the Kubernetes object fuzz target with clang's libFuzzer and, with "run SECONDS", runs it
# on the seed corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/object/build.sh             # builds build/fuzz-object/object_fuzz
#   tests/fuzz/object/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out="$root/build/fuzz-object"
mkdir -p "$out/corpus"
cxx=${CXX:-clang++}
# clang 14 cannot compile libstdc++ 12's <expected>; the cel fuzz build's stand-in serves here too.
flags=(-std=c++2b -isystem "$root/tests/fuzz/cel/compat" -g -O1 -msse4.2 -mpclmul
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")
srcs=("$root"/lib/k8s/object.cpp "$root"/lib/k8s/object_build.cpp "$root"/lib/base/error.cpp
      "$root"/lib/base/goformat.cpp "$here/object_fuzz.cpp")
"$cxx" "${flags[@]}" "${srcs[@]}" -lsimdjson -lfmt -lboost_json -o "$out/object_fuzz"
echo "built $out/object_fuzz"
if [[ "${1:-}" == "run" ]]; then
  secs=${2:-300}
  cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true
  cd "$out"
  ./object_fuzz -max_total_time="$secs" -max_len=4096 -timeout=5 -rss_limit_mb=2048 -jobs=2 \
    -workers=2 -dict="$here/json.dict" corpus
fi
