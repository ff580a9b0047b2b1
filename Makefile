# The two commands of the README: `make run` and `make test`. Both install what
# they need first.
JOBS ?= $(shell nproc)
# make run RUN_ARGS="--speed 0" replays the demonstration as fast as possible.
RUN_ARGS ?=
CTEST_JOBS ?= $(JOBS)

.PHONY: deps configure build test test-asan test-tsan bench run clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

test: build
	@ctest --preset default -j $(CTEST_JOBS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(CTEST_JOBS)

TSAN_LABELS ?= platform-runtime|dongleport|zyr-sdr|platform-audio|zyr-audio-out|zyr-engine-voice
test-tsan: deps
	@bash scripts/test-tsan.sh '$(TSAN_LABELS)' $(JOBS)

bench: build
	@bash scripts/run-benches.sh build/default

run: build
	@bash scripts/run.sh build/default $(RUN_ARGS)

clean:
	rm -rf build
