# The two commands of the project. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMGX_SANITIZE=ON

.PHONY: test demo deps build bench soak fuzz clean

deps:
	@scripts/install-deps

build: deps
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/reserve-ports
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The launcher on loopback stand-ins of every remote service, in build-demo/ (tools/demo/run):
# on the display, or without one driven through sign-in and Join to the running game.
demo: deps
	@JOBS=$(JOBS) tools/demo/run

# The whole suite again and again while every core is busy, to find tests that fail only
# sometimes. SOAK_RUNS (default 10) and SOAK_FILTER (a ctest -R expression) narrow it;
# MGX_SOAK_LOCK names a lock file to hold during each run. See scripts/soak.
soak: build
	@scripts/reserve-ports
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/soak

# Benchmarks run outside the tests, on an optimised build without sanitizers in a folder of its
# own. Each bench/NAME folder builds a program bench_NAME; BENCH=NAME runs only that one.
BENCH_BUILD ?= build-bench
BENCH ?= *
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMGX_SANITIZE=OFF -DMGX_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for dir in bench/$(BENCH)/; do name=$$(basename $$dir); prog=$(BENCH_BUILD)/bench/$$name/bench_$$name; \
	  if [ -x $$prog ]; then echo "== $$name"; $$prog || exit 1; fi; done

# Fuzzing, in a clang build of its own: every target of fuzz/targets for FUZZ_SECONDS seconds;
# FUZZ_TARGETS (names) and FUZZ_JOBS (at the same time) narrow and widen it. See scripts/fuzz.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-demo
