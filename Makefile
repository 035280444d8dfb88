# Front door: every target first installs what is missing (Debian packages), then
# builds with CMake. `make` builds build/postwick.

JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN  ?= build-asan
TSAN  ?= build-tsan
ARGS  ?=
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
ARM64 ?= build-arm64
WINDOWS ?= build-windows
# `make package ARCH=arm64`: the package for 64-bit ARM, cross-built (headless).
ARCH ?=
ifeq ($(ARCH),arm64)
PACKAGE_BUILD ?= build-package-arm64
PACKAGE_FLAGS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DPOSTWICK_WITH_WINDOW=OFF
PACKAGE_DEPS = package arm64
else ifeq ($(ARCH),)
PACKAGE_BUILD ?= build-package
PACKAGE_FLAGS =
PACKAGE_DEPS = package
else
$(error ARCH may be arm64, or empty for this machine's own)
endif
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_TEST_SECONDS ?= 15

.PHONY: all run test test-plain test-asan test-tsan bench deps deps-test deps-bench clean
.PHONY: install package deps-package test-arm64
.PHONY: fuzz test-fuzz deps-fuzz
.PHONY: windows deps-windows test-windows

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target postwick

run: all
	$(BUILD)/postwick $(ARGS)

test: deps-test test-plain test-asan test-tsan test-fuzz test-arm64 test-windows

test-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_SANITIZE=ON -DPOSTWICK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the unit and service tests, and over the program itself with four
# event loops for the end-to-end tests of each protocol. A race ends the process at once,
# so that a test fails; those that weigh memory or need the window are left to the
# builds above.
TSAN_E2E = e2e_(pop3|smtp|imap|proxy|verbose|lookups)_threads4
test-tsan:
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_TSAN=ON -DPOSTWICK_BENCH=OFF -DPOSTWICK_WITH_WINDOW=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -E '^(e2e|packaging)_'
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R '^$(TSAN_E2E)$$'

# The headless program and the unit tests cross-built for arm64 and run under qemu-user;
# the end-to-end suites too where binfmt_misc can be had; the arm64 package.
test-arm64: deps-test
	scripts/test-arm64 $(ARM64) $(JOBS)

# postwick.exe for 64-bit Windows, cross-built with mingw-w64 against OpenSSL, libsodium
# and libcurl of its own (built once into $(WINDOWS)/mingw-libs from Debian's source
# packages), and its unit tests.
windows: deps-windows
	scripts/build-windows $(WINDOWS) $(JOBS)

deps-windows:
	@scripts/install-deps windows

# postwick.exe and its unit tests under wine, the end-to-end suites against it, the service
# under wine's service manager and the MSI; wine in a prefix of $(WINDOWS)'s own.
test-windows: deps-test
	scripts/test-windows $(WINDOWS) $(JOBS)

# The fuzz targets need clang and a build of their own (fuzz/CMakeLists.txt).
define fuzz_build
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPOSTWICK_FUZZ=ON -DPOSTWICK_WITH_WINDOW=OFF -DPOSTWICK_TESTS=OFF -DPOSTWICK_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target postwick-fuzz
endef

# Each fuzz target for a few seconds from the seed corpus and fuzz/regressions/.
test-fuzz: deps-fuzz
	$(fuzz_build)
	rm -rf $(FUZZ_BUILD)/fuzz/test-corpus
	fuzz/run $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS) $(FUZZ_BUILD)/fuzz/test-corpus

# Each fuzz target for FUZZ_SECONDS; what they find is kept in fuzz/corpus-work/.
fuzz: deps-fuzz
	$(fuzz_build)
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) fuzz/corpus-work

# Side-by-side figures: direct, through Postwick, through nginx's mail proxy.
bench: deps-bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target postwick postwick-load postwick-upstream postwick-accounts-index postwick-splice-probe
	bench/run $(BUILD)

# A thousand POP3 and a thousand SMTP sessions at once through Postwick, twice: all of
# them complete, then some clients vanish on the way; nothing lost or altered. Then a
# hostile round beside ordinary clients, a round of TLS handshakes that stall, and (as
# root, in a namespace of its own) a round of clients whose servers' names never resolve.
.PHONY: soak
soak: all
	POSTWICK=$(BUILD)/postwick /usr/bin/python3 tests/e2e/soak.py
	@if [ "$$(id -u)" -eq 0 ]; then \
	  cd tests/e2e && POSTWICK=$(abspath $(BUILD))/postwick unshare --mount --net /usr/bin/python3 hanging_lookups.py 6 8; \
	else echo "soak: the hanging-lookup round needs root (a namespace of its own); skipped"; fi

# CMake's install of what `make` built: under PREFIX, below DESTDIR when one is given.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, built in a tree of its own (the program alone, no tests) and then
# checked, by lintian too: $(PACKAGE_BUILD)/postwick_<version>_<architecture>.deb.
package: deps-package
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_TESTS=OFF -DPOSTWICK_BENCH=OFF $(PACKAGE_FLAGS) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target postwick
	cd $(PACKAGE_BUILD) && cpack -G DEB
	packaging/check-package $(PACKAGE_BUILD)

deps:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps test
	@scripts/install-node-modules

deps-bench:
	@scripts/install-deps bench

deps-package:
	@scripts/install-deps $(PACKAGE_DEPS)

deps-fuzz:
	@scripts/install-deps fuzz

# Every build folder: the program, the sanitizer, fuzz, arm64 and Windows builds, the packages.
clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ_BUILD) $(ARM64) $(WINDOWS) build-package build-package-arm64
