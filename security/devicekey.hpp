#pragma once
#include <cstddef>

// The controller's own key pair, named by its device id text (a UUID text).
//
// At start-up: when "certs/<id>.private" loads, nothing is done (except writing a
// missing "certs/<id>.public" again from it). Otherwise the passphrase comes from
// "<id>.pwd" (first 64 characters), or 64 new random characters are written there
// (created exclusively, mode 0600); then an RSA-1024 key pair (e = 65537) is made,
// the private key locked with the passphrase, checked by unlocking it again, and both
// key files are written (atomically, mode 0600). The passphrase and the private key
// are never printed.
void KivoCore_InitDeviceKey(const char* deviceIdText);

// Makes and saves a new key pair for idText locked with the passphrase. 0, or the
// failure: -1 bad id, -2 no key object (or a key file exists already), -3 key
// generation, -4 key export, -5 locking, -6 unlocking again, -7 public key export,
// -8 saving the private key, -9 saving the public key.
int ComPrivateKey_Generate(const char* idText, const char* passphrase, size_t passphraseLength);

// The 88 characters a generated passphrase is made of: '!' to '|' without '"', '%',
// '\\' and '`'.
extern const char DeviceKey_PassphraseAlphabet[89];
// Maps random bytes to passphrase characters (byte modulo 88). out holds n characters
// (no terminator).
void DeviceKey_MapPassphrase(const unsigned char* random, size_t n, char* out);
