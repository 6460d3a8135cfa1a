#!/bin/sh
# Runs a Windows program under wine in a private prefix, made on the first call (under a lock:
# ctest starts several at once), quiet and bounded in time.
# Usage: cmake/wine-run.sh PREFIX PROGRAM [ARGUMENT...]
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installer: nothing here needs them, and they would be fetched from outside.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c \
    '[ -f "$WINEPREFIX/system.reg" ] || timeout 300 wine wineboot --init >/dev/null 2>&1'
fi
exec timeout -k 10 900 wine "$@"
