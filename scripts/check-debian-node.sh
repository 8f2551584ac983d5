#!/usr/bin/env bash
# Builds the stylesheet and runs the browser tests with the node and npm that
# a fresh Debian 12 gets from its own archive (nodejs 18, npm 9), whatever node
# this machine has. Debian's packages are downloaded and unpacked into the
# build folder, and laid over /usr in a private mount namespace: inside it
# /usr/bin/node is Debian's, outside nothing changes. In there the browser
# assets are installed with Debian's npm from the lock file (`npm ci`), a build
# folder of its own is configured and built (the stylesheet with that node),
# and the set-up tests and the `browser` tests run.
#
#   scripts/check-debian-node.sh [build dir] [ctest options...]
#
# The build dir defaults to build-debian-node; ctest options default to
# `-L browser`. Needs root (a mount namespace) and the Debian package lists
# (apt-get update).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$here/build-debian-node}")
shift || true
ctest_args=("$@")
[ ${#ctest_args[@]} -gt 0 ] || ctest_args=(-L browser)

if [ "$(id -u)" -ne 0 ]; then
  echo "check-debian-node: run as root (it mounts Debian's node over /usr in a private namespace)" >&2
  exit 2
fi

# Inside the namespace: Debian's node and npm are /usr/bin's.
if [ "${QUENDRA_IN_DEBIAN_NODE:-}" = 1 ]; then
  cd "$here"
  echo "check-debian-node: node $(node --version), npm $(npm --version) ($(command -v node))" >&2
  # The lock file's install as a new user gets it (setup.sh's stamp is what
  # lets it skip npm; without it npm ci runs).
  rm -f web/node_modules/.lock-stamp web/node_modules/.lock-stamp-run
  # The compiler cache is shared with the other build folders (as in the Makefile).
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  # The stylesheet is built by Debian's node here, never taken from another build.
  rm -f "$build/Resources/static/tailwind.css"
  cmake --build "$build"
  # The set-up's own checks of the npm packages, then the tests asked for.
  ctest --test-dir "$build" --output-on-failure -R '^setup_'
  start=$(date +%s)
  status=0
  ctest --test-dir "$build" --output-on-failure -j 8 --timeout 300 "${ctest_args[@]}" || status=$?
  echo "check-debian-node: tests took $(($(date +%s) - start)) s with node $(node --version); load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  exit "$status"
fi

# Debian 12's own nodejs: the newest version its archive has (another
# repository's, if one is configured, is left out).
version=$(apt-cache madison nodejs | awk -F' [|] ' '$3 ~ / bookworm[-/]/ { print $2; exit }')
if [ -z "$version" ]; then
  echo "check-debian-node: no Debian 12 nodejs in the package lists (run apt-get update)" >&2
  exit 2
fi

# nodejs and npm with everything they depend on that the machine lacks, as
# Debian would install them.
deb_dir="$build/debian-node/debs"
root="$build/debian-node/root"
mkdir -p "$deb_dir"
mapfile -t closure < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "nodejs=$version" npm | grep -v '^[ <]' | sort -u)
wanted=("nodejs=$version")
for p in "${closure[@]}"; do
  [ "$p" = nodejs ] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || wanted+=("$p")
done
stamp="$build/debian-node/packages"
if ! printf '%s\n' "${wanted[@]}" | cmp -s - "$stamp" 2>/dev/null || [ ! -x "$root/usr/bin/node" ]; then
  echo "check-debian-node: downloading nodejs $version and ${#wanted[@]} packages" >&2
  rm -rf "$deb_dir" "$root"
  mkdir -p "$deb_dir" "$root"
  # (apt warns that root's folder is not writable by its download user, and
  # downloads as root instead.)
  (cd "$deb_dir" && apt-get download -qq "${wanted[@]}") 2> >(grep -v unsandboxed >&2)
  for deb in "$deb_dir"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  printf '%s\n' "${wanted[@]}" >"$stamp"
fi

export QUENDRA_IN_DEBIAN_NODE=1
exec unshare --mount --propagation private -- /bin/sh -c '
  mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr || exit 2
  shift
  exec "$@"' sh "$root" "$here/scripts/check-debian-node.sh" "$build" "${ctest_args[@]}"
