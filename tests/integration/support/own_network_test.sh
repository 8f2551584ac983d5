#!/usr/bin/env bash
# own_network gives the program it runs a folder of X sockets of its own,
# and leaves the shared /tmp as it found it, whether an X server made
# /tmp/.X11-unix there already or none ran yet. Each case runs in a mount
# namespace whose /tmp is a scratch folder of the test's own (as root, or as
# root of a user namespace of its own), so the machine's /tmp is never
# touched.
#   own_network_test.sh OWN_NETWORK
set -uo pipefail
own_network=$1

root=$(mktemp -d "${TMPDIR:-/tmp}/quendra-own-network-test.XXXXXX")
trap 'rm -rf "$root"' EXIT

if [ "$(id -u)" = 0 ]; then
  private=(unshare --mount --propagation private)
else
  private=(unshare --user --map-root-user --mount --propagation private)
fi
if ! "${private[@]}" true; then
  echo "FAIL: no mount namespace of its own (needs root or user namespaces)" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL [$case]: $*" >&2
  failures=$((failures + 1))
}

# in_own_network SCRATCH SCRIPT: runs SCRIPT under own_network with SCRATCH
# as /tmp; its output lands in $root/out.
in_own_network() {
  "${private[@]}" /bin/sh -c 'mount --bind "$1" /tmp && shift && exec "$@"' sh \
    "$1" "$own_network" /bin/sh -c "$2" >"$root/out" 2>&1
}

# A /tmp where no X server ran: inside, an empty X sockets folder as an X
# server makes it, and the entries of /tmp as they are outside, a write
# below one of them reaching outside; none of it made outside, and what is
# made at the top of /tmp stays inside.
case=no-x-sockets-folder
tmp=$root/$case
mkdir -p "$tmp/kept"
chmod 1777 "$tmp"
echo "a note" >"$tmp/note"
ln -s note "$tmp/link"
in_own_network "$tmp" '
  set -e
  [ -d /tmp/.X11-unix ] && [ -k /tmp/.X11-unix ] && [ -w /tmp/.X11-unix ]
  [ -z "$(ls -A /tmp/.X11-unix)" ]
  : >/tmp/.X11-unix/X0
  cat /tmp/note /tmp/link
  : >/tmp/kept/made-inside
  : >/tmp/made-at-the-top' ||
  fail "own_network failed: $(cat "$root/out")"
[ "$(grep -c '^a note$' "$root/out")" = 2 ] || fail "the entries of /tmp were not there: $(cat "$root/out")"
[ ! -e "$tmp/.X11-unix" ] || fail "the X sockets folder was made in the shared /tmp"
[ -e "$tmp/kept/made-inside" ] || fail "a file made below an entry of /tmp did not reach it"
[ ! -e "$tmp/made-at-the-top" ] || fail "a file made at the top of /tmp reached the shared one"
[ "$(ls -A "$tmp" | sort | tr '\n' ' ')" = "kept link note " ] ||
  fail "the shared /tmp changed: $(ls -A "$tmp")"

# A /tmp with the folder of a running X server: inside, an empty one of its
# own; the server's socket outside stays as it is.
case=x-sockets-folder
tmp=$root/$case
mkdir -p "$tmp/.X11-unix"
chmod 1777 "$tmp" "$tmp/.X11-unix"
echo "display outside" >"$tmp/.X11-unix/X0"
in_own_network "$tmp" '
  set -e
  [ -d /tmp/.X11-unix ] && [ -w /tmp/.X11-unix ]
  [ -z "$(ls -A /tmp/.X11-unix)" ]
  echo "display inside" >/tmp/.X11-unix/X0' ||
  fail "own_network failed: $(cat "$root/out")"
[ "$(cat "$tmp/.X11-unix/X0")" = "display outside" ] ||
  fail "the socket of the display outside was touched"
[ "$(ls -A "$tmp/.X11-unix")" = X0 ] || fail "the X sockets folder outside changed: $(ls -A "$tmp/.X11-unix")"

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
