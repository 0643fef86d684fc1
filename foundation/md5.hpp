#pragma once
#include <cstddef>
#include <cstdint>

// MD5 digests (RFC 1321) over LibTomCrypt. The state is kept opaque here so that users do
// not pull LibTomCrypt's macros into their own files.

inline constexpr size_t MD5_DigestSize = 16;

struct MD5Context {
  alignas(16) unsigned char m_State[512];  // LibTomCrypt's hash_state (size checked in md5.cpp)
  uint8_t m_Started;                       // MD5_Init ran; MD5_Final clears it
};

// Sets the RFC 1321 initial state. 0, or -1 for a null context.
int MD5_Init(MD5Context* context);
// Adds bytes. 0; -1 null context, null data with a length, or a context never started.
int MD5_Update(MD5Context* context, const void* data, size_t length);
// Writes the 16-byte digest and ends the context (start again with MD5_Init). 0, or -1.
int MD5_Final(uint8_t digest[MD5_DigestSize], MD5Context* context);

// One-shot digest. 0, or -1.
int MD5_Hash(const void* data, size_t length, uint8_t digest[MD5_DigestSize]);

// The digest of the bytes as 32 lowercase hexadecimal digits, in a shared 33-character
// buffer valid until the next call. Null data with a length gives the empty text.
const char* MD5_HashToString(const void* data, size_t length);

// 32 lowercase hexadecimal digits of a digest into out (33 bytes with the terminator).
void MD5_DigestToHex(const uint8_t digest[MD5_DigestSize], char out[2 * MD5_DigestSize + 1]);
