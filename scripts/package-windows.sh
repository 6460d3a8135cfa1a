#!/usr/bin/env bash
# Builds the Windows distribution build-windows/nimbel-VERSION-win64.zip, to be unpacked into
# the BBS directory: nimbel.exe, nimbel.doc and nimbel.cfg.sample with CR LF line ends, and the
# README as README.txt. Until the whole program builds for Windows the zip is made without
# nimbel.exe, and the script says so.
# Usage: scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --windows

cmake --preset windows >/dev/null
cmake --build --preset windows
version=$(sed -n 's/^project(nimbel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build-windows/zip
zip=build-windows/nimbel-$version-win64.zip
rm -rf "$stage" "$zip"
mkdir -p "$stage"

crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }
crlf nimbel.doc "$stage/nimbel.doc"
crlf nimbel.cfg.sample "$stage/nimbel.cfg.sample"
crlf README.md "$stage/README.txt"
if [ -f build-windows/nimbel.exe ]; then
  cp build-windows/nimbel.exe "$stage/"
else
  echo "SKIPPED: nimbel.exe: the program does not build for Windows yet; the zip holds the documents" >&2
fi

# The same sources give the same zip: the files dated by the last commit, no extra attributes.
stamp=$(git log -1 --format=%cI 2>/dev/null || echo 2000-01-01T00:00:00Z)
touch -d "$stamp" "$stage"/*
(cd "$stage" && zip -q -X -D "../$(basename "$zip")" $(ls))
unzip -l "$zip"
echo "$zip: $(stat -c %s "$zip") bytes"
