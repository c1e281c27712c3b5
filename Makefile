# The front door: `make test` installs what is missing, configures, builds, checks that every
# C++ source is as clang-format writes it and that no module's service.h outgrows its face
# (scripts/shape-check) and runs the tests, saying how long each phase took
# (scripts/phase).
JOBS ?= $(shell nproc)
TEST_DIR := build/test
BENCH_DIR := build/release
NOPCH_DIR := build/nopch
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 20
TSAN_DIR := build/tsan
TSAN_JOBS ?= 4
TIDY_DIR := build/tidy
PHASE := scripts/phase

# The program that ships and the tests' sanitizer build are compiled by one compiler, clang, so
# that CI tests what people run: the program's code at -O1 under the sanitizers (the tests' own
# sources at -O0), the Release program at -O2. clang takes about two fifths of g++'s time over
# this tree. g++ builds everything too: the whole tree with its tests, optimised, in `make gcc`
# (which runs the tests), and without the precompiled header in `make includes`.
TEST_CONFIG := -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAV_SANITIZE=ON -DQUAV_TESTS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
GCC_DIR := build/gcc

.PHONY: test build deps build-deps bench run format clean includes gcc fuzz tsan tidy

# Everything the tests need: the build's Debian packages, the tests' own, and the agent programs
# and protocol SDKs the real-program tests run (scripts/install-deps says which).
deps:
	@$(PHASE) deps scripts/install-deps

# The Debian packages that build quav, and nothing from npm: what `make run` and `make bench` need.
build-deps:
	@$(PHASE) deps scripts/install-deps --build

# Configured again when this file changes, so that a build folder follows its settings (CMake
# starts the folder afresh when the compiler changed).
$(TEST_DIR)/build.ninja: Makefile
	@$(PHASE) configure cmake -S . -B $(TEST_DIR) $(TEST_CONFIG) && touch $@

build: deps $(TEST_DIR)/build.ninja
	@$(PHASE) build cmake --build $(TEST_DIR) -j $(JOBS)

test: build
	@$(PHASE) format scripts/format-check
	@$(PHASE) shape scripts/shape-check
	@$(PHASE) test ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

$(BENCH_DIR)/build.ninja:
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUAV_TESTS=OFF -DQUAV_BENCH=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

bench: build-deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# Builds the program in Release and runs this device's host in the foreground on the settings'
# defaults (its data under ~/.quav, the built-in harness table, the five built-in adapters) until
# Ctrl-C; commands run meanwhile join it. It installs only the build's packages.
run: build-deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS) --target quav
	$(BENCH_DIR)/bin/quav serve

# Builds everything without the shared precompiled header, so that a source that leans on it
# for an include it does not name fails here.
$(NOPCH_DIR)/build.ninja:
	cmake -S . -B $(NOPCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAV_TESTS=ON -DQUAV_BENCH=ON \
	  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON

includes: deps $(NOPCH_DIR)/build.ninja
	cmake --build $(NOPCH_DIR) -j $(JOBS)

# On demand: the whole tree with its tests and benchmarks built by g++, optimised, and its tests
# run, so that the code stays right under the other compiler's choices (an order of evaluation,
# an overload, what its optimiser makes of a race). Line tables only: the full debug information
# of every test program would take some 40 GB.
$(GCC_DIR)/build.ninja:
	cmake -S . -B $(GCC_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAV_TESTS=ON -DQUAV_BENCH=ON \
	  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

gcc: deps $(GCC_DIR)/build.ninja
	@$(PHASE) build cmake --build $(GCC_DIR) -j $(JOBS)
	@$(PHASE) test ctest --test-dir $(GCC_DIR) --output-on-failure -j $(JOBS)

# On demand only, never part of test: builds every libFuzzer target with clang (cmake/fuzz.cmake)
# and runs each for FUZZ_SECONDS on its seeds; fails naming the target and the input of any
# finding.
$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DQUAV_SANITIZE=ON -DQUAV_FUZZ=ON -DQUAV_TESTS=OFF

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	@scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# On demand only, never part of test: builds the tests of the packages that run threads
# (scripts/tsan-tests lists them, and why) with ThreadSanitizer and runs them, TSAN_JOBS at a
# time; fails on any report (scripts/tsan.supp suppresses only outside libraries' own).
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAV_TSAN=ON -DQUAV_TESTS=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

tsan: deps $(TSAN_DIR)/build.ninja
	@scripts/tsan $(TSAN_DIR) $(TSAN_JOBS)

# On demand only: clang-tidy's use-after-move check over every C++ source of the tree
# (scripts/use-after-move), from a configured folder whose compile lines name the tests, the
# benchmarks and the fuzz targets too; it compiles nothing. Fails on any finding.
$(TIDY_DIR)/build.ninja:
	cmake -S . -B $(TIDY_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUAV_TESTS=ON -DQUAV_BENCH=ON \
	  -DQUAV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

tidy: deps $(TIDY_DIR)/build.ninja
	@scripts/install-deps clang-tidy-14
	@# Nothing is built in the folder, so it is configured again here: a source added since
	@# would otherwise be missing from its compile lines.
	@cmake $(TIDY_DIR) >/dev/null
	@scripts/use-after-move $(TIDY_DIR) $(JOBS)

# Rewrites every tracked C++ source as clang-format writes it (what `make test` checks).
format:
	@git ls-files -z '*.h' '*.cc' | xargs -0 -P $(JOBS) -n 64 clang-format -i

clean:
	rm -rf build
