#!/bin/bash
# The controller's first start makes the device key pair: python3-cryptography unlocks
# certs/<id>.private with <id>.pwd and matches it with certs/<id>.public, openssl accepts
# the key; a second start keeps all three files; the passphrase is never printed.
# Each run is inside a fresh network namespace (loopback and a veth "eth0" with a fixed
# MAC, so the device id is known); every outward setting points at loopback.
set -u

KIVO_BIN="${KIVO_BINARY_DIR:?}/KivoController"
SCRIPT="${KIVO_SOURCE_DIR:?}/tests/security/keyfiles.py"
ID=50469327-0000-0000-0000-020000000001

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for the network namespace"
  exit 77
fi
[ -x "$KIVO_BIN" ] || { echo "FAIL: no controller at $KIVO_BIN"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivo-sec-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# run LOG: one interactive run in $WORK until the device key step is over, then 'q'.
run() {
  local log=$1 fifo pid i
  fifo="$WORK/.stdin"
  rm -f "$fifo"
  mkfifo "$fifo"
  unshare -n bash -c '
    ip link set lo up &&
    ip link add eth0 address 02:00:00:00:00:01 type veth peer name peer0 &&
    cd "$1" && exec "$2" cloud_host=127.0.0.1 cloud_port=8080 dns=127.0.0.1:53 ntp=127.0.0.1:123 \
      download_url=https://127.0.0.1 cert_url=https://127.0.0.1 set_clock=0' \
    _ "$WORK" "$KIVO_BIN" <"$fifo" >"$log" 2>&1 &
  pid=$!
  exec 9>"$fifo"
  for i in $(seq 1 300); do
    grep -q "ComPrivateKey_InitializePtr($ID): " "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  printf q >&9
  exec 9>&-
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null
    fail "controller did not stop on 'q'"
  fi
  wait "$pid" 2>/dev/null
  rm -f "$fifo"
}

run "$WORK/run1.log"
grep -qF "ComPrivateKey_InitializePtr($ID): 0" "$WORK/run1.log" && pass "first start provisions" \
  || fail "no provisioning line in run1.log"
for f in "certs/$ID.private" "certs/$ID.public" "$ID.pwd"; do
  [ "$(stat -c %a "$WORK/$f" 2>/dev/null)" = 600 ] && pass "$f mode 600" || fail "$f missing or not mode 600"
done
if [ -s "$WORK/$ID.pwd" ] && grep -qF -- "$(cat "$WORK/$ID.pwd")" "$WORK/run1.log"; then
  fail "passphrase printed"
else
  pass "passphrase not printed"
fi
if /usr/bin/python3 "$SCRIPT" unlock "$WORK" "$ID" "$WORK/key.der" >"$WORK/unlock.json" 2>&1; then
  pass "python unlocks the key file and matches the public key"
else
  fail "python: $(cat "$WORK/unlock.json")"
fi
openssl rsa -inform DER -in "$WORK/key.der" -check -noout 2>&1 | grep -q "RSA key ok" && pass "openssl accepts the key" \
  || fail "openssl rejects the key"

sum1=$(cat "$WORK/certs/$ID.private" "$WORK/certs/$ID.public" "$WORK/$ID.pwd" | md5sum)
run "$WORK/run2.log"
grep -qF "ComPrivateKey_InitializePtr($ID): 1" "$WORK/run2.log" && pass "second start loads the key" \
  || fail "second start did not load the key"
[ "$sum1" = "$(cat "$WORK/certs/$ID.private" "$WORK/certs/$ID.public" "$WORK/$ID.pwd" | md5sum)" ] \
  && pass "second start keeps the files" || fail "key files changed on the second start"

if [ "$failures" -eq 0 ]; then
  echo "all checks passed"
  exit 0
fi
echo "$failures check(s) failed"
exit 1
