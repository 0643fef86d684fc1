#!/usr/bin/env bash
# kivoctl serve --mqtt over TLS with a login, against a mosquitto on a loopback port that
# takes TLS only and refuses anonymous clients (a test CA made here with openssl):
#  - the right CA, user and password: the bridge's link comes up and its status is on the broker;
#  - a CA that did not sign the broker's certificate: refused, the reason says the certificate;
#  - a wrong password: refused, the reason says the broker refused the login;
#  - an unreadable password file: serve stops at once with a usage status.
# Only kivoctl and mosquitto run, both on 127.0.0.1: no namespace needed.
set -euo pipefail
source "$(dirname "$0")/controller_common.bash"
CTL="$KIVO_BINARY_DIR/tools/kivoctl"
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || { echo "FAIL: mosquitto is not installed"; exit 1; }

work=$(new_workdir)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  if [ "${KIVO_KEEP:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
MQ=$((18300 + $$ % 200))
LISTEN="127.0.0.1:$((18600 + $$ % 200))"
KEYS="$work/keys"
source "$(dirname "$0")/kivoctl_common.bash"

cd "$work"
ca() {  # ca NAME: a self-signed CA
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$1.key" -out "$1.crt" 2>/dev/null
}
ca test-ca
ca other-ca
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout broker.key -out broker.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n' >san.ext
openssl x509 -req -in broker.csr -CA test-ca.crt -CAkey test-ca.key -CAcreateserial -days 2 -extfile san.ext \
  -out broker.crt 2>/dev/null
touch passwd && chmod 600 passwd
mosquitto_passwd -b passwd site secret-1
cat >mosquitto.conf <<CONF
listener $MQ 127.0.0.1
cafile $work/test-ca.crt
certfile $work/broker.crt
keyfile $work/broker.key
allow_anonymous false
password_file $work/passwd
user root
CONF
"$MOSQUITTO" -c mosquitto.conf >broker.log 2>&1 &
pids+=($!)
sub() { mosquitto_sub -h 127.0.0.1 -p $MQ --cafile test-ca.crt -u site -P secret-1 "$@"; }
wait_for 10 sub -t probe -C 1 -W 1 -E || { echo "FAIL: mosquitto did not start"; cat broker.log; exit 1; }

echo secret-1 >good.pw
echo wrong >bad.pw
serve() {  # serve LOG CA PASSWORDFILE: kivoctl serve with the bridge, in the background
  "$CTL" serve --listen "$LISTEN" --keys "$KEYS" --control "$work/ctl.sock" --no-message-log \
    --mqtt 127.0.0.1:$MQ --mqtt-tls-ca "$2" --mqtt-user site --mqtt-password-file "$3" >"$1" 2>&1 &
  pids+=($!)
}
stop() { kill "${pids[-1]}" 2>/dev/null || true; wait "${pids[-1]}" 2>/dev/null || true; }

serve good.log test-ca.crt good.pw
if wait_for 15 grep -q '"link":"bridge","state":"up"' good.log; then pass "TLS with the test CA and the login: link up"; else fail "no link: $(cat good.log)"; fi
[ "$(sub -t kivo/bridge/status -C 1 -W 5)" = '{"state":"online"}' ] && pass "the bridge's status on the broker" \
  || fail "no bridge status"
stop

serve wrongca.log other-ca.crt good.pw
if wait_for 15 grep -q '"state":"down"' wrongca.log && grep '"state":"down"' wrongca.log | grep -qi 'certificate verify failed' \
  && ! grep -q '"state":"up"' wrongca.log; then
  pass "another CA: refused, the reason names the certificate"
else
  fail "wrong CA: $(cat wrongca.log)"
fi
stop

serve badpw.log test-ca.crt bad.pw
if wait_for 15 grep -q '"state":"down"' badpw.log && grep '"state":"down"' badpw.log | grep -qi 'refused by the broker: .*\(authori[sz]ed\|password\)' \
  && ! grep -q '"state":"up"' badpw.log; then
  pass "a wrong password: refused by the broker, said so"
else
  fail "wrong password: $(cat badpw.log)"
fi
# The refused bridge keeps serving controllers: its control socket answers.
"$CTL" list --control "$work/ctl.sock" >/dev/null && pass "the serve goes on while the broker refuses it" || fail "serve not answering"
stop

set +e
"$CTL" serve --listen "$LISTEN" --keys "$KEYS" --mqtt 127.0.0.1:$MQ --mqtt-password-file "$work/missing" >missing.log 2>&1
rc=$?
set -e
[ "$rc" = 2 ] && grep -q 'cannot read the password file' missing.log && pass "a missing password file: exit status 2" \
  || fail "missing password file: $rc $(cat missing.log)"
finish
