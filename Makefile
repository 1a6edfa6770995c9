# Thin wrapper over CMake. `make test` and `make run` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run bench fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@MAKEFLAGS= cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@bash scripts/run-demo.sh $(BUILD)

# Benchmarks build in their own Release folder so the test build stays as it is.
bench: deps
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DTESMORA_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@MAKEFLAGS= cmake --build $(BUILD)-bench -j $(JOBS) --target json_bench inp_bench agent_burst_bench
	@bash scripts/run-bench.sh $(BUILD)-bench

fuzz: deps
	@bash scripts/run-fuzz.sh

clean:
	rm -rf $(BUILD)
