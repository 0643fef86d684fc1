#pragma once
#include <cstddef>
#include <cstdint>

#include "security/aes.hpp"
#include "security/comkey.hpp"
#include "security/keyfile.hpp"
#include "security/publickey.hpp"

// A private key named by its UUID. On disk ("certs/<id>.private") it is normally
// locked: the DER key encrypted with AES-256-CBC under a key derived from the
// passphrase (PBKDF2-HMAC-MD5 over a 64-byte salt):
//   version, D, UUID(16), [mail length + mail: version 2], lockType(1), key bits(2),
//   L(2), keyData(L), [IV(16) + salt(64): lockType 1], check(2, seed 0xFAFA).
// The usable key exists in memory only after ComPrivateKey_Unlock.

struct ComPrivateKey {
  uint8_t m_Owned;
  uint8_t m_ID[16];
  char m_IDText[37];
  char m_Mail[KEYFILE_MAX_MAIL + 1];
  uint8_t m_KeySize;  // ComKey_Size index
  uint16_t m_KeyLength;
  uint8_t m_KeyData[KEYFILE_MAX_KEY_BYTES];  // DER, encrypted when locked
  ComKey* m_Key;                             // usable key once unlocked
  uint8_t m_LockType;                        // KEYFILE_LOCK_NONE / KEYFILE_LOCK_AES_256_CBC
  uint8_t m_IV[KEYFILE_IV_BYTES];
  uint8_t m_Salt[KEYFILE_SALT_BYTES];
};

// Allocates a cleared record; with an id text (a UUID) loads "certs/<id>.private".
// 1 loaded (the key exists); 0 fresh record (no such file); -1 no memory; -2 library
// start or a bad id; -3 the file exists but cannot be read or parsed (it is left in
// place and reported). On a negative result *out is null.
int ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out);
// Wipes the key material and frees the record; clears the pointer.
void ComPrivateKey_DisposePtr(ComPrivateKey** key);

int ComPrivateKey_SetID(ComPrivateKey* key, const char* idText);

// 0; -1 open failure; -2 empty; -3 memory or oversized; -4 short read; -5 does not
// parse.
int ComPrivateKey_LoadFromFile(ComPrivateKey* key);
// Writes atomically (mode 0600) to `path` or the default path. 0; -1 the file cannot
// be created; -2 serialisation failed; -3 writing failed (the old file stays).
int ComPrivateKey_SaveToFile(ComPrivateKey* key, const char* path);

// Parses a file image. 0; -1 short; -2 version; -3 size or truncated fields; -4 check;
// -5 key size; -6 keyLength above 1224; -7 an unlocked key that does not parse (or
// whose modulus is not the stated size); -8 the file's UUID is not the record's (only
// when the record has an id).
int ComPrivateKey_FromBytes(ComPrivateKey* key, const uint8_t* bytes, size_t length);
// 0; -1 keySize not 1 or 2; -2 size overflow; -3 buffer too small; -4 size mismatch.
int ComPrivateKey_ToBytes(ComPrivateKey* key, uint8_t* bytes, size_t* inOutLength);

// Generates an RSA key of the given size index into the record (plain DER, lockType
// 0, usable key kept). 0; -1 bad size; -2 no key object; -3 generation; -4 export.
int ComPrivateKey_GenerateKey(ComPrivateKey* key, uint8_t keySize);

// Encrypts the plain key bytes under the passphrase with a new salt and IV and drops
// the usable key. 0; -1 nothing to lock (no plain key bytes); -2 no random bytes;
// -3 key derivation; -5 encryption.
int ComPrivateKey_Lock(ComPrivateKey* key, const char* passphrase, size_t passphraseLength);

// Returns the usable key: the one already unlocked, or the locked bytes decrypted with
// the passphrase; with no passphrase (null or empty) the first 64 characters of
// "<id>.pwd" are used. Null when the key cannot be unlocked (the record stays locked).
ComKey* ComPrivateKey_Unlock(ComPrivateKey* key, const char* passphrase);
// The same with the passphrase file.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* key);
// The step of ComPrivateKey_Unlock after the AES key has been derived from the passphrase
// and the key's salt (LUM_AESKeyGenerateFromPassphrase, the costly part): decrypts with the
// key's IV and imports. For a key locked with AES-256-CBC; the usable key or null.
ComKey* ComPrivateKey_UnlockWithKeyBlock(ComPrivateKey* key, const LUM_AESKeyBlock* derived);
// Drops the usable key of a locked record (the encrypted bytes stay).
void ComPrivateKey_DropUnlocked(ComPrivateKey* key);

// Unlocks, exports the public part as DER (PKCS #1 RSAPublicKey) and puts it with the
// id and size into publicKey. 0; -1 cannot unlock; -2 export; -3 / -4 import.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* privateKey, ComPublicKey* publicKey);

// MD5 of the serialised form (zeros when it cannot be serialised).
void ComPrivateKey_GetHash(ComPrivateKey* key, uint8_t out[16]);

// Prints id, mail and the lock (type, IV, salt); key material is never printed,
// locked or not.
void ComPrivateKey_Printf(ComPrivateKey* key);
