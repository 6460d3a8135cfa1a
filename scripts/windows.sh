#!/usr/bin/env bash
# Cross-builds Nimbel for 64-bit Windows (mingw-w64, linked statically) and runs its tests
# under wine in a private prefix: the unit tests of the layers that build for Windows so far,
# and the Schannel session against OpenSSL servers on loopback. Every program built must need
# no DLL beyond Windows' own. Where the machine cannot (no cross compiler can be installed,
# wine does not run), the part it cannot do is skipped with a message and the script succeeds.
# Usage: scripts/windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

if ! scripts/setup.sh --windows; then
  echo "SKIPPED: the Windows build: the mingw-w64 cross compiler or wine could not be installed" >&2
  exit 0
fi

# The C++ runtime, libgcc and winpthreads are linked in; one of their DLLs named in a program's
# imports would be missing on the sysop's machine.
check_imports() {
  local exe dlls
  for exe in "$@"; do
    x86_64-w64-mingw32-objdump -f "$exe" | grep -q 'file format pei-x86-64' ||
      { echo "$exe: not a PE32+ x86-64 program" >&2; return 1; }
    dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')
    if grep -qiE '(^| )(lib[^ ]*|[^ ]*gcc[^ ]*|[^ ]*stdc\+\+[^ ]*|[^ ]*pthread[^ ]*)\.dll' <<<"$dlls"; then
      echo "$exe imports a DLL that Windows does not have: $dlls" >&2
      return 1
    fi
    echo "$exe: $dlls"
  done
}

echo "== windows: the release build"
cmake --preset windows >/dev/null
cmake --build --preset windows
[ ! -f build-windows/nimbel.exe ] || check_imports build-windows/nimbel.exe

cmake --preset windows-tests >/dev/null
prefix=$(pwd)/build-windows-tests/wine
if ! cmake/wine-run.sh "$prefix" cmd.exe /c exit 0 >/dev/null 2>&1; then
  echo "SKIPPED: the Windows tests: wine cannot run Windows programs on this machine" >&2
  exit 0
fi
echo "== windows: the tests, cross-built, under wine"
cmake --build --preset windows-tests
check_imports $(find build-windows-tests/tests -name '*.exe' | sort)
ctest --preset windows-tests -j 4
# The prefix's wineserver lingers a few seconds after its last program: it is waited for, so
# nothing of this script outlives it.
WINEPREFIX=$prefix timeout 30 wineserver -w || WINEPREFIX=$prefix wineserver -k || true
echo "== windows: done in $((SECONDS - start)) s"
