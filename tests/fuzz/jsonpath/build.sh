#!/usr/bin/env bash
# Builds the JSONPath fuzz target with clang's libFuzzer and, with "run SECONDS", runs it on the
# seed corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/jsonpath/build.sh             # builds build/fuzz-jsonpath/jsonpath_fuzz
#   tests/fuzz/jsonpath/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
name=jsonpath
source "$(dirname "$0")/../common.sh"
flags+=(-msse4.2 -mpclmul)
srcs=("$root"/lib/k8s/client/jsonpath.cpp "$root"/lib/k8s/object.cpp "$root"/lib/k8s/object_build.cpp
      "$root"/lib/base/error.cpp "$root"/lib/base/goformat.cpp "$here/jsonpath_fuzz.cpp")
"$cxx" "${flags[@]}" "${srcs[@]}" -lsimdjson -lfmt -lboost_json -o "$out/jsonpath_fuzz"
echo "built $out/jsonpath_fuzz"
if [[ "${1:-}" == "run" ]]; then
  fuzz_run jsonpath_fuzz 1024 jsonpath.dict "${2:-300}"
fi
