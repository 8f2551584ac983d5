#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer + ASan/UBSan) and runs each one for
# the given number of seconds: scripts/fuzz.sh [seconds] [name ...]
# Each target grows its corpus in build-fuzz/corpus/<name>, starting from the
# seeds in fuzz/seeds/<name>; crashes are written to build-fuzz/crashes/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/setup.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all

if [ $# -eq 0 ]; then
  set -- $(cd build-fuzz/bin && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')
fi
status=0
for name in "$@"; do
  corpus=build-fuzz/corpus/$name
  crashes=build-fuzz/crashes/$name
  mkdir -p "$corpus" "$crashes"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "== $name: ${seconds}s"
  if ! build-fuzz/bin/fuzz_"$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$crashes/" -rss_limit_mb=4096 "$corpus" "${seeds[@]}" \
        2> "build-fuzz/$name.log"; then
    echo "   FAILED: see build-fuzz/$name.log and $crashes/"
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^#[0-9]+.*DONE' \
    "build-fuzz/$name.log" | sed 's/^/   /' || true
done
exit $status
