# Thin wrapper over CMake presets: `make run` and `make test` each install what they
# need, build, and then run the launcher or the tests.
PRESET ?= default
BUILD_DIR := $(if $(filter asan,$(PRESET)),build-asan,build)

.PHONY: deps build run test clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	$(BUILD_DIR)/stage/bin/tarnwick

test: build
	ctest --preset $(PRESET) -j2

clean:
	rm -rf build build-asan
