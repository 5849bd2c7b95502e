# The two commands: `make demo` and `make test`. Everything else is here for
# the people who work on the project.
JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/sanitize
CMAKE_FLAGS ?=

.PHONY: all deps build build-sanitize test test-release test-sanitize demo bench format clean

all: build

deps:
	@tools/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUGHOST_WERROR=ON $(CMAKE_FLAGS)

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPLUGHOST_SANITIZE=ON -DPLUGHOST_BENCH=OFF \
	  -DPLUGHOST_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-sanitize: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The whole suite, then again under AddressSanitizer and UndefinedBehaviorSanitizer.
test: test-release test-sanitize

test-release: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-sanitize: build-sanitize
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# Every plug-in on the photograph, with a gallery page beside the results.
demo: build
	tools/demo $(BUILD)

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPLUGHOST_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS) --target plughost_bench
	bench/peers --build build/bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
