# Sourced by the scripts beside it: builds only the programs they run (JOBS=3 compile jobs) in
# build/bench, and exports where they are (TORVANED, FAKEAPI, PRELOAD) unless already set.
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON >/dev/null
cmake --build build/bench -j "${JOBS:-3}" --target torvaned fakeapi tv_threadfail_preload >/dev/null
export TORVANED="${TORVANED:-$PWD/build/bench/cmd/torvaned/torvaned}" FAKEAPI="${FAKEAPI:-$PWD/build/bench/tests/support/fakeapi/fakeapi}"
export PRELOAD="${PRELOAD:-$PWD/build/bench/tests/support/threadfail/libtv_threadfail_preload.so}"
