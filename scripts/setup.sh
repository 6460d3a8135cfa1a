#!/usr/bin/env bash
# Installs what Nimbel's build, tests and demo need on Debian/Ubuntu, when it is missing.
# Usage: scripts/setup.sh [--demo | --package | --arm64 | --windows]   (as root, or through sudo)
#   --demo: only what the demo needs; --package: what scripts/package.sh needs;
#   --arm64: that, the arm64 cross compiler and libraries, and qemu (adds the arm64 architecture);
#   --windows: the mingw-w64 cross compiler, wine to run its tests, zip for the Windows package
set -euo pipefail

demo_packages=(
  g++ cmake ninja-build pkg-config make googletest libgtest-dev libgmock-dev libvterm-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
)
package_packages=(
  g++ cmake ninja-build pkg-config make libssl-dev libcurl4-openssl-dev nlohmann-json3-dev dpkg-dev file lintian devscripts
)
arm64_packages=(
  "${package_packages[@]}" crossbuild-essential-arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64 libstdc++6:arm64 qemu-user-static
  libgtest-dev:arm64 libgmock-dev:arm64 libvterm-dev:arm64
)
windows_packages=(
  cmake ninja-build make googletest openssl zip     # googletest: its sources, built with mingw
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev   # the cross compiler, posix thread model
  wine wine64                                       # runs the Windows tests
)
packages=(
  g++ cmake ninja-build pkg-config make        # the build
  googletest libgtest-dev libgmock-dev         # unit and end-to-end tests
  libvterm-dev                                 # the terminal emulator that judges the screen
  dovecot-pop3d                                # a real POP3 server, started privately by tests
  postfix dovecot-lmtpd                        # real SMTP and LMTP servers for the hand-off's tests
  libmailutils9 libmu-dbm9 libgsasl18 libkyotocabinet16v5 mailutils-common  # GNU pop3d's libraries
  libsasl2-2 libsasl2-modules libsasl2-modules-db libwrap0 libclamav12 libical3 libicu72 libjansson4
  libxapian30 libzephyr4 libpq5 libdb5.3 libpcre3 libcom-err2 libkrb5-3 libldap-2.5-0
  libsqlite3-0 libxml2                                       # Cyrus's libraries
  libcourier-unicode4 libidn12 libgdbm6 libltdl7 libgamin0 libgnutls30  # Courier's libraries
  liblockfile1                                               # solid-pop3d's
  libvanessa-adt1 libvanessa-logger0 libvanessa-socket2 libpopt0 libnsl2  # perdition's
  libssl-dev openssl                           # TLS
  libcurl4-openssl-dev nlohmann-json3-dev      # OAuth2: the token requests over HTTPS, JSON
  glewlwyd sqlite3 curl                        # a real OAuth2 provider, started privately by tests
  clang clang-format libclang-rt-dev           # fuzzing and the format check
  time procps iproute2 util-linux ca-certificates
  groff-base                                   # the manual pages' render check
  python3                                      # an independent Maildir and mbox reader
)

[ "${1:-}" = "--demo" ] && packages=("${demo_packages[@]}")
[ "${1:-}" = "--package" ] && packages=("${package_packages[@]}")
[ "${1:-}" = "--arm64" ] && packages=("${arm64_packages[@]}")
[ "${1:-}" = "--windows" ] && packages=("${windows_packages[@]}")
# Installed for the architecture it is needed for: NAME:ARCH as written, a bare NAME for this
# machine's; a package for every architecture (Architecture: all) serves both. Asking without
# the architecture let libgtest-dev:arm64 pass for the native libgtest-dev.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=$native
  [ "$name" = "$1" ] || arch=${1#*:}
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^install ok installed ($arch|all)\$"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
install_missing() {
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  # A package's service (Dovecot's) must not start system-wide: the tests start their own
  # servers. policy-rc.d is the standard switch for that; one already there is left alone.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
    "${as_root[@]}" chmod +x "$policy"
    trap '"${as_root[@]}" rm -f "$policy"' EXIT
  fi
  # Postfix's postinst asks what kind of mail system this is: none, so it writes no main.cf and
  # its service stays unconfigured (the tests run private instances with their own).
  if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
    echo "postfix postfix/main_mailer_type select No configuration" |
      "${as_root[@]}" debconf-set-selections
  fi
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}
# The arm64 libraries come from Debian's multiarch archive of the same release. An archive
# without arm64 packages must not leave apt failing after this, so the change is undone.
if [ "${1:-}" = "--arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
  install_missing || {
    "${as_root[@]}" dpkg --remove-architecture arm64
    "${as_root[@]}" apt-get update -q >/dev/null || true
    exit 1
  }
  missing=()
fi
install_missing
[ "${1:-}" = "--demo" ] && exit 0
case "${1:-}" in --package | --arm64 | --windows) exit 0 ;; esac

# The server matrix's other POP3 servers conflict with dovecot-pop3d as packages, so they are
# downloaded and unpacked beside it rather than installed.
"${as_root[@]}" bash "$(dirname "$0")/../tests/support/pop3_servers/fetch-servers.sh" >/dev/null
