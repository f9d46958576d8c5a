#!/usr/bin/env bash
# Builds the Prometheus text fuzz target with clang's libFuzzer and, with "run SECONDS", runs it on
# the seed corpus for that long (see tests/fuzz/cel/build.sh).
#
#   tests/fuzz/scrape/build.sh             # builds build/fuzz-scrape/scrape_fuzz
#   tests/fuzz/scrape/build.sh run 300     # builds, then fuzzes for five minutes on 2 workers
set -euo pipefail
name=scrape
source "$(dirname "$0")/../common.sh"
srcs=("$root"/src/kube/scrape/parse.cpp "$root"/src/kube/metrics/throttle.cpp "$root"/lib/k8s/client/errors.cpp "$root"/src/engine/userfiles.cpp
      "$root"/lib/base/error.cpp "$root"/lib/base/goformat.cpp "$here/scrape_fuzz.cpp")
"$cxx" "${flags[@]}" "${srcs[@]}" -lfmt -lboost_json -o "$out/scrape_fuzz"
echo "built $out/scrape_fuzz"
if [[ "${1:-}" == "run" ]]; then
  fuzz_run scrape_fuzz 4096 prom.dict "${2:-300}"
fi
