#!/usr/bin/env bash
# Builds the Connect request-decoding fuzz target with clang's libFuzzer and, with "run SECONDS",
# runs it on the seed corpus for that long (see tests/fuzz/cel/build.sh). The API messages are
# generated with protoc into the output directory.
#
#   tests/fuzz/connect/build.sh             # builds build/fuzz-connect/connect_fuzz
#   tests/fuzz/connect/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out="$root/build/fuzz-connect"
mkdir -p "$out/corpus" "$out/gen"
protoc -I "$root/proto" --cpp_out="$out/gen" "$root/proto/torvane/v1/torvane.proto"
cxx=${CXX:-clang++}
# clang 14 cannot compile libstdc++ 12's <expected>; the cel fuzz build's stand-in serves here too.
flags=(-std=c++2b -isystem "$root/tests/fuzz/cel/compat" -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" -I"$out/gen")
srcs=("$root"/lib/connect/codec.cpp "$root"/lib/connect/code.cpp "$root"/lib/base/error.cpp
      "$root"/lib/base/goformat.cpp "$here/connect_fuzz.cpp")
# The generated messages need no sanitizer coverage of their own.
clang++ -std=c++2b -O1 -g -c "$out/gen/torvane/v1/torvane.pb.cc" -I"$out/gen" -o "$out/torvane.pb.o"
"$cxx" "${flags[@]}" "${srcs[@]}" "$out/torvane.pb.o" -lprotobuf -lz -lfmt -o "$out/connect_fuzz"
echo "built $out/connect_fuzz"
if [[ "${1:-}" == "run" ]]; then
  secs=${2:-300}
  cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true
  cd "$out"
  ASAN_OPTIONS=detect_leaks=0 ./connect_fuzz -max_total_time="$secs" -max_len=4096 -timeout=5 \
    -rss_limit_mb=2048 -jobs=2 -workers=2 -dict="$here/connect.dict" corpus
fi
