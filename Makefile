# Thin wrapper over CMake. `make test` and `make run` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make install: the program and its files under PREFIX, below DESTDIR when set.
PREFIX ?= /usr/local
DESTDIR ?=

# make deb: the Debian package in DEB_DIR (build-deb/); VERSION_SUFFIX (e.g. +test1) raises its version.
VERSION_SUFFIX ?=
DEB_DIR ?= build-deb
DEB_VERSION := $(shell grep -m1 -o 'project.tesmora VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)$(VERSION_SUFFIX)
DEB_NAME = tesmora_$(DEB_VERSION)_$(shell dpkg --print-architecture).deb
DEB_FILE = $(DEB_DIR)/$(DEB_NAME)
# make deb-test builds the package a second time here, from scratch, later and
# in another time zone: both must ship the same files.
DEB_AGAIN_DIR = build-deb-again

.PHONY: deps configure build test test-asan test-tsan run bench fuzz crash-loop install deb deb-test clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE crash-loop

# The install rules of the build (cmake --install); DESTDIR is passed on.
# Only what is installed is built.
install: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS) --target tesmora tesmora_man
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The program alone (no test libraries), with the package's files, packed by
# CPack's DEB generator; Depends is computed by dpkg-shlibdeps.
deb: deps
	@cmake -S . -B $(DEB_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESMORA_TESTS=OFF -DTESMORA_PACKAGE=ON \
		-DCMAKE_INSTALL_PREFIX=/usr -DTESMORA_VERSION_SUFFIX="$(VERSION_SUFFIX)" $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS= cmake --build $(DEB_DIR) -j $(JOBS)
	@cd $(DEB_DIR) && cpack -G DEB >/dev/null
	@echo $(DEB_FILE)

# What the package holds (control fields, conffiles, scripts, files, modes), and lintian when installed;
# and that a second build from scratch ships the same files.
deb-test: deb
	@rm -rf $(DEB_AGAIN_DIR)
	@TZ=Pacific/Kiritimati $(MAKE) --no-print-directory deb DEB_DIR=$(DEB_AGAIN_DIR) >/dev/null
	@bash tests/install/deb_test.sh $(DEB_FILE) $(DEB_VERSION) $(DEB_AGAIN_DIR)/$(DEB_NAME)

# The sanitizer builds each keep a folder of their own beside the plain build.
test-asan: deps
	@bash scripts/test-sanitized.sh address $(BUILD)-asan

test-tsan: deps
	@bash scripts/test-sanitized.sh thread $(BUILD)-tsan

# The seeded crash loop alone, in the ASan build, for CRASH_LOOP_SECONDS (60);
# TESMORA_CRASH_LOOP_SEED=N repeats a run's schedule.
CRASH_LOOP_SECONDS ?= 60
crash-loop: deps
	@TESMORA_CRASH_LOOP_SECONDS=$(CRASH_LOOP_SECONDS) bash scripts/test-sanitized.sh address $(BUILD)-asan e2e_crash_loop_test

# Only what the demo runs is built: the program and the device simulator.
run: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS) --target tesmora tesmora-device-sim
	@bash scripts/run-demo.sh $(BUILD)

# Benchmarks build in their own Release folder so the test build stays as it is.
bench: deps
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTESMORA_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS= cmake --build $(BUILD)-bench -j $(JOBS) --target json_bench inp_bench agent_burst_bench till_bench filing_floor
	@bash scripts/run-bench.sh $(BUILD)-bench

fuzz:
	@bash scripts/install-deps.sh fuzz
	@bash scripts/run-fuzz.sh

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-bench build-deb $(DEB_AGAIN_DIR)
