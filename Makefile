# Tarnwick: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

PACKAGES := build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libssl-dev \
            libgtest-dev libgmock-dev libbenchmark-dev fonts-dejavu-core \
            iproute2 tinyproxy curl xvfb xauth \
            libcli11-dev nlohmann-json3-dev libcsv-dev

ifeq ($(shell id -u),0)
SUDO :=
else
SUDO := sudo
endif

.PHONY: all deps build test asan tsan run bench clean

all: build

# Installs only what is missing.
deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer with UBSan, and under ThreadSanitizer.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTW_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1" \
	  ctest --output-on-failure -j $(JOBS) -L threaded

# Starts the simulated camera on loopback, opens the window, stops the camera when it closes.
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: run it under a virtual one with: xvfb-run -a make run"; exit 1; fi
	@$(BUILD)/tools/tarnwick-cam --bind 127.0.0.1 --http-port 8080 --upload-close & cam=$$!; \
	trap "kill $$cam 2>/dev/null" EXIT; sleep 0.3; \
	TARNWICK_DISCOVERY_TARGET=127.0.0.1:62720 $(BUILD)/app/tarnwick; \
	kill $$cam 2>/dev/null; wait $$cam 2>/dev/null; true

# Both benchmarks run even if the first misses a goal; the status says whether all were met.
bench:
	$(MAKE) build BUILD=build-bench CMAKE_FLAGS="-DTW_BUILD_BENCH=ON -DTW_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release"
	@status=0; \
	build-bench/bench/tarnwick-bench || status=1; \
	build-bench/bench/tarnwick-fleet-bench || status=1; \
	exit $$status

clean:
	rm -rf build build-asan build-tsan build-bench
