#!/usr/bin/env bash
# Builds the YAML fuzz target with clang's libFuzzer and, with "run SECONDS", runs it on the seed
# corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/yaml/build.sh             # builds build/fuzz-yaml/yaml_fuzz
#   tests/fuzz/yaml/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
name=yaml
source "$(dirname "$0")/../common.sh"
srcs=("$root"/lib/yaml/yaml.cpp "$root"/lib/yaml/decode.cpp "$root"/lib/base/error.cpp
      "$root"/lib/base/goformat.cpp "$here/yaml_fuzz.cpp")
"$cxx" "${flags[@]}" "${srcs[@]}" -lyaml-cpp -lfmt -lboost_json -o "$out/yaml_fuzz"
echo "built $out/yaml_fuzz"
if [[ "${1:-}" == "run" ]]; then
  fuzz_run yaml_fuzz 2048 yaml.dict "${2:-300}"
fi
