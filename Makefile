# The two commands a user needs are `make demo` and `make test`; both
# install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?=

.PHONY: all setup configure build test test-unit test-integration demo bench clean format

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# The whole suite: unit tests, then integration tests against real brokers,
# the simulators and the driver executable.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300 $(CTEST_ARGS)

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -L unit $(CTEST_ARGS)

test-integration: build
	@cd $(BUILD) && ctest --output-on-failure -L integration $(CTEST_ARGS)

demo: build
	@bash scripts/demo $(DEMO_ARGS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
