#!/usr/bin/env bash
# Makes a private CA and certificates with openssl, starts OpenSSL test servers on loopback
# (each line sent comes back reversed), and runs the given test command against them with
# NIMBEL_TLS_DIR naming the files (ca.pem, other-ca.pem, leaf.sha256, SERVER.port, SERVER.log).
# Exit 77 (skipped) without openssl or when a server does not start.
# Usage: schannel_servers.sh WORKDIR COMMAND...
set -euo pipefail
dir=$1
shift
command -v openssl >/dev/null || { echo "SKIPPED: no openssl to make certificates and serve" >&2; exit 77; }
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
root() {  # NAME CN
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
issue() {  # NAME ISSUER EXTENSIONS
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
root ca "Nimbel Test CA"
root other-ca "Nimbel Other CA"
issue intermediate ca $'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign'
server=$'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth'
issue leaf ca "$server"
issue leaf2 intermediate "$server"
openssl x509 -in leaf.pem -noout -fingerprint -sha256 | cut -d= -f2 >leaf.sha256

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
serve() {  # NAME CERT [s_server options...]
  local name=$1 cert=$2
  shift 2
  openssl s_server -accept 127.0.0.1:0 -cert "$cert.pem" -key "$cert.key" -rev -msg "$@" \
    </dev/null >"$name.log" 2>&1 &
  pids+=($!)
}
serve direct leaf
serve closing leaf
serve chain leaf2 -cert_chain intermediate.pem
serve partial leaf2
for name in direct closing chain partial; do
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$name.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "SKIPPED: openssl s_server did not start: $(cat "$name.log")" >&2; exit 77; }
  echo "$port" >"$name.port"
done

# The test program runs under wine, where the root directory is drive Z:.
NIMBEL_TLS_DIR="Z:$dir" "$@"
