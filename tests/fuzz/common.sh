# Shared by the fuzz targets' build.sh scripts (not the CMake build): source it after setting
# `name`. It sets here, root, out (build/fuzz-<name>, with a corpus folder), cxx and the libFuzzer
# flags, and defines fuzz_run.
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
out="$root/build/fuzz-$name"
mkdir -p "$out/corpus"
cxx=${CXX:-clang++}
# clang 14 cannot compile libstdc++ 12's <expected>; tests/fuzz/cel/compat holds a stand-in.
compat=(-isystem "$root/tests/fuzz/cel/compat")
flags=(-std=c++2b "${compat[@]}" -g -O1 -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root")

# fuzz_run BINARY MAX_LEN DICT SECONDS: fuzzes on the seed corpus for that long on 2 workers.
fuzz_run() {
  cp -n "$here"/seeds/* "$out/corpus/" 2>/dev/null || true
  cd "$out"
  "./$1" -max_total_time="$4" -max_len="$2" -timeout=5 -rss_limit_mb=2048 -jobs=2 -workers=2 \
    -dict="$here/$3" corpus
}
