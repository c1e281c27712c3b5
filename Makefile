# The front door: `make test` installs what is missing, configures, builds and runs the tests.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
BENCH_DIR := build/release
NOPCH_DIR := build/nopch
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 20

.PHONY: test build deps bench run format clean includes fuzz fuzz-deps

deps:
	@scripts/install-deps

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAV_SANITIZE=ON -DQUAV_TESTS=ON

build: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

$(BENCH_DIR)/build.ninja:
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAV_TESTS=OFF -DQUAV_BENCH=ON

bench: deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# Builds the program in Release and runs this device's host in the foreground on the settings'
# defaults (its data under ~/.quav, the built-in harness table, the five built-in adapters) until
# Ctrl-C; commands run meanwhile join it.
run: deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS) --target quav
	$(BENCH_DIR)/bin/quav serve

# Builds everything without the shared precompiled header, so that a source that leans on it
# for an include it does not name fails here.
$(NOPCH_DIR)/build.ninja:
	cmake -S . -B $(NOPCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAV_TESTS=ON -DQUAV_BENCH=ON \
	  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON

includes: deps $(NOPCH_DIR)/build.ninja
	cmake --build $(NOPCH_DIR) -j $(JOBS)

# On demand only, never part of test: builds every libFuzzer target with clang (cmake/fuzz.cmake)
# and runs each for FUZZ_SECONDS on its seeds; fails naming the target and the input of any
# finding.
$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DQUAV_SANITIZE=ON -DQUAV_FUZZ=ON -DQUAV_TESTS=OFF

fuzz-deps:
	@scripts/install-deps clang libclang-rt-14-dev

fuzz: fuzz-deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	@scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
