#pragma once
#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// AES-256 in CBC mode with PKCS #7 padding, and the passphrase key derivation
// (PBKDF2 with HMAC-MD5, 1024 iterations) used to lock private keys. Sessions use the
// same helpers with a key they agreed on.

constexpr size_t LUM_AES_KEY_BYTES = 32;
constexpr size_t LUM_AES_BLOCK_BYTES = 16;
constexpr size_t LUM_AES_SALT_BYTES = 64;
constexpr int LUM_AES_PBKDF2_ITERATIONS = 1024;

struct LUM_AESKeyBlock {
  uint8_t m_Key[LUM_AES_KEY_BYTES];
  uint32_t m_KeyLength;  // LUM_AES_KEY_BYTES
  uint8_t m_IV[LUM_AES_BLOCK_BYTES];
};

// Streaming state: whole blocks go through the cipher as they arrive; a partial block
// waits in m_Buf. While decrypting, the last whole block is held back (m_Held) because
// it carries the padding.
struct LUM_AESEncrypt_Internal {
  uint8_t m_Buf[LUM_AES_BLOCK_BYTES];
  uint32_t bufIndex;
  uint8_t m_Held[LUM_AES_BLOCK_BYTES];
  uint8_t m_HaveHeld;
};

struct LUM_AESEncrypt {
  symmetric_CBC m_CBC;
  LUM_AESEncrypt_Internal m_I[1];
  uint8_t m_Started;
};

// Derives the key of `keyBlock` from the passphrase and the 64-byte salt; the IV is
// left as it is. 0, or 1 after printing "Could not register MD5 hash!" or "Could not
// derive key/iv from passphrase!".
int LUM_AESKeyGenerateFromPassphrase(const char* passphrase, size_t length, const uint8_t* salt,
                                     LUM_AESKeyBlock* keyBlock);

// Starts CBC with the key block's key and IV. 0 or -1.
int LUM_AESEncrypt_Initialize(LUM_AESEncrypt* state, const LUM_AESKeyBlock* keyBlock);
// Feeds bytes; whole blocks are written to out. inOutLength: capacity in, bytes
// written out. 0; -1 not started; -2 output too small; -3 cipher failure.
int LUM_AESEncrypt_EncryptBytes(LUM_AESEncrypt* state, const uint8_t* in, size_t inLength, uint8_t* out,
                                size_t* inOutLength);
// Pads (PKCS #7: 1..16 bytes, a full block when the input was block-aligned) and
// writes the last block. Same codes.
int LUM_AESEncrypt_FinishEncryption(LUM_AESEncrypt* state, uint8_t* out, size_t* inOutLength);
int LUM_AESEncrypt_DecryptBytes(LUM_AESEncrypt* state, const uint8_t* in, size_t inLength, uint8_t* out,
                                size_t* inOutLength);
// Checks and strips the padding. 0; -1 not started; -2 output too small; -3 cipher
// failure; -4 input was not a whole number of blocks; -5 bad padding.
int LUM_AESEncrypt_FinishDecryption(LUM_AESEncrypt* state, uint8_t* out, size_t* inOutLength);
// Ends the cipher and wipes the state. 0 or -1 (release failed).
int LUM_AESEncrypt_Dispose(LUM_AESEncrypt* state);

// One-shot forms. The output is at most inLength + 16 bytes; inOutLength carries the
// capacity in and the length out.
// Encrypt: 0; -1 cipher set-up failed; -2 encryption failed or output too small;
// -4 release failed.
int LUM_AESEncryption_QuickEncrypt(const LUM_AESKeyBlock* keyBlock, const uint8_t* in, size_t inLength,
                                   uint8_t* out, size_t* inOutLength);
// Decrypt: 0; -1 set-up; -2 decryption; -3 input not whole blocks; -4 bad padding;
// -5 release; -6 output too small.
int LUM_AESEncryption_QuickDecrypt(const LUM_AESKeyBlock* keyBlock, const uint8_t* in, size_t inLength,
                                   uint8_t* out, size_t* inOutLength);
