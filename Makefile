# Thin wrapper over CMake presets: `make run` and `make test` each install what they
# need, build, and then run the launcher or the tests.
PRESET ?= default
BUILD_DIR := $(if $(filter asan,$(PRESET)),build-asan,$(if $(filter gtk4 ci-gtk4,$(PRESET)),build-gtk4,build))

.PHONY: deps build run test package package-test bench bench-build bench-toolkits bench-toolkits-run clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	$(BUILD_DIR)/stage/bin/tarnwick

# Most of a window test is spent waiting for a web process or a child, so three at a
# time keep two cores busy.
test: build
	ctest --preset $(PRESET) -j3

# The Debian package, built in its own tree with Debian's hardening flags. BACKEND=<file>
# packages that backend executable instead of the demo backend; JOBS=<n> limits the build.
PKG_DIR := build-pkg
BACKEND ?=
JOBS ?=
buildflag = $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1))

package: deps
	cmake -S . -B $(PKG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_INSTALL_PREFIX=/usr -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_DEVELOPER_TOOLS=OFF \
	  -DTARNWICK_DEMO_BACKEND=ON -DTARNWICK_BACKEND="$(if $(BACKEND),$(abspath $(BACKEND)))" \
	  -DCMAKE_C_FLAGS="$(call buildflag,CFLAGS) $(call buildflag,CPPFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$(call buildflag,CXXFLAGS) $(call buildflag,CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call buildflag,LDFLAGS)"
	cmake --build $(PKG_DIR) $(if $(JOBS),-j$(JOBS))
	cd $(PKG_DIR) && rm -f tarnwick_*.deb && cpack -G DEB

# Checks the package (lintian, desktop-file-validate), installs it into this machine,
# runs the installed launcher under Xvfb, and purges it again. Needs root or sudo.
package-test: package
	tests/package/check.sh $(PKG_DIR)

# The performance benchmark (README, "Performance"): installs what the build needs (and
# Chromium for the whole benchmark), builds the launcher and bench/ in a tree of its own
# for each toolkit, installs each launcher there and runs under Xvfb, RUNS rounds: every
# contender against the GTK 3 build (the default on Debian 12), then the two builds side
# by side, each beside a bare window of its own toolkit. The tables go to standard
# output; `make bench-toolkits` runs the second part alone.
BENCH_DIR := build-bench
BENCH_GTK4_DIR := build-bench-gtk4
RUNS ?= 10

bench-build:
	./scripts/install-deps.sh
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=ON -DTARNWICK_BUILD_TESTS=OFF \
	  -DTARNWICK_TOOLKIT=gtk3
	cmake -S . -B $(BENCH_GTK4_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=ON \
	  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_TOOLKIT=gtk4
	for dir in $(BENCH_DIR) $(BENCH_GTK4_DIR); do \
	  cmake --build $$dir $(if $(JOBS),-j$(JOBS)) && rm -rf $$dir/bench-prefix && \
	  cmake --install $$dir --prefix $$dir/bench-prefix --strip > /dev/null || exit 1; \
	done

bench: bench-build
	./scripts/install-deps.sh --bench
	xvfb-run -a -s "-screen 0 1920x1080x24" $(BENCH_DIR)/bench/tarnwick-bench --runs $(RUNS) \
	  --prefix $(BENCH_DIR)/bench-prefix --backend $(BENCH_DIR)/tools/fake-backend/tarnwick-fake-backend \
	  --floor $(BENCH_DIR)/bench/tarnwick-bench-floor --chromium bench/chromium-app.sh
	$(MAKE) --no-print-directory bench-toolkits-run

bench-toolkits: bench-build
	$(MAKE) --no-print-directory bench-toolkits-run

bench-toolkits-run:
	xvfb-run -a -s "-screen 0 1920x1080x24" $(BENCH_DIR)/bench/tarnwick-bench --toolkits --runs $(RUNS) \
	  --backend $(BENCH_DIR)/tools/fake-backend/tarnwick-fake-backend \
	  --gtk3 $(BENCH_DIR)/bench-prefix $(BENCH_DIR)/bench/tarnwick-bench-floor \
	  --gtk4 $(BENCH_GTK4_DIR)/bench-prefix $(BENCH_GTK4_DIR)/bench/tarnwick-bench-floor

clean:
	rm -rf build build-asan $(PKG_DIR) $(BENCH_DIR) $(BENCH_GTK4_DIR)
