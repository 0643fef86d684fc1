#pragma once
#include <cstddef>
#include <cstdint>

#include "security/comkey.hpp"
#include "security/keyfile.hpp"

struct Buffer;

// A public key named by its UUID, with an expiry, and optionally signed by another key
// (the signed bytes are UUID, expiry as 8 bytes big-endian, and the DER key). Kept in
// "certs/<id>.public":
//   version, D, UUID(16), [mail length + mail: version 2], expires(8), key bits(2),
//   L(2), DER(L), signing key bits(2: 0, 1024 or 2048), [signID(16), signature(128 or
//   256)], check(2, seed 0xAFAF).

constexpr size_t COMPUBLICKEY_MAX_DER = KEYFILE_MAX_KEY_BYTES;
constexpr size_t COMPUBLICKEY_MAX_SIGNATURE = 256;

struct ComPublicKey {
  uint8_t m_Owned;
  uint8_t m_ID[16];
  char m_IDText[37];
  char m_Mail[KEYFILE_MAX_MAIL + 1];
  uint64_t m_Expires;  // wall-clock ms
  uint8_t m_KeySize;   // ComKey_Size index
  uint16_t m_KeyLength;
  ComKey* m_Key;  // public
  // The DER bytes as read or exported: signatures cover exactly these bytes, and a
  // rewrite keeps the file's encoding.
  uint8_t m_KeyBytes[COMPUBLICKEY_MAX_DER];
  uint8_t m_SignID[16];
  char m_SignIDText[37];
  uint8_t m_SignSize;  // 0 unsigned, 1: 128-byte signature, 2: 256-byte signature
  uint8_t m_Signature[COMPUBLICKEY_MAX_SIGNATURE];
  uint8_t m_IsSigned;
  uint8_t m_IsVerified;
  uint8_t m_IsSelfSigned;
};

// Allocates a cleared record; with an id text (a UUID) loads "certs/<id>.public".
// 1 loaded; 0 fresh record (no file, or a damaged one that was set aside); -1 no
// memory; -2 library start or a bad id; -3 the file exists but cannot be read. On a
// negative result *out is null.
int ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out);
void ComPublicKey_DisposePtr(ComPublicKey** key);

// Sets id and id text from a UUID text. 0 or -1.
int ComPublicKey_SetID(ComPublicKey* key, const char* idText);

// Loads the record's default file. 0; -1 open failure; -2 empty (the file is deleted);
// -3 memory or oversized; -4 short read; -5 does not parse (the file is set aside as
// "<name>.bad" so that the key can be fetched again).
int ComPublicKey_LoadFromFile(ComPublicKey* key);
// Writes atomically (mode 0600) to `path` or the default path. 0; -1 the file cannot
// be created; -2 serialisation failed; -3 writing failed (the old file stays).
int ComPublicKey_SaveToFile(ComPublicKey* key, const char* path);

// Parses a file image. 0; -1 short; -2 version; -3 size or truncated fields; -4 check;
// -5 key size (also a DER key whose modulus is not the stated size); -6 / -7 key
// import (private material in a public key is refused with -7); -8 unknown signing
// key size; -9 the file's UUID is not the record's (only when the record has an id).
int ComPublicKey_FromBytes(ComPublicKey* key, const uint8_t* bytes, size_t length);

// Bytes the serialised form needs, or negative (-1 no key, -4 DER export).
int ComPublicKey_GetBytesSize(ComPublicKey* key);
// Serialises into bytes[0..*inOutLength). 0; -1 no key; -2 size; -3 buffer too small;
// -4 DER export; -5 size mismatch.
int ComPublicKey_ToBytes(ComPublicKey* key, uint8_t* bytes, size_t* inOutLength);
// Appends the serialised form to a Buffer (growing it when allowed); the length in
// outLength. 0; -3 no room; -4 growth failed; -5 serialisation; -6 advancing failed.
int ComPublicKey_ToBuffer(ComPublicKey* key, Buffer* buffer, size_t* outLength);

// Checks the key's signature with signingKey. Sets m_IsVerified (and m_IsSelfSigned
// when the signer is the key itself). 0; -1 no key; -2 export failure; -5 not signed;
// -6 bad signature.
int ComPublicKey_SignVerify(ComPublicKey* key, ComKey* signingKey);

// MD5 of the serialised form (zeros when it cannot be serialised).
void ComPublicKey_GetHash(ComPublicKey* key, uint8_t out[16]);

void ComPublicKey_Printf(ComPublicKey* key);

// Internal: puts a public ComKey (taken over) with its DER bytes into the record.
// 0; -1 bad arguments; -2 DER too long.
int ComPublicKey_Internal_SetKey(ComPublicKey* key, ComKey* rsa, const uint8_t* der, size_t derLength);
