# The two commands a user needs are `make demo` and `make test`; both
# install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_ARGS ?=
# The project's compiler warnings are errors in CI (where CI is set, as
# .ci/run does) and warnings elsewhere, so that a newer compiler's new
# warning does not stop a user's build. SD_WERROR=ON or OFF decides.
SD_WERROR ?= $(if $(filter-out 0 false FALSE no,$(CI)),ON,OFF)
SD_CMAKE = -DSD_WERROR=$(SD_WERROR)

.PHONY: all setup configure build test test-unit test-integration test-asan test-tsan fuzz demo bench tidy tsa clean format \
  setup-windows windows test-windows package

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SD_CMAKE) >/dev/null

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

# Sanitizer runs over the tests that take seconds, not minutes. The
# suppression files name third-party libraries only; absolute paths, since
# the driver and the simulators the tests start inherit the options.
SAN_CTEST = ctest --output-on-failure -j$(JOBS) --timeout 300 -LE slow $(CTEST_ARGS)
LSAN_SUPP = $(CURDIR)/tests/sanitizers/lsan.supp

test-asan: setup
	@cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSD_SANITIZE=address -DSD_BENCH=OFF $(SD_CMAKE) >/dev/null
	@cmake --build build-asan -j$(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(LSAN_SUPP) UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(SAN_CTEST)

test-tsan: setup
	@cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSD_SANITIZE=thread -DSD_BENCH=OFF $(SD_CMAKE) >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(SAN_CTEST)

FUZZ_SECONDS ?= 60
fuzz: setup
	@cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSD_FUZZ=ON -DSD_SANITIZE=address -DSD_BENCH=OFF $(SD_CMAKE) >/dev/null
	@cmake --build build-fuzz -j$(JOBS)
	@bash scripts/fuzz $(FUZZ_SECONDS) build-fuzz

# Windows x86-64, cross-built with mingw-w64 into build-win/ (the libraries
# come from scripts/setup-windows' cache) and tested under wine. One
# wineserver lives through the test run, so each program starts in a fraction
# of a second instead of seconds.
WIN_BUILD ?= build-win
WIN_RUN = $(CURDIR)/cmake/wine-run --prefix $(abspath $(WIN_BUILD))/wine

setup-windows:
	@bash scripts/setup-windows

# Release: the exe ships stripped anyway, and without debug information the
# many statically linked test programs link in a fraction of the time.
# A build folder configured against libraries of an older recipe starts
# afresh: its cache holds their folder and what was found in it.
WIN_CONFIGURE = deps=$$(bash scripts/setup-windows --prefix); \
  if [ -f $(WIN_BUILD)/CMakeCache.txt ] && \
    ! grep -qxF "SD_WIN_DEPS:PATH=$$deps" $(WIN_BUILD)/CMakeCache.txt; then \
    rm -f $(WIN_BUILD)/CMakeCache.txt; fi; \
  cmake -S . -B $(WIN_BUILD) $(GENERATOR) \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release $(SD_CMAKE) >/dev/null

windows: setup-windows
	@$(WIN_CONFIGURE)
	@cmake --build $(WIN_BUILD) -j$(JOBS)

# The Windows build's unit tests under wine, then the process-level tests of
# the Linux build (real brokers, the simulators) against station-driver.exe,
# which their process runner starts through wine-run (SD_DRIVER_EXE,
# SD_DRIVER_LAUNCHER). WIN_IT picks those: the start-up failures and
# configuration errors, the data path end to end, the command channel,
# broker and gateway faults, the shutdown by SIGINT, TLS to both brokers,
# the gateway and the agent, and on the service port, and the on-disk
# buffer (outages, a killed driver, damaged segments, the cap).
WIN_IT ?= ^(ProcessStart|ProcessRun|EndToEnd|Faults|MqttTlsDriver|GatewayTlsDriver|ConsulTlsDriver|ServiceTlsDriver|Buffer|BufferStart|BufferAmqp)\.|^AmqpTls\.TheDriver
test-windows: windows build
	@$(WIN_RUN) --start-server
	@status=0; (cd $(WIN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300 $(CTEST_ARGS)) \
	  || status=$$?; \
	(cd $(BUILD) && SD_DRIVER_EXE=$(abspath $(WIN_BUILD))/src/station-driver.exe \
	  SD_DRIVER_LAUNCHER="$(WIN_RUN)" ctest --output-on-failure -j$(JOBS) --timeout 300 \
	  -L 'integration|slow' -R '$(WIN_IT)' $(CTEST_ARGS)) || status=$$?; \
	$(WIN_RUN) --stop-server; exit $$status

# The Debian package of the Linux build (CPack) and the Windows zip, both
# into $(BUILD)/packages. The zip takes every tool that builds for Windows.
WIN_TOOLS = station-sim platform-sim data-count raw-publisher
package: build setup-windows
	@cd $(BUILD) && cpack >/dev/null && ls $(CURDIR)/$(BUILD)/packages/*.deb
	@$(WIN_CONFIGURE)
	@cmake --build $(WIN_BUILD) -j$(JOBS) --target station-driver
	@for t in $(WIN_TOOLS); do cmake --build $(WIN_BUILD) -j$(JOBS) --target $$t >/dev/null 2>&1 \
	  || echo "package: $$t does not build for Windows; the zip goes without it"; done
	@bash scripts/package-windows $(WIN_BUILD) $(BUILD)/packages

demo: build
	@bash scripts/demo $(DEMO_ARGS)

# The micro-benchmarks (batch planning, datagram parsing, publishing against
# a real broker), then a short end-to-end run at the rated load. BENCH_ARGS
# go to each Google Benchmark program, e.g. --benchmark_filter=Publish.
BENCH_ARGS ?= --benchmark_min_time=0.2
bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$(basename $$b)"; $$b $(BENCH_ARGS) || exit 1; done
	@python3 bench/e2e --build $(BUILD) --seconds 10

# The static checks in .clang-tidy over the sources of the program and the
# tools (the tests and benches follow the compiler's warnings only).
tidy: configure
	@run-clang-tidy -quiet -j $(JOBS) -p $(BUILD) '$(CURDIR)/(src|tools)/.*\.cpp$$' >$(BUILD)/tidy.log 2>&1 \
	  || { grep -E 'warning:|error:' $(BUILD)/tidy.log | sort -u; exit 1; }
	@echo "tidy: clean"

# Clang's thread-safety analysis of every lock (sdk/core/mutex.h) over the
# program, the tools and the tests: a Clang build with -Wthread-safety and
# the warnings as errors; nothing runs.
tsa: setup
	@cmake -S . -B build-tsa $(GENERATOR) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DSD_WERROR=ON -DSD_BENCH=OFF >/dev/null
	@cmake --build build-tsa -j$(JOBS)
	@echo "tsa: clean"

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-tsa $(WIN_BUILD)
