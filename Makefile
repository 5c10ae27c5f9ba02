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

# One build with AddressSanitizer and UndefinedBehaviorSanitizer; the unit
# and the black-box tests both run on it. The fuzz tree (clang, only the fuzz
# targets) is the only other build. The benchmarks are built here too, only
# so that one that stops compiling fails CI: the libraries they link are
# built anyway, and `make bench` measures them in its own release tree.
test-build: deps
	cmake -G Ninja -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DHARBELL_SANITIZE=ON -DHARBELL_BENCH=ON >/dev/null
	ninja -C $(BUILD)/asan -j$(JOBS)

# --no-tests=error: a test directory where nothing registered fails, as
# pytest's "no tests collected" does below.
unit: test-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan -j$(JOBS) --output-on-failure --timeout 300 --no-tests=error

# pytest's exit 5 ("no tests collected") fails like any other exit but 0.
# The slowest tests are listed at the end, where the stage's time goes.
e2e: test-build
	HARBELL_SOURCE_DIR=$(CURDIR) HARBELL_BINARY_DIR=$(CURDIR)/$(BUILD)/asan \
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q -p no:cacheprovider -n $(E2E_JOBS) --durations=30 tests/e2e

fuzz-build: deps
	JOBS=$(JOBS) ./scripts/run-fuzzers.sh --build-only $(BUILD)/fuzz

fuzz: fuzz-build
	JOBS=$(JOBS) ./scripts/run-fuzzers.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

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
