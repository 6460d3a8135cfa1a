#!/usr/bin/env bash
# Runs a command in its own network, mount and PID namespaces with unpacked packages laid over
# the system: in-root.sh STATE ROOT... -- COMMAND...
#
# /usr is ROOT/usr over the system's /usr and /etc is STATE/etc over ROOT/etc over /etc (both
# read-only overlays), /var is STATE/var (ROOT/var copied into it first) and /run is STATE/run,
# both writable; /dev/log is a datagram socket whose messages go to STATE/syslog. Loopback is
# up. STATE/up appears once all is in place; the command runs in the background of this
# script, which is the namespace's first process: when it ends, every process inside ends.
# Needs root.
set -euo pipefail

if [ -z "${NIMBEL_IN_ROOT:-}" ]; then
  # --kill-child: a killed launcher takes the namespace's processes with it.
  NIMBEL_IN_ROOT=1 exec unshare --net --mount --pid --fork --kill-child --propagation private \
    bash "$0" "$@"
fi

state=$1
shift
roots=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  roots+=("$1")
  shift
done
shift

layers() {  # layers SUB: each root's SUB, top first, as overlay lower directories
  local joined=""
  for root in "${roots[@]}"; do
    [ -d "$root/$1" ] && joined+="$root/$1:"
  done
  printf '%s' "$joined"
}

ip link set lo up
mkdir -p "$state/tmpfs" "$state/var" "$state/run"
# Overlay upper directories cannot live on an overlay (a container's root), so on a tmpfs.
mount -t tmpfs tmpfs "$state/tmpfs"
mkdir -p "$state/tmpfs/dev-up" "$state/tmpfs/dev-work"
for root in "${roots[@]}"; do
  [ -d "$root/var" ] && cp -a -n "$root/var/." "$state/var/"
done
mount -t overlay overlay -o "lowerdir=$(layers usr)/usr" /usr
mount -t overlay overlay -o "lowerdir=$state/etc:$(layers etc)/etc" /etc
mount --bind "$state/var" /var
mount --bind "$state/run" /run
mount -t overlay overlay \
  -o "lowerdir=/dev,upperdir=$state/tmpfs/dev-up,workdir=$state/tmpfs/dev-work" /dev

# The syslog catcher: one line per datagram.
rm -f "$state/log.sock"
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as log:
    while True:
        log.write(s.recv(65536).rstrip(b"\0\n") + b"\n")
' "$state/log.sock" "$state/syslog" &
for _ in $(seq 100); do
  [ -S "$state/log.sock" ] && break
  sleep 0.05
done
chmod 0666 "$state/log.sock"  # servers log after dropping root
touch /dev/log
mount --bind "$state/log.sock" /dev/log

"$@" &
touch "$state/up"
wait
