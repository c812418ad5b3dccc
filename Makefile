# Thin wrapper over CMake presets: `make run` and `make test` each install what they
# need, build, and then run the launcher or the tests.
PRESET ?= default
BUILD_DIR := $(if $(filter asan,$(PRESET)),build-asan,$(if $(filter gtk4 ci-gtk4,$(PRESET)),build-gtk4,build))

.PHONY: deps build run test package package-test bench clean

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

# The performance benchmark (README, "Performance"): installs what the build needs and
# Chromium as well, builds the launcher and bench/ in their own tree, installs the
# launcher there and runs every contender RUNS times under Xvfb. The table goes to
# standard output.
BENCH_DIR := build-bench
RUNS ?= 10

bench:
	./scripts/install-deps.sh --bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=ON -DTARNWICK_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) $(if $(JOBS),-j$(JOBS))
	rm -rf $(BENCH_DIR)/bench-prefix
	cmake --install $(BENCH_DIR) --prefix $(BENCH_DIR)/bench-prefix --strip > /dev/null
	xvfb-run -a -s "-screen 0 1920x1080x24" $(BENCH_DIR)/bench/tarnwick-bench --runs $(RUNS) \
	  --prefix $(BENCH_DIR)/bench-prefix --backend $(BENCH_DIR)/tools/fake-backend/tarnwick-fake-backend \
	  --floor $(BENCH_DIR)/bench/tarnwick-bench-floor --chromium bench/chromium-app.sh

clean:
	rm -rf build build-asan $(PKG_DIR) $(BENCH_DIR)
