# The two entry points: `make run` and `make test`. Both set the machine up first.
JOBS ?= $(shell nproc)
BUILD ?= build
CONFIG ?= examples/harbell.yaml
PYTHON ?= /usr/bin/python3
FUZZ_SECONDS ?= 30

.PHONY: deps run build test test-build unit e2e fuzz bench clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -G Ninja -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARBELL_TESTS=OFF >/dev/null
	ninja -C $(BUILD)/release -j$(JOBS)

run: build
	./scripts/run-example.sh $(BUILD)/release $(CONFIG)

# One build with AddressSanitizer and UndefinedBehaviorSanitizer; every test
# runs on it.
test-build: deps
	cmake -G Ninja -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DHARBELL_SANITIZE=ON >/dev/null
	ninja -C $(BUILD)/asan -j$(JOBS)

unit: test-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan -j$(JOBS) --output-on-failure --timeout 300

e2e: test-build
	HARBELL_SOURCE_DIR=$(CURDIR) HARBELL_BINARY_DIR=$(CURDIR)/$(BUILD)/asan \
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e; rc=$$?; \
	  if [ $$rc -eq 5 ]; then echo "e2e: no tests collected"; rc=0; fi; exit $$rc

fuzz: deps
	./scripts/run-fuzzers.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

test: unit e2e fuzz

bench: deps
	cmake -G Ninja -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DHARBELL_TESTS=OFF -DHARBELL_BENCH=ON >/dev/null
	ninja -C $(BUILD)/bench -j$(JOBS)
	./scripts/run-benchmarks.sh $(BUILD)/bench

clean:
	rm -rf $(BUILD)
