#!/usr/bin/env bash
# Builds the Connect request-decoding fuzz target with clang's libFuzzer and, with "run SECONDS",
# runs it on the seed corpus for that long (see tests/fuzz/cel/build.sh). The API messages are
# generated with protoc into the output directory.
#
#   tests/fuzz/connect/build.sh             # builds build/fuzz-connect/connect_fuzz
#   tests/fuzz/connect/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
name=connect
source "$(dirname "$0")/../common.sh"
mkdir -p "$out/gen"
protoc -I "$root/proto" --cpp_out="$out/gen" "$root/proto/torvane/v1/torvane.proto"
flags+=(-I"$out/gen")
srcs=("$root"/lib/connect/codec.cpp "$root"/lib/connect/code.cpp "$root"/lib/base/error.cpp
      "$root"/lib/base/goformat.cpp "$here/connect_fuzz.cpp")
# The generated messages need no sanitizer coverage of their own.
clang++ -std=c++2b -O1 -g -c "$out/gen/torvane/v1/torvane.pb.cc" -I"$out/gen" -o "$out/torvane.pb.o"
"$cxx" "${flags[@]}" "${srcs[@]}" "$out/torvane.pb.o" -lprotobuf -lz -lfmt -o "$out/connect_fuzz"
echo "built $out/connect_fuzz"
if [[ "${1:-}" == "run" ]]; then
  export ASAN_OPTIONS=detect_leaks=0
  fuzz_run connect_fuzz 4096 connect.dict "${2:-300}"
fi
