# The two commands of the README are `make run` and `make test`; the README lists the other targets.
BUILD ?= build
JOBS ?= $(shell nproc)
# ctest's slots in `make test`: at least six. The whole-program scenarios count three slots each and
# mostly wait on their processes' timers; with two slots (two cores) they ran one at a time, beside
# nothing else. The sanitizer stages keep one slot per core: their instrumented tests are busy, and
# at six slots on two cores the ThreadSanitizer scenarios missed their start-up bounds.
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n > 6 ? n : 6 )))
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DKORVANE_WERROR=ON
endif

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

.PHONY: setup build run test clean

setup:
	@bash scripts/setup

build: setup
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

# Only what runs: the program (its worker and settings modes are the same executable), its window
# module and its pages; no test, benchmark or test peer.
run: setup
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target korvane
	@bash scripts/run $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600
	@bash scripts/page-tests

clean:
	rm -rf $(BUILD) build-asan build-tsan

# Sanitizer trees beside $(BUILD), built with clang: ASan+UBSan (build-asan) runs every test, TSan
# (build-tsan) the integration tests. Any report fails the target.
.PHONY: sanitize sanitize-address sanitize-thread
sanitize: sanitize-address sanitize-thread

sanitize-address:
	@bash scripts/setup clang
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/sanitize address $(JOBS)

sanitize-thread:
	@bash scripts/setup clang
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/sanitize thread $(JOBS)

# The same trees built without running their tests (CI builds each while the stage before it runs
# its tests).
.PHONY: sanitize-address-build sanitize-thread-build
sanitize-address-build:
	@bash scripts/setup clang
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/sanitize --build-only address $(JOBS)

sanitize-thread-build:
	@bash scripts/setup clang
	@CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/sanitize --build-only thread $(JOBS)

# Ten minutes of a 10 Hz receiver with NTRIP both ways against the real desktop, its worker and a page
# in headless Chromium; the memory of both processes must stay flat (not part of `make test`).
.PHONY: soak
soak: build
	@python3 tests/e2e/soak.py --build $(BUILD) --duration 600

# The engine's VRS-RTK acceptance run and the car (PPP-RTK and VRS-RTK) end to end (the static
# PPP-RTK one is part of `make test`).
.PHONY: e2e-engine
e2e-engine: build
	@KORVANE_BIN=$(BUILD)/korvane KORVANE_SIM=$(BUILD)/korvane-sim KORVANE_CASTER=$(BUILD)/korvane-caster \
	  KORVANE_ENGINE_SCENARIO=$(BUILD)/korvane-engine-scenario KORVANE_RTCM_PROBE=$(BUILD)/korvane-rtcm-probe \
	  node --test --test-concurrency=1 tests/e2e/engine/vrs_rtk.test.mjs tests/e2e/engine/car.test.mjs

# The engine's fault scenarios that CI leaves out: the caster falling over, the worker killed under
# the engine and the engine switched off, a profile without its grid file (each a few minutes).
.PHONY: e2e-engine-faults
e2e-engine-faults: build
	@KORVANE_BIN=$(BUILD)/korvane KORVANE_SIM=$(BUILD)/korvane-sim KORVANE_CASTER=$(BUILD)/korvane-caster \
	  KORVANE_ENGINE_SCENARIO=$(BUILD)/korvane-engine-scenario KORVANE_RTCM_PROBE=$(BUILD)/korvane-rtcm-probe \
	  KORVANE_L6_SPLICE=$(BUILD)/korvane-l6-splice \
	  node --test --test-concurrency=1 tests/e2e/engine/caster_drop.test.mjs tests/e2e/engine/restart.test.mjs tests/e2e/engine/grid_missing.test.mjs

# The PPP-RTK acceptance run once in the WebKitGTK window under Xvfb; the GNSS page with the fix is
# saved as $(BUILD)/screenshots/window-engine-gnss.png for a person to look at.
.PHONY: e2e-engine-window
e2e-engine-window: build
	@mkdir -p $(BUILD)/screenshots
	@KORVANE_BIN=$(BUILD)/korvane KORVANE_SIM=$(BUILD)/korvane-sim KORVANE_CASTER=$(BUILD)/korvane-caster \
	  KORVANE_ENGINE_SCENARIO=$(BUILD)/korvane-engine-scenario KORVANE_SCREENSHOT_DIR=$(BUILD)/screenshots \
	  /usr/bin/python3 tests/e2e/engine/window_run.py

# Thirty minutes of the engine in the desktop, the receiver reconnected every two minutes; the
# desktop's resident memory must stay flat (SOAK_SECONDS shortens it).
SOAK_SECONDS ?= 1800
.PHONY: soak-engine
soak-engine: build
	@KORVANE_BIN=$(BUILD)/korvane KORVANE_SIM=$(BUILD)/korvane-sim KORVANE_CASTER=$(BUILD)/korvane-caster \
	  KORVANE_ENGINE_SCENARIO=$(BUILD)/korvane-engine-scenario KORVANE_RTCM_PROBE=$(BUILD)/korvane-rtcm-probe \
	  node tests/e2e/engine/soak_engine.mjs --duration $(SOAK_SECONDS) --reconnect 120

# Every engine decoder's fuzz target (clas_*) for minutes, one per core at a time: run it once per change
# of a decoder. The fixed-count run in CI finds what is near its seeds; faults past them took 1-5
# minutes. FUZZ_SECONDS per target; the clang tree is build-fuzz (tests/fuzz/README.md).
FUZZ_SECONDS ?= 300
.PHONY: fuzz-long
fuzz-long:
	@bash scripts/setup fuzz
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/fuzz-smoke -t $(FUZZ_SECONDS) \
	  $(sort $(notdir $(wildcard tests/fuzz/corpus/clas_*)))
