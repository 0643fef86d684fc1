#!/bin/bash
# The controller's first start makes the device key pair: python3-cryptography unlocks
# certs/<id>.private with <id>.pwd and matches it with certs/<id>.public, openssl accepts
# the key; a second start keeps all three files; the passphrase is never printed.
# Each run is inside a fresh network namespace (loopback and a veth "eth0" with a fixed
# MAC, so the device id is known); every outward setting points at loopback.
set -u

source "$(dirname "$0")/controller_common.bash"
SCRIPT="${KIVO_SOURCE_DIR:?}/tests/security/keyfiles.py"
ID=$DEVICE_ID

require_root

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivo-sec-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# run LOG: one interactive run in $WORK until the device key step is over, then 'q'.
run() {
  local status=0
  run_controller "$WORK" "$1" "ComPrivateKey_InitializePtr($ID): " 1 || status=$?
  [ "$status" -eq 124 ] && fail "controller did not stop on 'q'"
  return 0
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

finish
