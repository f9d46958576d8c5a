# The two set-up commands of the README:
#   make run   installs what is missing, builds a Release torvaned and starts it
#   make test  installs what is missing, builds a Debug build with AddressSanitizer and UBSan and runs
#              every test through CTest
#   make try   like make run, against the fake API server's generated cluster (PODS=200 pods)
# ARGS are passed to torvaned by `make run`; JOBS overrides the build's parallelism.

JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build/release
TRY_DIR := build/try
DEBUG_DIR := build/debug

# ccache hits across clones of the repository in other folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps run test try build-release build-debug bench clean

deps:
	./scripts/deps.sh

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=OFF -DTORVANE_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target torvaned

build-debug: deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON -DTORVANE_TESTS=ON -DTORVANE_BENCH=OFF
	cmake --build $(DEBUG_DIR) -j $(JOBS)

run: build-release
	./$(RELEASE_DIR)/cmd/torvaned/torvaned $(ARGS)

# The fake API server is a test fixture, so this Release build includes the tests' targets.
try: deps
	cmake -S . -B $(TRY_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON -DTORVANE_BENCH=OFF
	cmake --build $(TRY_DIR) -j $(JOBS) --target torvaned fakeapi
	./scripts/try.sh $(TRY_DIR) $(ARGS)

test: build-debug
	./scripts/test-setup.sh
	cd $(DEBUG_DIR) && ctest --output-on-failure --timeout 600 -j $(JOBS)

# Benchmarks: a Release build that includes the test fixtures (some benchmarks run the fake API
# server); the programs land under build/bench/bench/.
bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
