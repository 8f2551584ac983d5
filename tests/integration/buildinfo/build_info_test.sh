#!/bin/sh
# Every build runs the build-information step. It must leave the unit alone
# (and so every program that links it) unless the commit or the version
# changed, and then record the new ones.
#   build_info_test.sh CMAKE SCRIPT TEMPLATE
set -eu
cmake=$1
script=$2
template=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/quendra-build-info.XXXXXX")
trap 'rm -rf "$dir"' EXIT
repo=$dir/repo
out=$dir/build_info.cpp

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# $3: the clock of the build, in seconds since the epoch (the build time
# comes from it).
gen() {
  SOURCE_DATE_EPOCH=$3 "$cmake" -DSOURCE_DIR="$1" -DTEMPLATE="$template" -DOUTPUT="$out" -DVERSION="$2" -P "$script"
}
commit() {
  echo "$1" >"$repo/file"
  git -C "$repo" add file
  git -C "$repo" -c user.name=test -c user.email=test@example.com commit -q -m "$1"
  git -C "$repo" rev-parse HEAD
}
written() { stat -c '%y %i' "$out"; }

mkdir "$repo"
git -C "$repo" init -q
first=$(commit one)
gen "$repo" 1.0.0 1000000000
grep -q "kCommit = \"$first\";" "$out" || fail "first commit not recorded"
grep -q 'kVersion = "1.0.0";' "$out" || fail "version not recorded"
grep -q 'kBuildTime = "2001-09-09T01:46:40Z";' "$out" || fail "build time not recorded"
before=$(written)
content=$(cat "$out")

# Built again later, also with edits that are not committed: nothing is
# written, the build time stays that of the first build.
gen "$repo" 1.0.0 1000000060
echo edited >"$repo/file"
gen "$repo" 1.0.0 1000000120
[ "$(written)" = "$before" ] || fail "rewritten with nothing committed"
[ "$(cat "$out")" = "$content" ] || fail "content changed with nothing committed"

# A new commit, then a new version: each is recorded, with its build time.
git -C "$repo" checkout -q -- file
second=$(commit two)
gen "$repo" 1.0.0 1000000180
grep -q "kCommit = \"$second\";" "$out" || fail "new commit not recorded"
grep -q 'kBuildTime = "2001-09-09T01:49:40Z";' "$out" || fail "new build time not recorded"
gen "$repo" 1.0.1 1000000240
grep -q 'kVersion = "1.0.1";' "$out" || fail "new version not recorded"

# Outside a checkout the commit is all zeros.
mkdir "$dir/plain"
gen "$dir/plain" 1.0.1 1000000300
grep -q 'kCommit = "0000000000000000000000000000000000000000";' "$out" || fail "no zero commit outside a checkout"
echo "build information written only on change"
