# Front door: every target first installs what is missing (Debian packages), then
# builds with CMake. `make` builds build/postwick.

JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN  ?= build-asan
ARGS  ?=
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
PACKAGE_BUILD ?= build-package

.PHONY: all run test test-plain test-asan bench deps deps-test deps-bench clean
.PHONY: install package deps-package

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target postwick

run: all
	$(BUILD)/postwick $(ARGS)

test: deps-test test-plain test-asan

test-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_SANITIZE=ON -DPOSTWICK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest --output-on-failure -j $(JOBS)

# Side-by-side figures: direct, through Postwick, through nginx's mail proxy.
bench: deps-bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target postwick postwick-load postwick-upstream
	bench/run $(BUILD)

# A thousand POP3 and a thousand SMTP sessions at once through Postwick, twice: all of
# them complete, then some clients vanish on the way; nothing lost or altered.
.PHONY: soak
soak: all
	POSTWICK=$(BUILD)/postwick /usr/bin/python3 tests/e2e/soak.py

# CMake's install of what `make` built: under PREFIX, below DESTDIR when one is given.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, built in a tree of its own (the program alone, no tests) and then
# checked: $(PACKAGE_BUILD)/postwick_<version>_<architecture>.deb.
package: deps-package
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_TESTS=OFF -DPOSTWICK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target postwick
	cd $(PACKAGE_BUILD) && cpack -G DEB
	packaging/check-package $(PACKAGE_BUILD)

deps:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps test

deps-bench:
	@scripts/install-deps bench

deps-package:
	@scripts/install-deps package

clean:
	rm -rf $(BUILD) $(ASAN)
