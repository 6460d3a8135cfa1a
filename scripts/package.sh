#!/usr/bin/env bash
# Builds the Debian package (hardened, stripped, its debug symbols in a -dbgsym .ddeb) with
# CPack and checks it with lintian (no error or warning) and hardening-check.
# Usage: scripts/package.sh [--arch arm64]
#   -> build-package/nimbel_VERSION_amd64.deb, or build-arm64/nimbel_VERSION_arm64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

preset=package dir=build-package setup=--package
case "${1:-} ${2:-}" in
  " ") ;;
  "--arch arm64") preset=package-arm64 dir=build-arm64 setup=--arm64 ;;
  *) echo "usage: scripts/package.sh [--arch arm64]" >&2; exit 2 ;;
esac
scripts/setup.sh "$setup"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
rm -f "$dir"/*.deb "$dir"/*.ddeb
# dpkg-shlibdeps looks up the libraries of the architecture it is told is the host's.
arch=$(grep -o 'CPACK_DEBIAN_PACKAGE_ARCHITECTURE "[a-z0-9]*"' "$dir/CPackConfig.cmake" | cut -d'"' -f2 || true)
(cd "$dir" && DEB_HOST_ARCH="${arch:-$(dpkg --print-architecture)}" cpack -G DEB)

# CPack writes its own build directory's path into the -dbgsym md5sums, gives the package no
# documentation directory and keeps the symbol file executable; mended as debhelper does it.
mend_ddeb() {
  local ddeb=$1 tmp
  tmp=$(mktemp -d)
  dpkg-deb -R "$ddeb" "$tmp/root"
  (
    cd "$tmp/root"
    find usr/lib/debug -type f -exec chmod 0644 {} +
    find usr -type f -exec md5sum {} + | sort -k 2 >DEBIAN/md5sums
    mkdir -p usr/share/doc
    ln -s nimbel usr/share/doc/nimbel-dbgsym
  )
  dpkg-deb --root-owner-group -Zxz -b "$tmp/root" "$ddeb" >/dev/null
  rm -rf "$tmp"
}
for ddeb in "$dir"/*.ddeb; do mend_ddeb "$ddeb"; done

debs=("$dir"/*.deb "$dir"/*.ddeb)
echo "== lintian (info tags shown; an error or warning fails)"
lintian --display-info --fail-on error,warning "${debs[@]}" 2>&1 | { grep -v '^running with root' || true; }

# hardening-check reads the binary as it would be installed. Its fortify line says "no" when
# no call had a size known at build time, its control-flow line "not found" on this release:
# neither fails here; PIE, stack protector, RELRO and immediate binding must say yes.
echo "== hardening-check"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$dir"/nimbel_*.deb "$unpacked"
hardening-check --nofortify --nocfprotection "$unpacked/usr/bin/nimbel" || {
  hardening-check --verbose "$unpacked/usr/bin/nimbel" || true; exit 1; }
for deb in "${debs[@]}"; do
  echo "$deb: $(dpkg-deb -f "$deb" Installed-Size) KiB installed, Depends: $(dpkg-deb -f "$deb" Depends)"
done
