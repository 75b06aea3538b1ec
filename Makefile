# Development entry points. BUILD selects the build folder (several may exist side by side).
BUILD ?= build
JOBS ?= $(shell nproc)
PY := $(CURDIR)/.venv/bin/python
STAGE := $(abspath $(BUILD))/python
PYTHONPATH_DEV := $(STAGE):$(CURDIR)/stand_ins:$(CURDIR)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: setup configure build test test-sanitized test-native-sanitized test-newest example bench \
	pythonpath wheel package-check format

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Native unit tests, then the module tests with the project's interpreter.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(PYTHONPATH_DEV) VK_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest -q tests

# The same suites built with AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan; any
# sanitizer report fails the run. SAN_TESTS picks the pytest folders or files (default: all).
SAN_TESTS ?= tests
test-sanitized:
	$(MAKE) build BUILD=build-asan CMAKE_ARGS=-DVK_SANITIZE=ON
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	bash scripts/sanitized/run_pytest.sh build-asan $(SAN_TESTS)

# The native tests alone, sanitized: quick enough for every CI run.
test-native-sanitized: setup
	@cmake -S . -B build-asan -G Ninja -DPython_EXECUTABLE=$(PY) -DVK_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS) --target vk_native_tests
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

example: build
	PYTHONPATH=$(PYTHONPATH_DEV) $(PY) examples/run_example.py

bench:
	$(MAKE) build BUILD=build-bench CMAKE_ARGS=-DVK_ASSERT_GIL=OFF
	PYTHONPATH=$(abspath build-bench)/python:$(CURDIR)/stand_ins:$(CURDIR) $(PY) bench/run.py $(BENCH_ARGS)

# Prints the PYTHONPATH under which any script imports the development build.
pythonpath:
	@echo $(PYTHONPATH_DEV)

# The library's wheel and the stand-ins' wheel into dist/.
wheel: setup
	JOBS=$(JOBS) bash scripts/build_wheels.sh dist

# Both wheels installed into two clean environments, one held to the pins and one with the newest
# versions their ranges allow; every module imported from both.
package-check: setup
	JOBS=$(JOBS) bash scripts/check_packaging.sh

# The same, then the test suite against the installed wheels in the newest environment (CI runs
# it after `make test`, which runs the suite on the pinned set).
test-newest: build
	JOBS=$(JOBS) VK_BUILD_DIR=$(abspath $(BUILD)) bash scripts/check_packaging.sh --suite

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')
