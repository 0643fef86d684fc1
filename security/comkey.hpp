#pragma once
#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

#include "security/random.hpp"

// One RSA key (public or private) and the operations on it: DER import and export,
// generation, the device signature scheme and PKCS #1 v1.5 encryption.
//
// Signatures are PKCS #1 v1.5 type-1 blocks carrying the raw 32-byte SHA-256 of the
// data, without the DigestInfo prefix that standard tools add: peers verify exactly
// this form, so it stays.

// Key size index: 0 none, 1 "1024", 2 "2048".
enum ComKey_Size : uint8_t { ComKey_Size_None = 0, ComKey_Size_1024 = 1, ComKey_Size_2048 = 2 };
constexpr int ComKey_Size_Count = 3;
extern const char* const ComKey_Size_Pri[ComKey_Size_Count];
extern const uint32_t ComKey_Size_Value[ComKey_Size_Count];       // bits
extern const uint32_t ComKey_Sign_Size_Value[ComKey_Size_Count];  // signature bytes

// The size index for a bit count, or 0 when the count is not a supported size.
uint8_t ComKey_SizeIndexFromBits(uint32_t bits);

// rsa_key::type of a key that holds nothing yet.
constexpr int COMKEY_TYPE_EMPTY = 0xFFFF;

// Accepted moduli for imported keys: large enough for a signature block (k > 42 bytes)
// and bounded so that hostile key files cannot ask for huge arithmetic.
constexpr uint32_t COMKEY_MIN_BITS = 512;
constexpr uint32_t COMKEY_MAX_BITS = 4096;

struct ComKey {
  uint8_t m_Owned;
  rsa_key m_Key;  // m_Key.type: COMKEY_TYPE_EMPTY, PK_PUBLIC or PK_PRIVATE
};

// An empty owned key. 0; -1 without memory; -2 when the library cannot start
// (logs "LUM_RSA_InitializeLib: %i" and "ComKey_Initialize: %i").
int ComKey_InitializePtr(ComKey** out);
// Frees the key (and its numbers) and clears the pointer. Null is ignored.
void ComKey_DisposePtr(ComKey** key);

// Drops the numbers; the key becomes empty.
void ComKey_Clear(ComKey* key);
bool ComKey_IsEmpty(const ComKey* key);
bool ComKey_IsPrivate(const ComKey* key);
// Modulus size in bits (0 for an empty key) and in bytes.
uint32_t ComKey_GetBits(const ComKey* key);
uint32_t ComKey_GetModulusBytes(const ComKey* key);

// Imports a DER key: X.509 SubjectPublicKeyInfo or PKCS #1 RSAPublicKey (public),
// PKCS #1 RSAPrivateKey (private). The numbers are checked for consistency (odd
// modulus of COMKEY_MIN_BITS..COMKEY_MAX_BITS, sane exponent, p·q = N ...) so that no
// later operation divides by zero or loops on garbage. 0 or -1 (logs "rsa_import: %i").
int ComKey_FromBytes(ComKey* key, const uint8_t* bytes, size_t length);

// Exports DER: PK_PRIVATE gives PKCS #1 RSAPrivateKey, PK_PUBLIC PKCS #1
// RSAPublicKey. inOutLength: capacity in, length out. 0; -1 empty key or a private
// export of a public key; -2 export failure (logs "rsa_export: %i").
int ComKey_ToBytes(ComKey* key, int type, uint8_t* out, size_t* inOutLength);

// Generates an RSA key of `bits` (1024 or 2048) with e = 65537 from the process
// generator. 0; -1 bad size; -3 generation failed (logs "rsa_make_key: %i").
int ComKey_Generate(ComKey* key, uint32_t bits);

// Signs SHA-256(data). outLength: capacity in, signature length out (the modulus
// length). 0; -1 not a private key; -3 / -4 hash failures; -5 signing failed.
int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t length, uint8_t* out,
                           size_t* outLength);

// 0 valid; -1 no key; -3 / -4 hash failures; -5 wrong signature length or RSA
// failure; -6 the signature does not carry SHA-256(data).
int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t length,
                           const uint8_t* signature, size_t signatureLength);

// PKCS #1 v1.5 encryption (block type 2) to the key's public part; at most k - 11
// bytes of plaintext. inOutLength: capacity in, k out. 0; -1 no key; -2 encryption
// failed (logs "rsa_encrypt_key_ex: %i"); -3 output smaller than the modulus.
int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                   size_t* inOutLength);

// Decrypts one block with the private key and removes the type-2 padding.
// 0; -1 not a private key; -2 RSA failure (logs "rsa_decrypt_key_ex: %i");
// -3 bad padding or a plaintext longer than the output.
int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                   size_t* inOutLength);

// Internal: the same operations on a generator chosen by the caller (tests use a
// generator with a fixed seed to compare the big-number providers).
int ComKey_Internal_Generate(ComKey* key, uint32_t bits, prng_state* prng, int prngIndex);
