# Entry points for a fresh Debian machine: each target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps build test demo test-qt6 clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DORBELREPORT_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && $(CTEST)

demo: build
	bash tools/demo.sh $(BUILD_DIR)

# The same suite against Qt 6.
test-qt6:
	@bash tools/install-deps.sh qt6-base-dev
	cmake -S . -B build-qt6 -G Ninja -DORBELREPORT_WERROR=ON -DORBELREPORT_QT_MAJOR=6 $(CMAKE_FLAGS)
	cmake --build build-qt6
	cd build-qt6 && $(CTEST)

clean:
	rm -rf $(BUILD_DIR) build-qt6
