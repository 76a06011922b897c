# make run  — install what is missing, build, start the studio
# make test — install what is missing, build, run every test headless
# Both run as whoever calls them: an ordinary user with sudo is asked for it only to install
# missing Debian packages; the studio then runs with that user's data and services.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait on child processes, sockets and timers rather than on the processor:
# twice as many at once as build jobs keep the processors busy (on 2 cores the suite takes
# about two thirds of the time it takes one test per core).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CODEX_VERSION := 0.169.0
CODEX_DIR := $(BUILD)/codex-runtime

.PHONY: run test build deps configure bench clean

# The build lays the pinned agent out as the runtime package beside the executable,
# where the program finds and verifies it. The security broker becomes the user's service
# where systemd runs; the studio starts this computer's relay (and the broker, where there
# is no service) beside itself and stops them with itself.
run: build
	./scripts/install-broker.sh "$(BUILD)"
	./$(BUILD)/src/tessary

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

deps:
	./scripts/install-deps.sh "$(CODEX_DIR)" "$(CODEX_VERSION)"

# Every benchmark runs; any that fails fails the whole run, named at the end.
bench: build
	@failed=""; for b in $(BUILD)/bench/*_bench; do $$b || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "Benchmarks failed:$$failed" >&2; exit 1; fi

clean:
	rm -rf $(BUILD)
