#!/usr/bin/env bash
# Builds the Kubernetes object fuzz target with clang's libFuzzer and, with "run SECONDS", runs it
# on the seed corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/object/build.sh             # builds build/fuzz-object/object_fuzz
#   tests/fuzz/object/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
name=object
source "$(dirname "$0")/../common.sh"
flags+=(-msse4.2 -mpclmul)
srcs=("$root"/lib/k8s/object.cpp "$root"/lib/k8s/object_build.cpp "$root"/lib/base/error.cpp
      "$root"/lib/base/goformat.cpp "$here/object_fuzz.cpp")
"$cxx" "${flags[@]}" "${srcs[@]}" -lsimdjson -lfmt -lboost_json -o "$out/object_fuzz"
echo "built $out/object_fuzz"
if [[ "${1:-}" == "run" ]]; then
  fuzz_run object_fuzz 4096 json.dict "${2:-300}"
fi
