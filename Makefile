# The two entry points: `make run` and `make test`. Both set the machine up first.
JOBS ?= $(shell nproc)
# One black-box test per core: each starts sanitized daemons whose start-up
# is CPU-bound, and their time limits assume a core apiece.
E2E_JOBS ?= $(shell n=$(JOBS); [ $$n -lt 2 ] && n=2; echo $$n)
BUILD ?= build
CONFIG ?= examples/harbell.yaml
PYTHON ?= /usr/bin/python3
# Wall-clock seconds for all fuzz targets together: they run $(JOBS) at a
# time and share this budget, so adding a target does not lengthen the run,
# until each target's share falls to MIN_FUZZ_SECONDS (10): past that (on
# two cores, beyond 36 targets) every target still gets the floor.
FUZZ_SECONDS ?= 180

.PHONY: deps run build test test-build unit e2e fuzz-build fuzz bench clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -G Ninja -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARBELL_TESTS=OFF >/dev/null
	ninja -C $(BUILD)/release -j$(JOBS)

run: build
	./scripts/run-example.sh $(BUILD)/release $(CONFIG)

# One build with AddressSanitizer and UndefinedBehaviorSanitizer, compiled
# with clang: the unit and the black-box tests run on it, and the fuzz
# targets are linked in it too (the libraries they link carry libFuzzer's
# coverage instrumentation, -fsanitize=fuzzer-no-link; the other libraries,
# the programs and the tests do not need it), so nothing is compiled twice.
# clang also compiles this tree in about half of g++'s time. The benchmarks
# are built here too, only so that one that stops compiling fails CI: the
# libraries they link are built anyway, and `make bench` measures them in
# its own release tree. The system headers most units include are compiled
# once for each kind of unit (HARBELL_PCH, see cmake/Harbell.cmake), which
# takes about a third off the build's CPU time. The programs of this tree are
# linked position-dependent, which shortens every link and test start.
ASAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DHARBELL_SANITIZE=ON -DHARBELL_FUZZ=ON -DHARBELL_BENCH=ON -DHARBELL_PCH=ON
ASAN_STAMP = $(BUILD)/asan/.harbell-configured

# Configured again when these settings change; ninja itself re-runs cmake
# when a CMakeLists.txt changes. A tree configured before with another
# compiler loses its cache first: cmake switches a tree's compiler only by
# dropping the cache itself, and then forgets the options given with it.
$(ASAN_STAMP): Makefile | deps
	@if [ -f $(BUILD)/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' $(BUILD)/asan/CMakeCache.txt; then \
	  echo "$(BUILD)/asan was configured with another compiler: configuring it anew"; \
	  rm -rf $(BUILD)/asan/CMakeCache.txt $(BUILD)/asan/CMakeFiles; fi
	cmake -G Ninja -S . -B $(BUILD)/asan $(ASAN_FLAGS) >/dev/null
	touch $@

test-build: $(ASAN_STAMP)
	ninja -C $(BUILD)/asan -j$(JOBS)

# --no-tests=error: a test directory where nothing registered fails, as
# pytest's "no tests collected" does below. Each GoogleTest suite is one
# test (cmake/GTestSuites.cmake). The stack limit: at -O0 with ASan and the
# fuzzer's coverage hooks a recursive-descent parser's frames are several
# times their release size (the BCL checker's expression levels take about
# 45 KB of stack per nested parenthesis), so its own nesting bound of 200,
# which the tests reach on purpose, no longer fits in 8 MB. The time-out
# only catches a hang: the longest suites (the npm and PyPI rewrites' random
# variants over their seed corpus) take about 100 s alone on a quiet core
# and near 300 s on a loaded two-core machine.
unit: test-build
	ulimit -s 65536 && \
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan -j$(JOBS) --output-on-failure --timeout 900 --no-tests=error

# pytest's exit 5 ("no tests collected") fails like any other exit but 0.
# The slowest tests are listed at the end, where the stage's time goes.
e2e: test-build
	HARBELL_SOURCE_DIR=$(CURDIR) HARBELL_BINARY_DIR=$(CURDIR)/$(BUILD)/asan \
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q -p no:cacheprovider -n $(E2E_JOBS) --durations=30 tests/e2e

# After test-build this only checks that the fuzz targets are up to date.
fuzz-build: $(ASAN_STAMP)
	JOBS=$(JOBS) ./scripts/run-fuzzers.sh --build-only $(BUILD)/asan

# The fuzz targets get the unit stage's stack limit for the same reason: an
# input nested to a parser's own bound is a valid input, not a crash.
fuzz: fuzz-build
	ulimit -s 65536 && JOBS=$(JOBS) ./scripts/run-fuzzers.sh $(BUILD)/asan $(FUZZ_SECONDS)

# Every stage runs even when an earlier test stage failed (a failed build
# stops it), and the wall time of each is printed at the end.
test: deps
	@MAKE="$(MAKE)" ./scripts/test-stages.sh test-build unit e2e fuzz-build fuzz

bench: deps
	cmake -G Ninja -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DHARBELL_TESTS=OFF -DHARBELL_BENCH=ON >/dev/null
	ninja -C $(BUILD)/bench -j$(JOBS)
	./scripts/run-benchmarks.sh $(BUILD)/bench

clean:
	rm -rf $(BUILD)
