#!/usr/bin/env bash
# Installs whatever this project needs that the machine lacks. Safe to run again:
# apt is only touched when a package is missing, npm only when the lock changed
# (or when the tests need the test tools that an install for running left out).
# make runs it again only when what it reads changed (SETUP_READS in the
# Makefile): something new it comes to read goes on that list too.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_pkgs=(build-essential cmake ninja-build pkg-config ccache libboost1.81-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libssl-dev zlib1g-dev libcurl4-openssl-dev libsoxr-dev libgtest-dev
  libgmock-dev libbenchmark-dev libgumbo-dev libwebkit2gtk-4.1-dev libgtk-3-dev libepoxy-dev libpulse-dev
  libx11-dev libxtst-dev libxdamage-dev libicu-dev nodejs npm)
test_pkgs=(xvfb xauth xdotool imagemagick pulseaudio pulseaudio-utils sox espeak-ng chromium curl iproute2
  procps clang-format clang-tidy)

# The fuzz targets (scripts/fuzz.sh) are built with clang and its libFuzzer runtime.
fuzz_pkgs=(clang libclang-rt-14-dev)

# --build-only: what building and running the program needs (the test packages
# and test tools come with a full run). --fuzz: what building the fuzz targets
# needs (scripts/fuzz.sh): the build packages and clang's, no npm packages.
mode=${1:-}
want=("${build_pkgs[@]}")
case "$mode" in
  --build-only) ;;
  --fuzz) want+=("${fuzz_pkgs[@]}") ;;
  *) want+=("${test_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  # node and npm may come from elsewhere on the machine; a working command is enough.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The fuzz targets are C++ alone.
[ "$mode" != --fuzz ] || exit 0

# From the committed lock file: the browser assets (dependencies) and the test
# tools (devDependencies). Running needs only the former. An install made for
# running serves the tests too when the lock has no package that only the
# tests need (npm marks those "dev"). The engine check stops the install at
# once, naming the node version wanted, where a package needs a newer node
# than this one (Debian 12's is 18); without it npm only warns, and skips a
# native part such a package has, which fails later with less clear errors.
cd "$here/web"
npm_ci() {
  local err status=0
  err=$(mktemp)
  npm ci --engine-strict --no-audit --no-fund --loglevel=error "$@" 2>"$err" || status=$?
  cat "$err" >&2
  if [ "$status" -ne 0 ] && grep -q EBADENGINE "$err"; then
    echo "setup: node $(node --version) is too old for the npm packages of web/: install the node" \
      "named on npm's \"Required\" line above (or keep the lock file on packages that run on" \
      "Debian 12's node 18)" >&2
  fi
  rm -f "$err"
  return "$status"
}
stamp=node_modules/.lock-stamp
run_stamp=node_modules/.lock-stamp-run
if cmp -s package-lock.json "$stamp" 2>/dev/null; then
  :
elif [ "$mode" = --build-only ] && cmp -s package-lock.json "$run_stamp" 2>/dev/null; then
  :
else
  rm -f "$stamp" "$run_stamp"
  if [ "$mode" = --build-only ]; then
    npm_ci --omit=dev
    if grep -q '"dev": true' package-lock.json; then
      cp package-lock.json "$run_stamp"
    else
      cp package-lock.json "$stamp"
    fi
  else
    npm_ci
    cp package-lock.json "$stamp"
  fi
fi
