# Entry points for a fresh Debian machine: each target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, timers and child processes rather than compute (make test's suite
# keeps two cores 40% busy at -j2), so two more run at once than there are build jobs: on two
# cores that halves the suites' time, and on many it adds no load the timed tests would feel.
TEST_JOBS ?= $(shell expr $(JOBS) + 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 15
# Each benchmark five times, in random order, so that a drift of the machine spreads over all.
BENCH_FLAGS ?= --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true
# The quick run: the headline figures next to their floors and peers (the drain against libcurl,
# reportInfo and reportStartup on the host thread against their floors, ingest against the commit
# floor, HTTP alone and the group-commit peer, orbel-collector holding 10,000 idle connections),
# at one size each, three times instead of five.
BENCH_QUICK_FILTER ?= ^BM_(Drain|CurlFloor|CurlSpoolFloor)(Https)?/1000/|^BM_ReportInfo/5/|^BM_SpoolWrite(Handoff|Sync)?Floor/5/|^BM_(ReportStartup|ListingFloor)/10000|^BM_CollectorIngest/(10|100|1000)/500/0/|^BM_(CommitFloor|HttpOnlyFloor|SqliteBatchFloor)/|^BM_IngestPeer|^BM_CollectorIdleConnections/
BENCH_QUICK_FLAGS ?= --benchmark_enable_random_interleaving=true --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
CTEST = ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
CLANG_PACKAGES = clang libclang-rt-14-dev
LINT_PACKAGES = clang-format clang-tidy

.PHONY: all deps build test soak-quit demo demo-gui docs install packages test-packages test-qt6 test-i386 test-windows windows-zip test-windows-zip test-asan test-tsan test-portable format format-check tidy fuzz fuzz-smoke fuzz-build bench bench-quick bench-fleet bench-rollup-10m bench-dashboard-10m bench-large-store bench-network clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELREPORT_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

# Every test, then a short run of each fuzzer.
test: build
	cd $(BUILD_DIR) && $(CTEST)
	$(MAKE) --no-print-directory fuzz-smoke

# Hosts quitting with reports in flight against a slow server, hosts ending after an HTTPS drain,
# and hosts unloading the library, QUIT_RUNS times for each way a process ends (short versions are
# part of make test).
QUIT_RUNS ?= 300
soak-quit: build
	cd $(BUILD_DIR)/tests && ORBELREPORT_QUIT_RUNS=$(QUIT_RUNS) ./quit_test --gtest_filter='*RepeatedQuits*'
	cd $(BUILD_DIR)/tests && ORBELREPORT_QUIT_RUNS=$(QUIT_RUNS) ./tls_exit_test
	cd $(BUILD_DIR)/tests && ORBELREPORT_QUIT_RUNS=$(QUIT_RUNS) ./unload_test --gtest_filter='*RepeatedUnloads*'

demo: build
	bash tools/demo.sh $(BUILD_DIR)

# The Widgets host's session under a virtual X server; prints where its screenshot went.
demo-gui: build
	bash tools/demo-gui.sh $(BUILD_DIR)

# A Release build of the library, installed into PREFIX (run ldconfig after a system prefix).
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_TESTS=OFF \
	    -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build-release
	cmake --install build-release

# The Debian packages liborbelreport1, liborbelreport-dev and orbel-collector (with their -dbgsym
# .ddeb files), built with CPack for /usr, in build-packages/packages, with dpkg-buildflags'
# flags and all its hardening (PIE, stack protector, _FORTIFY_SOURCE=2, RELRO and BIND_NOW):
# the collector parses what the internet sends it.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
packages: deps
	cmake -S . -B build-packages -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_WERROR=ON \
	    -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	    -DCMAKE_SHARED_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build build-packages
	rm -rf build-packages/packages
	cd build-packages && cpack -G DEB
	@ls -1 build-packages/packages/*.deb build-packages/packages/*.ddeb

# Runs lintian on the packages (no error allowed), installs them on this machine with dpkg -i
# (root), runs the installed collector as its unit would, reads it through nginx with TLS on a
# prefix, backs it up, restores and imports as docs/operating.md says, and purges them again.
test-packages: packages
	@bash tools/install-deps.sh lintian nginx openssl file man-db util-linux
	bash tools/test-packages.sh build-packages/packages

# HTML API reference of the public header and Log.h in build-docs/html; any warning fails.
docs:
	@bash tools/install-deps.sh doxygen
	rm -rf build-docs
	ORBELREPORT_DOCS_DIR=build-docs doxygen docs/Doxyfile
	@echo "API reference: build-docs/html/index.html"

# The library's suite against Qt 6, as Qt 6 hosts build it (the collector, a server of our own
# built with Qt 5 as its package is, is left out: make test covers it).
test-qt6:
	@bash tools/install-deps.sh qt6-base-dev
	cmake -S . -B build-qt6 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELREPORT_WERROR=ON -DORBELREPORT_QT_MAJOR=6 \
	    -DORBELREPORT_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS)
	cmake --build build-qt6
	cd build-qt6 && $(CTEST)

# The library's suite built for 32-bit x86 (the field's hosts are 32-bit), through Debian
# multiarch. The collector, a 64-bit server, is left out (make test covers it), and with it
# libpq-dev, which has no i386 package that installs beside the amd64 one.
test-i386:
	@bash tools/install-deps-i386.sh
	cmake -S . -B build-i386 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELREPORT_WERROR=ON \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386-linux-gnu.cmake \
	    -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_COLLECTOR_POSTGRESQL=OFF $(CMAKE_FLAGS)
	cmake --build build-i386
	cd build-i386 && $(CTEST)

# The library, the Utility stand-in, the examples without a GUI and the suite cross-built for
# Windows with mingw-w64 and run under Wine, headless: 32-bit (WINDOWS_ARCH=i686, the default,
# in build-windows) or 64-bit (WINDOWS_ARCH=x86_64, under 64-bit Wine, in build-windows-x86_64).
# Qt Core, libcurl and GoogleTest are built once per architecture from Debian's source packages
# into /var/cache/orbelreport (ORBELREPORT_CACHE).
# Under Wine the tests compute (every process start, every file call): as many run at once as
# there are build jobs, since more only slowed each down.
WINDOWS_ARCH ?= i686
WINDOWS_BUILD_DIR = build-windows$(if $(filter i686,$(WINDOWS_ARCH)),,-$(WINDOWS_ARCH))
test-windows:
	ORBELREPORT_WINDOWS_ARCH=$(WINDOWS_ARCH) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" \
	    bash tools/test-windows.sh $(WINDOWS_BUILD_DIR)

# The zip a Windows shop ships, for WINDOWS_ARCH, with its debug files in a second zip, in
# build-windows-zip-$(WINDOWS_ARCH). test-windows-zip unpacks it into a fresh Wine, builds a host
# against it alone and runs that host with the zip's DLLs against the Linux collector.
windows-zip:
	ORBELREPORT_WINDOWS_ARCH=$(WINDOWS_ARCH) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" \
	    bash tools/windows-zip.sh build-windows-zip-$(WINDOWS_ARCH)

test-windows-zip: windows-zip build
	ORBELREPORT_WINDOWS_ARCH=$(WINDOWS_ARCH) bash tools/test-windows-zip.sh \
	    build-windows-zip-$(WINDOWS_ARCH) $(BUILD_DIR)/tools/collector/orbel-collector

# The suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBELREPORT_SANITIZERS="address;undefined" $(CMAKE_FLAGS)
	cmake --build build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$(CURDIR)/cmake/lsan.supp" \
	    UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# ThreadSanitizer's own second of sleep at each process's exit is left out: the quit tests time
# how long a host takes to end.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORBELREPORT_SANITIZERS=thread $(CMAKE_FLAGS)
	cmake --build build-tsan
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan.supp halt_on_error=1 atexit_sleep_ms=0" $(CTEST)

# The library's suite with the Qt-only file code that hosts without POSIX run, built here on Linux
# (the collector, which does not use that code, is left out: make test covers it).
test-portable: deps
	cmake -S . -B build-portable -G Ninja -DORBELREPORT_WERROR=ON -DORBELREPORT_PORTABLE_IO=ON \
	    -DORBELREPORT_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS)
	cmake --build build-portable
	cd build-portable && $(CTEST)

# Formatting with the checked-in .clang-format: make format rewrites, format-check only looks.
format:
	@bash tools/install-deps.sh $(LINT_PACKAGES)
	bash tools/format.sh

format-check:
	@bash tools/install-deps.sh $(LINT_PACKAGES)
	bash tools/format.sh --check

# clang-tidy with the checked-in .clang-tidy over src/, tools/ and tests/, on the build's compile
# commands.
tidy: build
	@bash tools/install-deps.sh $(LINT_PACKAGES)
	bash tools/tidy.sh $(BUILD_DIR) $(JOBS)

fuzz-build:
	@bash tools/install-deps.sh $(CLANG_PACKAGES)
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DORBELREPORT_BUILD_FUZZERS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-fuzz

fuzz: fuzz-build
	bash tools/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	bash tools/run-fuzzers.sh build-fuzz $(FUZZ_SMOKE_SECONDS)

# Every benchmark next to its floor, in one run (about an hour on five cores), then the
# ratios. Needs openssl for the HTTPS figures and python3 for the table.
bench:
	@bash tools/install-deps.sh openssl python3
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-bench
	build-bench/bench/orbel_bench --benchmark_counters_tabular=true $(BENCH_FLAGS) \
	    --benchmark_out=build-bench/bench.json --benchmark_out_format=json
	python3 tools/bench-ratios.py build-bench/bench.json

# The headline ratios only (BENCH_QUICK_FILTER; under 15 minutes on two cores), then their table.
bench-quick:
	@bash tools/install-deps.sh openssl python3
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-bench
	build-bench/bench/orbel_bench --benchmark_counters_tabular=true $(BENCH_QUICK_FLAGS) \
	    --benchmark_filter='$(BENCH_QUICK_FILTER)' \
	    --benchmark_out=build-bench/bench-quick.json --benchmark_out_format=json
	python3 tools/bench-ratios.py build-bench/bench-quick.json

# 50 installs x 200 spooled reports against orbel-collector --max-pending 20, next to what the
# collector stores per second, and a host whose network comes up 2 s after its start.
bench-fleet:
	@bash tools/install-deps.sh
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-bench --target orbel_fleet_drain
	build-bench/bench/orbel_fleet_drain build-bench/tools/collector/orbel-collector \
	    build-bench/bench/orbel_fleet_host

# The roll-up benchmarks on a bulk import of ten million reports (the store is made once, a few
# minutes, and kept in build-bench/bench).
bench-rollup-10m:
	@bash tools/install-deps.sh python3
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-bench
	ORBEL_BENCH_ROLLUP_REPORTS=10000000 build-bench/bench/orbel_bench --benchmark_counters_tabular=true \
	    --benchmark_filter='Rollup|FirstPageAfterBulkImport' \
	    --benchmark_out=build-bench/bench-rollup-10m.json --benchmark_out_format=json
	python3 tools/bench-ratios.py build-bench/bench-rollup-10m.json

# Every dashboard page and API answer, warm and cold, on ten million reports, SQLite and
# PostgreSQL (the SQLite store, about 5 GB, is made once and kept in build-bench/bench; the
# PostgreSQL one, about as large, in each run; about 20 minutes).
bench-dashboard-10m:
	@bash tools/install-deps.sh python3
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-bench
	ORBEL_BENCH_DASHBOARD_REPORTS=10000000 build-bench/bench/orbel_bench --benchmark_counters_tabular=true \
	    --benchmark_filter='BM_Dashboard' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
	    --benchmark_out=build-bench/bench-dashboard-10m.json --benchmark_out_format=json
	python3 tools/bench-ratios.py build-bench/bench-dashboard-10m.json

# Ingest into a store of 10,000,000 reports against an empty one (building it takes a while,
# so it is not part of make bench, which uses 1,000,000).
bench-large-store:
	@bash tools/install-deps.sh python3
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORBELREPORT_BUILD_BENCHMARKS=ON \
	    -DORBELREPORT_BUILD_TESTS=OFF -DORBELREPORT_BUILD_EXAMPLES=OFF -DORBELREPORT_INSTALL=OFF
	cmake --build build-bench
	ORBEL_BENCH_FILLED_STORE_REPORTS=10000000 build-bench/bench/orbel_bench \
	    --benchmark_filter=BM_StoreIngestBySize --benchmark_counters_tabular=true \
	    --benchmark_out=build-bench/bench-large-store.json --benchmark_out_format=json
	python3 tools/bench-ratios.py build-bench/bench-large-store.json

# The drain over a link with 20 and 100 ms of real round-trip delay, between network namespaces
# it makes and removes (a few minutes; needs root and Debian's vde2, else it says so and stops).
bench-network:
	bash tools/bench-network.sh build-netbench

clean:
	rm -rf $(BUILD_DIR) build-docs build-release build-qt6 build-i386 build-windows build-windows-x86_64 build-windows-zip-i686 build-windows-zip-x86_64 build-asan build-tsan build-portable build-fuzz build-bench build-netbench build-packages
