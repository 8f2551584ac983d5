# The two commands of the README, and the sanitizer runs of CI.
# Each one installs what is missing first (scripts/setup.sh is idempotent).

CTEST_FLAGS ?=
# Compiler cache entries keyed by paths relative to the checkout, so that a
# fresh clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
.PHONY: run test test-asan test-tsan build setup bench fuzz clean

setup:
	scripts/setup.sh

build: setup
	cmake --preset debug -DQUENDRA_WERROR=$${QUENDRA_WERROR:-OFF} >/dev/null
	cmake --build --preset debug

run: build
	scripts/run.sh

test: build
	ctest --preset debug $(CTEST_FLAGS)

test-asan: setup
	cmake --preset asan -DQUENDRA_WERROR=$${QUENDRA_WERROR:-OFF} >/dev/null
	cmake --build --preset asan
	ctest --preset asan $(CTEST_FLAGS)

test-tsan: setup
	cmake --preset tsan -DQUENDRA_WERROR=$${QUENDRA_WERROR:-OFF} >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan --label-exclude window $(CTEST_FLAGS)

bench: setup
	cmake --preset release >/dev/null
	cmake --build --preset release
	@echo "benchmarks are in build-release/bin/bench_*"

# Fuzz every reader of outside bytes for FUZZ_SECONDS each (outside `make test`).
FUZZ_SECONDS ?= 60
fuzz: setup
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
