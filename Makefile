# The two commands of the README, and the sanitizer runs of CI.
# Each one installs what is missing first (scripts/setup.sh), when that may
# have changed.

CTEST_FLAGS ?=
# Compiler cache entries keyed by paths relative to the checkout, so that a
# fresh clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
.PHONY: run test test-asan test-tsan build setup setup-run bench fuzz check-style format clean FORCE

# `make setup` and `make setup-run` always run the package check; the other
# targets run it only when something it reads changed since it last passed:
# itself (its package lists), web/package*.json, or the installed Debian
# packages. Its stamps live in build/, so `make clean` runs it again; so does
# a missing npm install (setup.sh's own record of it is gone).
setup:
	scripts/setup.sh
	@mkdir -p build && touch $(SETUP_STAMP) $(SETUP_RUN_STAMP)

# Running needs neither the test packages nor the test tools.
setup-run:
	scripts/setup.sh --build-only
	@mkdir -p build && touch $(SETUP_RUN_STAMP)

SETUP_STAMP = build/.setup-stamp
SETUP_RUN_STAMP = build/.setup-run-stamp
SETUP_READS = scripts/setup.sh web/package.json web/package-lock.json $(wildcard /var/lib/dpkg/status)

$(SETUP_STAMP): $(SETUP_READS) $(if $(wildcard web/node_modules/.lock-stamp),,FORCE)
	scripts/setup.sh
	@mkdir -p build && touch $@ $(SETUP_RUN_STAMP)

$(SETUP_RUN_STAMP): $(SETUP_READS) \
    $(if $(wildcard web/node_modules/.lock-stamp web/node_modules/.lock-stamp-run),,FORCE)
	scripts/setup.sh --build-only
	@mkdir -p build && touch $@

# The packages to have before configuring: those for running when `run` is
# all that was asked for, else all of them (one check even for `make run test`,
# and never two at once under make -j).
SETUP_FOR_GOALS = $(if $(filter-out run,$(MAKECMDGOALS)),$(SETUP_STAMP),\
  $(if $(MAKECMDGOALS),$(SETUP_RUN_STAMP),$(SETUP_STAMP)))

# Configure a preset only when its build folder has no build.ninja, or when
# the preset or the options passed to it changed (CI sets QUENDRA_WERROR=ON).
# Edits of the CMakeLists are CMake's own business: the build regenerates.
# $(1): preset, $(2): its build folder, $(3): options.
define configure
$(2)/.configure-args: FORCE
	@mkdir -p $(2)
	@echo '$(3)' | cmp -s - $$@ || echo '$(3)' >$$@
$(2)/.configured: $(2)/.configure-args CMakePresets.json \
    $$(if $$(wildcard $(2)/build.ninja),,FORCE) | $$(SETUP_FOR_GOALS)
	cmake --preset $(1) $(3) >/dev/null
	@touch $$@
endef
WERROR = -DQUENDRA_WERROR=$(or $(QUENDRA_WERROR),OFF)
$(eval $(call configure,debug,build,$(WERROR)))
$(eval $(call configure,asan,build-asan,$(WERROR)))
$(eval $(call configure,tsan,build-tsan,$(WERROR)))
$(eval $(call configure,release,build-release,))

# `make run` and `make test` share build/, configured alike (tests included),
# so that neither one reconfigures or rebuilds what the other built.
build: $(SETUP_STAMP) build/.configured
	cmake --build --preset debug

# Only what running builds: the program (with the static files of its pages),
# the backend simulator it talks to, and the watcher that ends them when the
# terminal goes.
run: $(SETUP_FOR_GOALS) build/.configured
	cmake --build --preset debug --target quendra quendra-backend-sim quendra-terminal-watch
	scripts/run.sh

test: build
	ctest --preset debug $(CTEST_FLAGS)

test-asan: $(SETUP_STAMP) build-asan/.configured
	cmake --build --preset asan
	ctest --preset asan $(CTEST_FLAGS)

test-tsan: $(SETUP_STAMP) build-tsan/.configured
	cmake --build --preset tsan
	ctest --preset tsan --label-exclude window $(CTEST_FLAGS)

# The C++ layout (.clang-format) and naming (.clang-tidy) CI keeps; the
# naming check reads the debug build's compile commands.
check-style: build
	scripts/check-style.sh

format: $(SETUP_STAMP)
	scripts/check-style.sh --fix

bench: $(SETUP_STAMP) build-release/.configured
	cmake --build --preset release
	@echo "benchmarks are in build-release/bin/bench_*"

# Fuzz every reader of outside bytes for FUZZ_SECONDS each (outside `make test`).
# Fuzzing needs only the build packages and clang: scripts/fuzz.sh checks for
# those itself (`setup.sh --fuzz`), so no stamp of the full set is asked for.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/fuzz.sh $(FUZZ_SECONDS)

FORCE:

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
