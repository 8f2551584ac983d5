#!/bin/sh
# Debian's Chromium with the test driver's switches less one: the driver
# (playwright-core 1.61, the newest that runs on Debian 12's node 18) turns
# Chromium's RenderDocument off, which Chromium as users run it has on (and
# newer drivers leave on). With it off, under load, a beacon sent as a page is
# left (the setup page's stop of its level monitoring) is sometimes dropped.
for arg do
  shift
  case $arg in
    --disable-features=*)
      arg=$(printf '%s\n' "$arg" | sed -e 's/\([=,]\)RenderDocument\(,\|$\)/\1/' -e 's/,$//')
      ;;
  esac
  set -- "$@" "$arg"
done
exec /usr/bin/chromium "$@"
