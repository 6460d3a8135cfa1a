#!/usr/bin/env bash
# Runs a private Dovecot POP3 server on 127.0.0.1 in a scratch directory, for tests and benchmarks.
#
#   run-dovecot.sh prepare DIR [--port N] [--user U] [--password P]
#       Writes DIR's layout and dovecot.conf (nothing from /etc/dovecot is used); prints the port.
#   run-dovecot.sh start DIR [--port N] [--user U] [--password P]
#   prepare's --listen ADDR: listen on ADDR (IPv4 or IPv6) instead of 127.0.0.1.
#   With --tls-cert PEM --tls-key PEM, STLS is offered on the port; --pop3s-port N adds a port
#   that speaks TLS from the first byte.
#   With --oauth2-url URL, AUTH offers PLAIN, XOAUTH2 and OAUTHBEARER, and the tokens of the two
#   OAuth2 mechanisms are checked by POSTing them to URL (token introspection, RFC 7662).
#       prepare, then starts `dovecot -F` in the background, waits until it greets with "+OK",
#       and prints the port. The master's PID is in DIR/dovecot.pid.
#   run-dovecot.sh stop DIR      SIGTERM to the master, a bounded wait, then SIGKILL.
#   run-dovecot.sh add DIR FILE...   puts each file's exact bytes into the mailbox as a new message.
#   run-dovecot.sh count DIR     prints the number of messages in the mailbox (new/ + cur/).
#   run-dovecot.sh clear DIR     removes every message from the mailbox.
#
# Defaults: a free port, user "nimbel", password "secret" (no ":" in either). The Maildir is
# DIR/Maildir. As root, logins run as dovenull and mail is read as nobody:nogroup (Dovecot refuses
# uid 0 for mail); as any other user everything runs as that user. To run it in a network
# namespace, run this script inside it (ip netns exec, unshare -n with lo up).
set -euo pipefail
PATH=$PATH:/usr/sbin:/usr/local/sbin:/sbin

die() {
  echo "run-dovecot.sh: $*" >&2
  exit 1
}

# Ports that something on this host already listens on, in decimal.
listening_ports() {
  local file
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $file ]] || continue
    awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); print a[2] }' "$file"
  done
}

pick_port() {
  local used hex candidate
  used=" "
  for hex in $(listening_ports); do used+="$((16#$hex)) "; done
  for _ in $(seq 1 200); do
    candidate=$((20000 + RANDOM % 12000))
    [[ $used == *" $candidate "* ]] || { echo "$candidate"; return; }
  done
  die "no free port found"
}

# The accounts Dovecot's processes and the mail files use.
set_accounts() {
  if [[ $(id -u) -eq 0 ]]; then
    login_user=dovenull internal_user=dovecot internal_group=dovecot
    mail_uid=$(id -u nobody) mail_gid=$(getent group nogroup | cut -d: -f3)
  else
    login_user=$(id -un) internal_user=$(id -un) internal_group=$(id -gn)
    mail_uid=$(id -u) mail_gid=$(id -g)
  fi
}

tls_cert="" tls_key="" pop3s_port="" listen=127.0.0.1 oauth2_url=""

auth_mechanisms() {
  if [[ -z $oauth2_url ]]; then echo plain; else echo "plain xoauth2 oauthbearer"; fi
}

# The passwd-file answers PLAIN only; the token mechanisms ask the introspection URL.
oauth2_passdb() {
  [[ -n $oauth2_url ]] || return 0
  local dir=$1
  printf 'introspection_mode = post\nintrospection_url = %s\nforce_introspection = yes\n' \
    "$oauth2_url" >"$dir/oauth2.conf.ext"
  printf 'username_attribute = username\nactive_attribute = active\nactive_value = true\n' \
    >>"$dir/oauth2.conf.ext"
  chmod 0644 "$dir/oauth2.conf.ext"
  printf 'passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n'
  printf '  args = %s/oauth2.conf.ext\n}\n' "$dir"
}

ssl_config() {
  if [[ -z $tls_cert ]]; then
    echo "ssl = no"
    return
  fi
  printf 'ssl = yes\nssl_cert = <%s\nssl_key = <%s\nssl_min_protocol = TLSv1.2\n' \
    "$tls_cert" "$tls_key"
}

pop3s_listener() {
  [[ -n $pop3s_port ]] || return 0
  printf '  inet_listener pop3s {\n    address = %s\n' "$listen"
  printf '    port = %s\n    ssl = yes\n  }\n' "$pop3s_port"
}

write_config() {
  local dir=$1 port=$2 user=$3 password=$4
  printf '%s:{PLAIN}%s:%s:%s::%s::\n' "$user" "$password" "$mail_uid" "$mail_gid" \
    "$dir/home" >"$dir/passwd"
  chmod 0644 "$dir/passwd"
  cat >"$dir/dovecot.conf" <<CONF
# Private POP3 instance; every path lies in this directory.
protocols = pop3
listen = $listen
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = nimbel-$port
$(ssl_config)
disable_plaintext_auth = no
auth_mechanisms = $(auth_mechanisms)
default_login_user = $login_user
default_internal_user = $internal_user
default_internal_group = $internal_group
first_valid_uid = $mail_uid
first_valid_gid = $mail_gid
mail_location = maildir:$dir/Maildir:INDEX=MEMORY
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
  $([[ -z $oauth2_url ]] || echo "mechanisms = plain")
}
$(oauth2_passdb "$dir")
userdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = $listen
    port = $port
  }
$(pop3s_listener)
}
service anvil {
  chroot =
}
service imap-urlauth-login {
  chroot =
}
CONF
  chmod 0644 "$dir/dovecot.conf"
  echo "$port" >"$dir/port"
}

prepare() {
  local dir=$1
  shift
  local port="" user=nimbel password=secret
  while [[ $# -gt 0 ]]; do
    case $1 in
      --port) port=$2 ;;
      --user) user=$2 ;;
      --password) password=$2 ;;
      --tls-cert) tls_cert=$2 ;;
      --tls-key) tls_key=$2 ;;
      --pop3s-port) pop3s_port=$2 ;;
      --listen) listen=$2 ;;
      --oauth2-url) oauth2_url=$2 ;;
      *) die "unknown option $1" ;;
    esac
    shift 2
  done
  [[ $user != *:* && $password != *:* ]] || die "user and password may not hold ':'"
  [[ -n $port ]] || port=$(pick_port)
  set_accounts
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 0711 "$dir"
  mkdir -p "$dir/run" "$dir/state" "$dir/home" "$dir/Maildir/new" "$dir/Maildir/cur" \
    "$dir/Maildir/tmp"
  chown -R "$mail_uid:$mail_gid" "$dir/home" "$dir/Maildir"
  chmod 0700 "$dir/home" "$dir/Maildir"
  write_config "$dir" "$port" "$user" "$password"
  if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && ! setpriv --reuid="$mail_uid" \
    --regid="$mail_gid" --clear-groups test -w "$dir/Maildir/new"; then
    die "uid $mail_uid cannot reach $dir/Maildir: every directory above it must be searchable (o+x)"
  fi
  echo "$port"
}

# True once the server on port $1 answers a connection with "+OK".
greets() {
  local line=""
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  read -r -t 2 -u 3 line || true
  exec 3<&- 3>&-
  [[ $line == "+OK"* ]]
}

master_alive() {
  local pid=$1 state
  state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ $state != Z && $state != X ]]
}

start() {
  local dir=$1 port pid
  command -v dovecot >/dev/null || die "dovecot is not installed (Debian package dovecot-pop3d)"
  if [[ -r $dir/dovecot.pid ]] && master_alive "$(cat "$dir/dovecot.pid")"; then
    die "a server already runs in $dir"
  fi
  port=$(prepare "$@")
  dir=$(cd "$dir" && pwd)
  dovecot -c "$dir/dovecot.conf" -F </dev/null >"$dir/dovecot.out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/dovecot.pid"
  for _ in $(seq 1 100); do
    if greets "$port"; then
      echo "$port"
      return
    fi
    master_alive "$pid" || break
    sleep 0.1
  done
  stop "$dir" >/dev/null 2>&1 || true
  cat "$dir/dovecot.out" "$dir/dovecot.log" >&2 2>/dev/null || true
  die "dovecot did not start on port $port"
}

stop() {
  local dir=$1 pid
  [[ -r $dir/dovecot.pid ]] || return 0
  dir=$(cd "$dir" && pwd)
  pid=$(cat "$dir/dovecot.pid")
  # Only signal the process if it still is the master of this directory's instance.
  if master_alive "$pid" && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$dir/dovecot.conf"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      master_alive "$pid" || break
      sleep 0.1
    done
    if master_alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/dovecot.pid"
}

add() {
  local dir=$1 file seq name
  shift
  set_accounts
  for file in "$@"; do
    seq=$(($(cat "$dir/next-seq" 2>/dev/null || echo 1)))
    echo $((seq + 1)) >"$dir/next-seq"
    # Dovecot numbers new messages in the order of these names.
    name=$(printf '%010d.M%06dP0.nimbel' $((1000000000 + seq)) "$seq")
    cp -- "$file" "$dir/Maildir/tmp/$name"
    chown "$mail_uid:$mail_gid" "$dir/Maildir/tmp/$name"
    chmod 0600 "$dir/Maildir/tmp/$name"
    mv -- "$dir/Maildir/tmp/$name" "$dir/Maildir/new/$name"
  done
}

count() {
  find "$1/Maildir/new" "$1/Maildir/cur" -maxdepth 1 -type f ! -name '.*' | wc -l
}

clear_mail() {
  find "$1/Maildir/new" "$1/Maildir/cur" -maxdepth 1 -type f -delete
}

[[ $# -ge 2 ]] || die "usage: run-dovecot.sh prepare|start|stop|add|count|clear DIR [...]"
command=$1
shift
case $command in
  prepare) prepare "$@" ;;
  start) start "$@" ;;
  stop) stop "$1" ;;
  add) add "$@" ;;
  count) count "$1" ;;
  clear) clear_mail "$1" ;;
  *) die "unknown command $command" ;;
esac
