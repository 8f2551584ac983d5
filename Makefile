# The two commands of the README, and the sanitizer runs of CI.
# Each one installs what is missing first (scripts/setup.sh is idempotent).

CTEST_FLAGS ?=
# Compiler cache entries keyed by paths relative to the checkout, so that a
# fresh clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
.PHONY: run test test-asan test-tsan build setup setup-run bench fuzz clean

setup:
	scripts/setup.sh

# Running needs neither the test packages nor the test tools.
setup-run:
	scripts/setup.sh --build-only

# `make run` and `make test` share build/, configured alike (tests included),
# so that neither one reconfigures or rebuilds what the other built.
CONFIGURE_DEBUG = cmake --preset debug -DQUENDRA_WERROR=$${QUENDRA_WERROR:-OFF} >/dev/null

build: setup
	$(CONFIGURE_DEBUG)
	cmake --build --preset debug

# Only what running builds: the program (with the static files of its pages)
# and the backend simulator it talks to.
run: setup-run
	$(CONFIGURE_DEBUG)
	cmake --build --preset debug --target quendra quendra-backend-sim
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
