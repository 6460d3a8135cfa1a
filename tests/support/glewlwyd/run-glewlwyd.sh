#!/usr/bin/env bash
# Prepares and sets up a private Glewlwyd (an OAuth2 provider) on 127.0.0.1, for tests.
#
#   run-glewlwyd.sh prepare DIR [--access-seconds N] [--tls]
#       Creates DIR/glewlwyd.db from the package's SQLite schema and writes DIR/glewlwyd.conf for
#       a free port; prints the port. The caller starts `glewlwyd --config-file=DIR/glewlwyd.conf`.
#       With --tls that instance serves HTTPS with a certificate from a throw-away CA (DIR/ca.pem),
#       and DIR/glewlwyd-plain.conf is a second instance on the same database over plain HTTP,
#       for a checker that cannot be given the CA (its port is printed on a second line; start
#       it after configure, since an instance loads its plugins when it starts).
#   run-glewlwyd.sh configure DIR PORT
#       Waits until the API answers, then sets the instance up through the admin API: the plugin
#       instance "oidc" (tokens signed RS256 with a fresh key; device grant, refresh tokens that
#       rotate, introspection; access tokens good for N seconds, default 3600), the scope "pop",
#       the user "nimbel" (password "secret"), the public client "nimbel-device" (device grant
#       and refresh tokens) and the confidential client "nimbel-dovecot" (secret "introspect"),
#       which may introspect tokens.
#   run-glewlwyd.sh approve DIR PORT USER_CODE
#       What a browser does for the user: logs "nimbel" in, grants "pop" to "nimbel-device" and
#       confirms the user code.
set -euo pipefail
PATH=$PATH:/usr/sbin:/usr/local/sbin:/sbin

SCHEMA=/usr/share/dbconfig-common/data/glewlwyd/install/sqlite3
PLUGIN_DIR=/usr/lib/glewlwyd

die() {
  echo "run-glewlwyd.sh: $*" >&2
  exit 1
}

pick_port() {
  local used hex file candidate
  used=" "
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $file ]] || continue
    for hex in $(awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); print a[2] }' "$file"); do
      used+="$((16#$hex)) "
    done
  done
  for _ in $(seq 1 200); do
    candidate=$((20000 + RANDOM % 12000))
    [[ $used == *" $candidate "* ]] || { echo "$candidate"; return; }
  done
  die "no free port found"
}

# write_config FILE PORT SCHEME: the instance's configuration; https serves DIR/server.pem.
write_config() {
  local file=$1 port=$2 scheme=$3 secure=false key="" pem=""
  [[ $scheme == http ]] || secure=true key=$dir/server.key pem=$dir/server.pem
  cat >"$file" <<CONF
port=$port
bind_address="127.0.0.1"
external_url="$scheme://127.0.0.1:$port"
login_url="login.html"
api_prefix="api"
allow_origin="*"
log_mode="file"
log_level="INFO"
log_file="$file.log"
cookie_secure=0
session_expiration=3600
session_key="GLEWLWYD2_SESSION_ID"
admin_session_authentication="cookie"
profile_session_authentication="cookie"
allow_multiple_user_per_session=true
login_api_enabled=true
admin_scope="g_admin"
profile_scope="g_profile"
user_module_path="$PLUGIN_DIR/user"
client_module_path="$PLUGIN_DIR/client"
user_auth_scheme_module_path="$PLUGIN_DIR/scheme"
plugin_module_path="$PLUGIN_DIR/plugin"
use_secure_connection=$secure
secure_connection_key_file="$key"
secure_connection_pem_file="$pem"
hash_algorithm="SHA512"
database = { type = "sqlite3"; path = "$dir/glewlwyd.db"; };
CONF
}

# curl against the instance's API: api METHOD PATH [JSON]; the session cookie kept in DIR.
api() {
  local method=$1 path=$2 body=${3:-}
  local args=(-sS -m 10 -o "$dir/api.out" -w '%{http_code}' -b "$dir/cookies" -c "$dir/cookies"
    "${tls[@]}" -X "$method" "$(base)/api$path")
  [[ -z $body ]] || args+=(-H 'Content-Type: application/json' --data "$body")
  local code
  code=$(curl "${args[@]}") || die "$method $path: curl failed"
  [[ $code == 200 ]] || die "$method $path: HTTP $code $(head -c 300 "$dir/api.out")"
}

plugin_json() {
  cat <<JSON
{"module":"oidc","name":"oidc","display_name":"OAuth2","enabled":true,"parameters":{
 "iss":"$(base)","jwt-type":"rsa","jwt-key-size":"256","key":"$(pem_text "$dir/signing.key")",
 "cert":"$(pem_text "$dir/signing.pem")",
 "access-token-duration":$access_seconds,"refresh-token-duration":1209600,"code-duration":600,
 "refresh-token-rolling":true,"allow-non-oidc":true,
 "auth-type-code-enabled":true,"auth-type-token-enabled":false,"auth-type-id-token-enabled":false,
 "auth-type-none-enabled":false,"auth-type-password-enabled":false,"auth-type-client-enabled":true,
 "auth-type-refresh-enabled":true,"auth-type-device-enabled":true,
 "device-authorization-expiration":600,"device-authorization-interval":1,
 "pkce-allowed":true,"pkce-method-plain-allowed":false,
 "introspection-revocation-allowed":true,"introspection-revocation-auth-scope":["introspect"],
 "introspection-revocation-allow-target-client":true,"scope":[],"claims":[]}}
JSON
}

# A PEM file as the text of a JSON string.
pem_text() {
  awk '{ printf "%s\\n", $0 }' "$1"
}

# The RSA key the plugin signs its tokens with, and its public half.
make_signing_key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/signing.key" \
    2>/dev/null || die "openssl: no signing key"
  openssl pkey -in "$dir/signing.key" -pubout -out "$dir/signing.pem" || die "openssl: no public key"
  chmod 0600 "$dir/signing.key"
}

configure() {
  make_signing_key
  api POST /auth/ '{"username":"admin","password":"password"}'
  api POST /mod/plugin/ "$(plugin_json)"
  api POST /scope/ '{"name":"pop","display_name":"POP3","description":"Mail","password_required":true,"password_max_age":0,"scheme":{}}'
  api POST /scope/ '{"name":"introspect","display_name":"Introspection","description":"Token checks","password_required":false,"scheme":{}}'
  api POST /user/ '{"username":"nimbel","name":"Nimbel","email":"","enabled":true,"password":"secret","scope":["pop","openid"]}'
  api POST /client/ '{"client_id":"nimbel-device","client_name":"Nimbel","confidential":false,"enabled":true,"authorization_type":["device_authorization","refresh_token","code"],"redirect_uri":["http://127.0.0.1/"],"scope":[]}'
  api POST /client/ '{"client_id":"nimbel-dovecot","client_name":"Dovecot","confidential":true,"client_secret":"introspect","token_endpoint_auth_method":["client_secret_basic","client_secret_post"],"enabled":true,"authorization_type":["client_credentials"],"scope":["introspect"]}'
  rm -f "$dir/cookies"
}

# The instance's address, and curl's options for it: DIR/ca.pem is there when it serves TLS.
base() {
  if [[ -e $dir/ca.pem ]]; then echo "https://127.0.0.1:$port"; else echo "http://127.0.0.1:$port"; fi
}

# A throw-away CA and a certificate for 127.0.0.1 that it signed.
make_certificates() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj /CN=glewlwyd-test-ca 2>/dev/null || die "openssl: no CA"
  openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj /CN=127.0.0.1 \
    2>/dev/null || die "openssl: no request"
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null ||
    die "openssl: no certificate"
  chmod 0600 "$dir/server.key"
}

wait_api() {
  for _ in $(seq 1 100); do
    curl -s -m 2 "${tls[@]}" -o /dev/null "$(base)/api/auth/scheme/" && return 0
    sleep 0.1
  done
  die "no answer on port $port: $(tail -n 5 "$dir/glewlwyd.log" 2>/dev/null)"
}

prepare() {
  command -v glewlwyd >/dev/null || die "glewlwyd is not installed"
  command -v sqlite3 >/dev/null || die "sqlite3 is not installed"
  command -v curl >/dev/null || die "curl is not installed"
  [[ -r $SCHEMA ]] || die "no schema at $SCHEMA"
  mkdir -p "$dir"
  rm -f "$dir/glewlwyd.db"
  sqlite3 "$dir/glewlwyd.db" <"$SCHEMA" || die "the schema did not load"
  port=$(pick_port)
  if [[ $serve_tls == yes ]]; then
    make_certificates
    write_config "$dir/glewlwyd.conf" "$port" https
    local plain_port
    plain_port=$(pick_port)
    [[ $plain_port != "$port" ]] || plain_port=$(pick_port)
    write_config "$dir/glewlwyd-plain.conf" "$plain_port" http
  else
    write_config "$dir/glewlwyd.conf" "$port" http
  fi
  echo "$access_seconds" >"$dir/access-seconds"
  echo "$port"
  [[ $serve_tls != yes ]] || echo "$plain_port"
}

approve() {
  local code=$1 location
  rm -f "$dir/cookies"
  api POST /auth/ '{"username":"nimbel","password":"secret"}'
  api PUT /auth/grant/nimbel-device '{"scope":"pop"}'
  location=$(curl -sS -m 10 -o /dev/null -w '%{redirect_url}' -b "$dir/cookies" \
    "${tls[@]}" "$(base)/api/oidc/device?code=$code&g_continue") || die "device: curl failed"
  [[ $location == *prompt=deviceComplete* ]] || die "the code was not accepted: $location"
}

command=${1:-}
dir=${2:-}
[[ -n $command && -n $dir ]] || die "usage: run-glewlwyd.sh prepare|configure|approve DIR ..."
shift 2
access_seconds=3600 serve_tls=no
tls=()
[[ ! -e $dir/ca.pem ]] || tls=(--cacert "$dir/ca.pem")
case $command in
  prepare)
    while [[ $# -gt 0 ]]; do
      case $1 in
        --access-seconds) access_seconds=$2; shift ;;
        --tls) serve_tls=yes ;;
        *) die "unknown option $1" ;;
      esac
      shift
    done
    prepare
    ;;
  configure)
    port=${1:?port}
    access_seconds=$(cat "$dir/access-seconds")
    wait_api
    configure
    ;;
  approve)
    port=${1:?port}
    approve "${2:?user code}"
    ;;
  *) die "unknown command $command" ;;
esac
