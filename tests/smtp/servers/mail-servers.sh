#!/usr/bin/env bash
# Writes the configuration of a private mail server on 127.0.0.1 in a scratch directory, for
# the SMTP and LMTP tests; the test then starts the server as its own child. Nothing of the
# system's instances is used or touched: every path lies in DIR.
#
#   mail-servers.sh postfix DIR PORT   Postfix: smtpd on 127.0.0.1:PORT, mail for bbs@nimbel.test
#       (and sysop@nimbel.test) into DIR/mail/bbs/ (a Maildir, by virtual(8)); anything else at
#       nimbel.test is refused at RCPT. Start: /usr/lib/postfix/sbin/master -c DIR/conf -d (in the
#       foreground, SIGTERM ends it); it logs to standard output.
#   mail-servers.sh lmtp DIR PORT      Dovecot's LMTP on 127.0.0.1:PORT and the UNIX socket
#       DIR/run/lmtp, mail for nimbel and sysop (any domain) into DIR/Maildir-USER. Start:
#       dovecot -c DIR/dovecot.conf -F. Its log is DIR/dovecot.log.
# As root, mail files belong to nobody:nogroup.
set -euo pipefail
PATH=$PATH:/usr/sbin:/usr/local/sbin:/sbin

die() {
  echo "mail-servers.sh: $*" >&2
  exit 1
}

mail_uid=$(id -u nobody)
mail_gid=$(getent group nogroup | cut -d: -f3)

postfix_config() {
  local dir=$1 port=$2
  mkdir -p "$dir/conf" "$dir/queue" "$dir/data" "$dir/mail"
  chown postfix "$dir/data"
  chown "$mail_uid:$mail_gid" "$dir/mail"
  cat >"$dir/conf/main.cf" <<CONF
# Private instance for tests: loopback only, every path in this directory.
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
command_directory = /usr/sbin
daemon_directory = /usr/lib/postfix/sbin
shlib_directory = /usr/lib/postfix
meta_directory = /etc/postfix
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = mail.nimbel.test
mydomain = nimbel.test
mydestination =
relayhost =
mynetworks = 127.0.0.0/8
local_header_rewrite_clients =
append_dot_mydomain = no
virtual_mailbox_domains = nimbel.test
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = texthash:$dir/conf/vmailbox
virtual_uid_maps = static:$mail_uid
virtual_gid_maps = static:$mail_gid
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = 20480000
# The log goes to standard output: the test keeps the master's in DIR/server.out.
maillog_file = /dev/stdout
biff = no
# The message as sent is kept whole (by default its Return-Path header would go).
message_drop_headers =
smtpd_banner = \$myhostname ESMTP
CONF
  printf 'bbs@nimbel.test bbs/\nsysop@nimbel.test sysop/\n' >"$dir/conf/vmailbox"
  # master.cf: the services a delivery to a virtual Maildir needs, none chrooted.
  cat >"$dir/conf/master.cf" <<CONF
127.0.0.1:$port inet n - n - - smtpd
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
CONF
  # The check makes the queue's directories.
  postfix -c "$dir/conf" check
}

lmtp_config() {
  local dir=$1 port=$2 user
  mkdir -p "$dir/run" "$dir/state"
  : >"$dir/passwd"
  for user in nimbel sysop; do
    mkdir -p "$dir/Maildir-$user/new" "$dir/Maildir-$user/cur" "$dir/Maildir-$user/tmp"
    printf '%s:{PLAIN}secret:%s:%s::%s::\n' "$user" "$mail_uid" "$mail_gid" "$dir/home-$user" \
      >>"$dir/passwd"
    mkdir -p "$dir/home-$user"
    chown -R "$mail_uid:$mail_gid" "$dir/Maildir-$user" "$dir/home-$user"
  done
  chmod 0644 "$dir/passwd"
  cat >"$dir/dovecot.conf" <<CONF
# Private LMTP instance; every path lies in this directory.
protocols = lmtp
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = nimbel-lmtp-$port
ssl = no
auth_username_format = %Ln
default_login_user = dovenull
default_internal_user = dovecot
default_internal_group = dovecot
first_valid_uid = $mail_uid
first_valid_gid = $mail_gid
postmaster_address = postmaster@nimbel.test
mail_location = maildir:$dir/Maildir-%n:INDEX=MEMORY
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $dir/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%n $dir/passwd
}
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = $port
  }
  unix_listener lmtp {
    mode = 0666
  }
}
service anvil {
  chroot =
}
CONF
  chmod 0644 "$dir/dovecot.conf"
}

[[ $# -eq 3 ]] || die "usage: mail-servers.sh postfix|lmtp DIR PORT"
[[ $(id -u) -eq 0 ]] || die "the private mail servers need root"
mkdir -p "$2"
dir=$(cd "$2" && pwd)
chmod 0755 "$dir"
case $1 in
  postfix) postfix_config "$dir" "$3" ;;
  lmtp) lmtp_config "$dir" "$3" ;;
  *) die "unknown server $1" ;;
esac
