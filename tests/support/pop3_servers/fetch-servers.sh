#!/usr/bin/env bash
# Unpacks the mbox POP3 servers the server-matrix tests run (popa3d, GNU pop3d) into a directory.
#
#   fetch-servers.sh [DIR]    DIR defaults to $NIMBEL_POP3_SERVERS, else /var/cache/nimbel/pop3-servers
#
# Every Debian POP3 server conflicts with every other (they all provide pop3-server), and
# dovecot-pop3d is installed for the other tests, so these two are downloaded with apt-get and
# unpacked, not installed; their libraries, which conflict with nothing, are installed. Needs root.
set -euo pipefail
dir=${1:-${NIMBEL_POP3_SERVERS:-/var/cache/nimbel/pop3-servers}}
servers=(popa3d mailutils-pop3d)
libraries=(libpam0g libmailutils9 libmu-dbm9 libgsasl18 libkyotocabinet16v5 mailutils-common)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${libraries[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || apt-get install -y -q --no-install-recommends "${missing[@]}"

mkdir -p "$dir/debs" "$dir/root"
chmod 0755 "$dir" "$dir/root"
cd "$dir/debs"
for p in "${servers[@]}"; do
  ls "${p}"_*.deb >/dev/null 2>&1 || apt-get download "$p" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
  deb=$(ls "${p}"_*.deb | head -n 1)
  dpkg-deb -x "$deb" "$dir/root"
done
for binary in usr/sbin/popa3d usr/sbin/pop3d; do
  [ -x "$dir/root/$binary" ] || { echo "fetch-servers.sh: $binary missing" >&2; exit 1; }
done
echo "$dir/root"
