# The two commands of the README, `make run` and `make test`, and the sanitizer runs of CI.
# All install what they need first. Compiles go through ccache when it is installed.
JOBS ?= $(shell nproc)
# Twice as many tests as cores at a time: most tests spend their time waiting on sockets,
# threads and timers, not computing.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: deps configure build test build-asan test-asan build-tsan test-tsan bench run clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(CTEST_JOBS)

# The sanitizer builds build and run the tests of the components listed in cmake/Zyr.cmake
# (ZYR_ASAN_COMPONENTS: those that read outside input; ZYR_TSAN_COMPONENTS: those that run
# threads of their own), and only the code those tests need.
build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	@ctest --preset asan -j $(CTEST_JOBS)

build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

test-tsan: build-tsan
	@ctest --preset tsan -j $(CTEST_JOBS)

bench: build
	@bash scripts/run-benches.sh build/default

run: build
	@bash scripts/run.sh build/default

clean:
	rm -rf build
