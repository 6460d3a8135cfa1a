#!/usr/bin/env bash
# Sets up and runs Nimbel's job. Given a directory that holds a nimbel.cfg, Nimbel runs there
# against the server it names. Without one, a demo POP3 server with sample mail is started on
# loopback and Nimbel runs against it in the scratch directory demo/, so you see the real
# progress screen and the mailbox it writes.
# Usage: scripts/run.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/setup.sh --demo
cmake --preset dev >/dev/null
cmake --build --preset dev --target nimbel nimbel-demo-server

if [ -n "${1:-}" ]; then
  [ -f "$1/nimbel.cfg" ] || [ -f "$1/NIMBEL.CFG" ] || { echo "no nimbel.cfg in $1" >&2; exit 2; }
  cd "$1" && exec "$top/build/nimbel"
fi

mkdir -p demo
build/nimbel-demo-server --port 0 --user demo --password demo >demo/server.out 2>demo/server.err &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s demo/server.out ] && break; sleep 0.05; done
port=$(head -n 1 demo/server.out)
[ -n "$port" ] || { echo "the demo server did not start:" >&2; cat demo/server.err >&2; exit 1; }

cat >demo/nimbel.cfg <<CFG
; Written by scripts/run.sh for the demo server on this machine.
popserver   127.0.0.1
port        $port
logon       demo
password    demo
thefile     mailbox.txt
deleteafter no
CFG

(cd demo && ../build/nimbel)
echo
echo "Nimbel wrote demo/mailbox.txt ($(wc -c <demo/mailbox.txt) bytes); its first lines:"
head -n 12 demo/mailbox.txt
