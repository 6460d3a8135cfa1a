#!/usr/bin/env bash
# Unpacks the POP3 servers the server-matrix tests run into a directory: popa3d and GNU pop3d
# into DIR/root, Cyrus, Courier, solid-pop3d and perdition each into DIR/roots/NAME.
#
#   fetch-servers.sh [DIR]    DIR defaults to $NIMBEL_POP3_SERVERS, else /var/cache/nimbel/pop3-servers
#
# Every Debian POP3 server conflicts with every other (they all provide pop3-server), and
# dovecot-pop3d is installed for the other tests, so these are downloaded with apt-get and
# unpacked, not installed; their libraries, which conflict with nothing, are installed. Needs root.
set -euo pipefail
dir=${1:-${NIMBEL_POP3_SERVERS:-/var/cache/nimbel/pop3-servers}}
servers=(popa3d mailutils-pop3d)
libraries=(libpam0g libmailutils9 libmu-dbm9 libgsasl18 libkyotocabinet16v5 mailutils-common
  libsasl2-2 libsasl2-modules libsasl2-modules-db libwrap0 libclamav12 libical3 libicu72 libjansson4
  libxapian30 libzephyr4 libpq5 libcourier-unicode4 libidn12 libgdbm6 libltdl7 libgamin0 libgnutls30
  liblockfile1 libvanessa-adt1 libvanessa-logger0 libvanessa-socket2 libpopt0 libnsl2 libdb5.3
  libpcre3 libcom-err2 libkrb5-3 libldap-2.5-0 libsqlite3-0 libxml2)
# Each namespaced server's packages, unpacked together into roots/NAME.
declare -A roots=(
  [cyrus]="cyrus-common cyrus-imapd cyrus-pop3d sasl2-bin"
  [courier]="courier-base courier-pop courier-authlib courier-authdaemon"
  [solid-pop3d]="solid-pop3d"
  [perdition]="perdition"
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${libraries[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${missing[@]}"

mkdir -p "$dir/debs" "$dir/root"
chmod 0755 "$dir" "$dir/root"
cd "$dir/debs"
unpack() {  # unpack PACKAGE ROOT
  ls "${1}"_*.deb >/dev/null 2>&1 || apt-get download "$1" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
  deb=$(ls "${1}"_*.deb | head -n 1)
  dpkg-deb -x "$deb" "$2"
}
for p in "${servers[@]}"; do unpack "$p" "$dir/root"; done
for name in "${!roots[@]}"; do
  mkdir -p "$dir/roots/$name"
  for p in ${roots[$name]}; do unpack "$p" "$dir/roots/$name"; done
done
chmod 0755 "$dir/roots"
for binary in root/usr/sbin/popa3d root/usr/sbin/pop3d roots/cyrus/usr/lib/cyrus/bin/master \
  roots/courier/usr/lib/courier/courier/courierpop3d roots/solid-pop3d/usr/sbin/solid-pop3d \
  roots/perdition/usr/sbin/perdition; do
  [ -x "$dir/$binary" ] || { echo "fetch-servers.sh: $binary missing" >&2; exit 1; }
done
echo "$dir/root"
