#!/usr/bin/env bash
# Starts the program from a built tree. Without a display it still serves
# the pages on http://localhost:<port> (open the printed address in a browser).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exec "$here/build/bin/quendra"
