#!/usr/bin/env bash
# The C++ style CI keeps: the layout of .clang-format over every C++ file in
# the repository, and the naming rules of .clang-tidy over every file the
# debug build compiles (the program, its tools and its tests) with the
# headers of ours they include.
#
#   scripts/check-style.sh          check both (needs a configured build/)
#   scripts/check-style.sh --fix    apply the layout in place
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

for tool in clang-format clang-tidy run-clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-style: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 2
  fi
done

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' '*.cc')

if [ "${1:-}" = "--fix" ]; then
  clang-format -i -- "${sources[@]}"
  exit 0
fi

status=0
echo "check-style: layout of ${#sources[@]} files"
if ! clang-format --dry-run --Werror -- "${sources[@]}"; then
  echo "check-style: the layout differs; scripts/check-style.sh --fix (or make format) applies it" >&2
  status=1
fi

db=build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "check-style: $db is missing: configure the build first (make build)" >&2
  exit 2
fi
# Our files only: the build also compiles sources it generated into build/.
files="^$root/(app|src|tests|tools)/"
echo "check-style: naming over the files in $db"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The compile commands are the compiler's: clang neither knows all its
# warning options nor should a warning fail a naming check (CI builds with
# -Werror).
if ! run-clang-tidy -quiet -p build -j "$(nproc)" \
    -extra-arg=-Wno-error -extra-arg=-Wno-unknown-warning-option \
    -header-filter="^$root/(app|src|tests|tools|build/include)/" "$files" >"$log" 2>&1; then
  # Only the findings (and any file that failed to parse), not the tool's
  # progress lines.
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E 'warning:|error:' | sort -u >&2 || cat "$log" >&2
  echo "check-style: names break the rules in .clang-tidy" >&2
  status=1
fi
exit $status
