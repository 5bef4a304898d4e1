# Tarnwick: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make install builds here: the programs only, no tests. make run builds its programs in $(BUILD)
# once that is configured (by make test or make build), else here too.
RUN_BUILD ?= build-run
RUN_DIR = $(if $(wildcard $(BUILD)/CMakeCache.txt),$(BUILD),$(RUN_BUILD))
DEB_BUILD ?= build-deb
PREFIX ?= /usr/local

# What building the programs needs (and their manual pages and icon; a font for the windows).
BUILD_PACKAGES := build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libxkbcommon-dev \
            libssl-dev libcli11-dev nlohmann-json3-dev libcsv-dev libyaml-cpp-dev \
            libhowardhinnant-date-dev fonts-dejavu-core scdoc librsvg2-bin
# What the tests (and the benchmarks) add: the test framework and the real peers they run.
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev iproute2 tinyproxy-bin squid curl xvfb xauth \
            bash-completion nginx-light apache2 openssh-server ansible-core mount openssl \
            python3-pyatspi at-spi2-core dbus-daemon ansible-lint python3-pytest
# What make run adds: a virtual display for xvfb-run.
RUN_PACKAGES := xvfb xauth
# What the Debian package and its checks (make deb, .ci/package) add.
DEB_PACKAGES := dpkg-dev file lintian desktop-file-utils appstream man-db
# What make ansible uses: ansible-galaxy only, no compiler.
ANSIBLE_PACKAGES := ansible-core
# make deps and make test: everything above but the package's tools.
PACKAGES := $(BUILD_PACKAGES) $(TEST_PACKAGES)
# What make fuzz adds: clang with libFuzzer.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_SECONDS ?= 300

# Qt warns at every start without a runtime directory (GUI tests run at build time too): a
# private one in the work tree unless the session has its own.
ifeq ($(XDG_RUNTIME_DIR),)
export XDG_RUNTIME_DIR := $(CURDIR)/.run/xdg-runtime
$(shell mkdir -p '$(XDG_RUNTIME_DIR)' && chmod 700 '$(XDG_RUNTIME_DIR)')
endif

.PHONY: all deps deps-build deps-run deps-deb build test asan tsan run run-configure run-window run-headless install deb \
        bench fuzz ansible screenshot clean

all: build

# Install only what is missing; see scripts/install-packages.
deps:
	@scripts/install-packages $(PACKAGES)

deps-build:
	@scripts/install-packages $(BUILD_PACKAGES)

deps-run:
	@scripts/install-packages $(BUILD_PACKAGES) $(RUN_PACKAGES)

deps-deb:
	@scripts/install-packages $(BUILD_PACKAGES) $(DEB_PACKAGES)

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Ends with the list of skipped tests and their reasons (scripts/skipped-tests).
test: build
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	scripts/skipped-tests $(BUILD); exit $$status

# The same tests under AddressSanitizer with UBSan, and under ThreadSanitizer.
asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DTW_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"
	@status=0; (cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1" \
	  ctest --output-on-failure -j $(JOBS) -L threaded) || status=$$?; \
	scripts/skipped-tests build-tsan; exit $$status

# With a display: the simulated camera on loopback and the window aimed at it; the camera stops
# when the window closes. Without one: the command-line front end against the same camera.
# Only the programs that run are built, in $(RUN_DIR). The window's exit status is make's.
run: deps-run
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  $(MAKE) --no-print-directory run-window; else $(MAKE) --no-print-directory run-headless; fi

# A configured $(BUILD) is used as it is (its build runs cmake again when it has to).
run-configure:
	@if [ "$(RUN_DIR)" = "$(RUN_BUILD)" ]; then \
	  cmake -S . -B $(RUN_BUILD) -G Ninja -DTW_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null; fi

run-window: run-configure
	cmake --build $(RUN_DIR) -j $(JOBS) --target tarnwick tarnwick-cam
	@$(RUN_DIR)/tools/tarnwick-cam --bind 127.0.0.1 --http-port 8080 --upload-close & cam=$$!; \
	trap "kill $$cam 2>/dev/null" EXIT; sleep 0.3; \
	status=0; TARNWICK_DISCOVERY_TARGET=127.0.0.1:62720 $(RUN_DIR)/app/tarnwick || status=$$?; \
	kill $$cam 2>/dev/null; wait $$cam 2>/dev/null; exit $$status

run-headless: run-configure
	@if ! cmake --build $(RUN_DIR) --target help | grep -qE '(^|\.\.\. )tarnwick-cli(:|$$)'; then \
	  echo "No display: run it under a virtual one with: xvfb-run -a make run"; exit 1; fi
	cmake --build $(RUN_DIR) -j $(JOBS) --target tarnwick-cli tarnwick-cam
	@echo "No display, so no window: the command-line front end against the simulated camera instead."
	@status=0; scripts/demo-cli $(RUN_DIR)/cli/tarnwick-cli $(RUN_DIR)/tools/tarnwick-cam || status=$$?; \
	echo "To open the window: run 'make run' on a desktop, or here under a virtual display:"; \
	echo "  xvfb-run -a make run"; exit $$status

# Installs the programs, desktop entry, icon, metadata, manual pages and completion under
# $(PREFIX) (DESTDIR is honoured).
install: deps-build
	cmake -S . -B $(RUN_BUILD) -G Ninja -DTW_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RUN_BUILD) -j $(JOBS)
	cmake --install $(RUN_BUILD) --prefix $(PREFIX) --strip

# The Debian package, in $(DEB_BUILD): Debian's build flags (hardening), prefix /usr, run-time
# dependencies computed from the binaries.
deb: deps-deb
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DTW_BUILD_TESTS=OFF -DTW_DEB=ON \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && umask 022 && cpack -G DEB
	@ls -l $(DEB_BUILD)/*.deb

# Every benchmark runs even if an earlier one misses a goal; the status says whether all were met.
bench:
	$(MAKE) build BUILD=build-bench CMAKE_FLAGS="-DTW_BUILD_BENCH=ON -DTW_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release"
	@status=0; \
	build-bench/bench/tarnwick-bench || status=1; \
	build-bench/bench/tarnwick-fleet-bench || status=1; \
	build-bench/bench/tarnwick-rate-bench || status=1; \
	build-bench/bench/tarnwick-site-bench || status=1; \
	build-bench/bench/tarnwick-tls-bench || status=1; \
	build-bench/bench/tarnwick-https-bench || status=1; \
	exit $$status

# docs/tarnwick-site.png: tarnwick-site with 20 simulated cameras on loopback, 7 s into an update,
# under a virtual display; with the tests' own home (in the build folder), not the real one.
screenshot: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target site_screenshot
	xvfb-run -a -s "-screen 0 1280x800x24" env HOME=$(abspath $(BUILD))/test-home \
	  XDG_CONFIG_HOME=$(abspath $(BUILD))/test-home/.config \
	  $(BUILD)/tests/site/site_screenshot docs/tarnwick-site.png 7

# Every libFuzzer target (fuzz/) for FUZZ_SECONDS each, built with clang in build-fuzz.
fuzz:
	@scripts/install-packages $(BUILD_PACKAGES) $(FUZZ_PACKAGES)
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTW_BUILD_FUZZ=ON \
	  -DTW_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# The Ansible collection tarnwick.cameras (ansible/) as a tarball in $(BUILD)/ansible, for
# ansible-galaxy collection install on the control machine.
ansible:
	@scripts/install-packages $(ANSIBLE_PACKAGES)
	ansible-galaxy collection build ansible --output-path $(BUILD)/ansible --force

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz $(RUN_BUILD) $(DEB_BUILD) .run
