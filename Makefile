# The two entry points for a newcomer: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all bootstrap frontend native build run test tsan bench clean

all: build

bootstrap:
	@scripts/bootstrap

# The pages are built again only when something they are built from changed:
# a source, a page, the lock file or a configuration file (directories are
# listed too, so a removed or renamed file counts). The build empties dist
# and writes index.html anew, so its time is that of the last build.
FRONTEND_INPUTS := $(shell find frontend/src frontend/public 2>/dev/null) \
  $(wildcard frontend/*.html frontend/*.json frontend/*.ts frontend/*.js frontend/*.mjs frontend/*.cjs)

frontend: frontend/dist/index.html

frontend/dist/index.html: $(FRONTEND_INPUTS) | bootstrap
	cd frontend && npm run --silent build
	@touch $@

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

native: bootstrap frontend $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build: native

run: build
	@scripts/run

# ctest runs last so its summary closes the output.
test: build
	cd frontend && npm run --silent layers
	cd frontend && npx vitest run
	$(MAKE) --no-print-directory tsan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The press-claim stress test under ThreadSanitizer, in a build of its own.
tsan: bootstrap
	cmake -S . -B $(BUILD)-tsan $(CMAKE_FLAGS) -DVOKRA_TSAN=ON \
	  -DVOKRA_ONLY="src/common;src/platform;src/keyboard;tests/keyboard"
	cmake --build $(BUILD)-tsan -j $(JOBS) --target keyboard_stress_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(BUILD)-tsan/tests/keyboard/keyboard_stress_tests

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	scripts/bench

clean:
	rm -rf $(BUILD) $(BUILD)-tsan frontend/dist
