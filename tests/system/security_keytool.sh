#!/bin/bash
# The device key pair made by the controller's own code (through tools/keytool) against
# independent implementations: python3-cryptography unlocks the key file with the
# passphrase file, openssl checks the key, verifies and makes signatures, and encrypts
# and decrypts. No network is used.
set -euo pipefail

TOOL="$KIVO_BINARY_DIR/tools/keytool"
SCRIPT="$KIVO_SOURCE_DIR/tests/security/keyfiles.py"
ID=50469327-0000-0000-0000-020000000001
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

fail() { echo "FAIL: $*"; exit 1; }

"$TOOL" provision "$ID" >provision.log || fail "provision"
for f in "certs/$ID.private" "certs/$ID.public" "$ID.pwd"; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f is not mode 600"
done
grep -q "ComPrivateKey_InitializePtr($ID): 0" provision.log || fail "first start did not provision"
if grep -qF -- "$(cat "$ID.pwd")" provision.log; then fail "passphrase printed"; fi

/usr/bin/python3 "$SCRIPT" unlock "$WORK" "$ID" key.der >unlock.json || fail "python could not unlock the key file"
openssl rsa -inform DER -in key.der -check -noout | grep -q "RSA key ok" || fail "openssl rejects the key"
openssl rsa -inform DER -in key.der -pubout -outform DER -out spki.der 2>/dev/null

# Our signature recovers to the bare SHA-256 digest.
head -c 777 /dev/urandom >data.bin
"$TOOL" sign "$ID" data.bin ours.sig >/dev/null || fail "sign"
[ "$(stat -c %s ours.sig)" = 128 ] || fail "signature is not 128 bytes"
openssl pkeyutl -verifyrecover -pubin -keyform DER -inkey spki.der -in ours.sig -out recovered.bin
openssl dgst -sha256 -binary -out digest.bin data.bin
cmp -s recovered.bin digest.bin || fail "recovered bytes are not the digest"

# openssl's raw PKCS #1 v1.5 signature over the digest verifies; a DigestInfo one does not.
openssl pkeyutl -sign -keyform DER -inkey key.der -in digest.bin -out raw.sig -pkeyopt rsa_padding_mode:pkcs1
"$TOOL" verify "$ID" data.bin raw.sig >/dev/null || fail "raw-digest signature refused"
openssl dgst -sha256 -keyform DER -sign key.der -out std.sig data.bin
if "$TOOL" verify "$ID" data.bin std.sig >verify.log; then fail "DigestInfo signature accepted"; fi
grep -q "ComKey_VerifySignature: -6" verify.log || fail "DigestInfo signature not refused with -6"

# RSA encryption both ways.
printf 'session key material 0123456789abcdef' >plain.bin
"$TOOL" encrypt "$ID" plain.bin ours.ct >/dev/null || fail "encrypt"
openssl pkeyutl -decrypt -keyform DER -inkey key.der -in ours.ct -out back.bin
cmp -s plain.bin back.bin || fail "openssl could not decrypt our ciphertext"
openssl pkeyutl -encrypt -pubin -keyform DER -inkey spki.der -in plain.bin -out theirs.ct
"$TOOL" decrypt "$ID" theirs.ct back2.bin >/dev/null || fail "decrypt"
cmp -s plain.bin back2.bin || fail "we could not decrypt openssl's ciphertext"

# A second start keeps every file.
sum1=$(cat "certs/$ID.private" "certs/$ID.public" "$ID.pwd" | md5sum)
"$TOOL" provision "$ID" >provision2.log || fail "second start"
grep -q "ComPrivateKey_InitializePtr($ID): 1" provision2.log || fail "second start did not load the key"
[ "$sum1" = "$(cat "certs/$ID.private" "certs/$ID.public" "$ID.pwd" | md5sum)" ] || fail "files changed"

echo "security_keytool: all checks held"
