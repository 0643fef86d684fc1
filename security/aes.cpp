/*
 * Encrypts and decrypts byte streams with AES in CBC mode through LibTomCrypt, adding and
 * stripping PKCS #7 padding, and derives keys from passphrases. A state must be initialized, fed
 * any number of chunks in one direction, finished once and then disposed; the two directions share
 * m_Buf and the CBC chain, so they cannot be mixed in one state. Input collects in m_Buf until a
 * block is full, so chunks may have any length. Every length pointer carries the output capacity
 * in and the bytes written out, and is updated only on success. The two Quick functions run that
 * whole sequence over a single buffer.
 */
#include "security/aes.hpp"

#include <cstdio>
#include <cstring>

#include "foundation/log.hpp"
#include "security/keyfile.hpp"
#include "security/random.hpp"

namespace {

// Comparing the remaining room, not *used + n, avoids overflow; it relies on *used never exceeding
// capacity.
bool Put(uint8_t* out, size_t capacity, size_t* used, const uint8_t* data, size_t n) {
  if (capacity - *used < n) return false;
  memcpy(out + *used, data, n);
  *used += n;
  return true;
}

// The arguments every streaming call needs: a started state, a length to report, and
// input unless there is none.
bool StreamReady(const LUM_AESEncrypt* state, const uint8_t* in, size_t inLength, const size_t* inOutLength) {
  if (state == nullptr || !state->m_Started || inOutLength == nullptr) return false;
  return in != nullptr || inLength == 0;
}

// Moves input into the pending block; true when the block is full.
bool FillBlock(LUM_AESEncrypt_Internal* I, const uint8_t*& in, size_t& inLength) {
  size_t take = LUM_AES_BLOCK_BYTES - I->bufIndex;
  if (take > inLength) take = inLength;
  memcpy(I->m_Buf + I->bufIndex, in, take);
  I->bufIndex += static_cast<uint32_t>(take);
  in += take;
  inLength -= take;
  return I->bufIndex >= LUM_AES_BLOCK_BYTES;
}

}  // namespace

int LUM_AESKeyGenerateFromPassphrase(const char* passphrase, size_t length, const uint8_t* salt,
                                     LUM_AESKeyBlock* keyBlock) {
  LUM_RSA_InitializeLib();
  // Registering a hash that is already registered returns its existing index, so repeated calls
  // are harmless.
  int md5 = register_hash(&md5_desc);
  if (md5 == -1) {
    Log_Puts("Could not register MD5 hash!\r\n");
    return 1;
  }
  if (passphrase == nullptr || salt == nullptr || keyBlock == nullptr) {
    Log_Puts("Could not derive key/iv from passphrase!\r\n");
    return 1;
  }
  unsigned long outLength = LUM_AES_KEY_BYTES;
  int err = pkcs_5_alg2(reinterpret_cast<const unsigned char*>(passphrase), static_cast<unsigned long>(length),
                        salt, LUM_AES_SALT_BYTES, LUM_AES_PBKDF2_ITERATIONS, md5, keyBlock->m_Key, &outLength);
  if (err != CRYPT_OK || outLength != LUM_AES_KEY_BYTES) {
    // A failed derivation may leave partial key bytes, so they are wiped before returning.
    KeyFile_Wipe(keyBlock->m_Key, sizeof keyBlock->m_Key);
    Log_Puts("Could not derive key/iv from passphrase!\r\n");
    return 1;
  }
  // Initialize accepts the block only with this exact length. m_IV is not touched here, yet
  // Initialize reads it too.
  keyBlock->m_KeyLength = LUM_AES_KEY_BYTES;
  return 0;
}

int LUM_AESEncrypt_Initialize(LUM_AESEncrypt* state, const LUM_AESKeyBlock* keyBlock) {
  if (state == nullptr) return -1;
  // Zeroing comes before any check that can fail, so Dispose may follow a failed Initialize:
  // m_Started is 0 and cbc_done is skipped.
  memset(state, 0, sizeof *state);
  if (keyBlock == nullptr || keyBlock->m_KeyLength != LUM_AES_KEY_BYTES) return -1;
  LUM_RSA_InitializeLib();
  int cipher = find_cipher("aes");
  if (cipher == -1) cipher = register_cipher(&aes_desc);
  if (cipher == -1) return -1;
  int err = cbc_start(cipher, keyBlock->m_IV, keyBlock->m_Key, static_cast<int>(keyBlock->m_KeyLength), 0,
                      &state->m_CBC);
  if (err != CRYPT_OK) return -1;
  state->m_Started = 1;
  return 0;
}

// Writes whole blocks only. For 20 bytes into a fresh state, 16 are written and 4 wait in m_Buf; a
// call that fills no block succeeds with length 0 and may pass a null out.
int LUM_AESEncrypt_EncryptBytes(LUM_AESEncrypt* state, const uint8_t* in, size_t inLength, uint8_t* out,
                                size_t* inOutLength) {
  if (!StreamReady(state, in, inLength, inOutLength)) return -1;
  LUM_AESEncrypt_Internal* I = state->m_I;
  size_t capacity = *inOutLength, used = 0;
  while (inLength > 0 && FillBlock(I, in, inLength)) {
    if (out == nullptr || capacity - used < LUM_AES_BLOCK_BYTES) return -2;
    int err = cbc_encrypt(I->m_Buf, out + used, LUM_AES_BLOCK_BYTES, &state->m_CBC);
    if (err != CRYPT_OK) {
      wrintf("cbc_encrypt: %i\r\n", err);
      return -3;
    }
    used += LUM_AES_BLOCK_BYTES;
    I->bufIndex = 0;
  }
  *inOutLength = used;
  return 0;
}

int LUM_AESEncrypt_FinishEncryption(LUM_AESEncrypt* state, uint8_t* out, size_t* inOutLength) {
  if (state == nullptr || !state->m_Started || inOutLength == nullptr) return -1;
  LUM_AESEncrypt_Internal* I = state->m_I;
  if (out == nullptr || *inOutLength < LUM_AES_BLOCK_BYTES) return -2;
  // EncryptBytes leaves bufIndex at 0..15, so there is always room for padding. With 4 bytes
  // pending, twelve bytes of value 12 follow; with none pending, a full block of sixteens is
  // written, which lets decryption always expect padding.
  auto pad = static_cast<uint8_t>(LUM_AES_BLOCK_BYTES - I->bufIndex);  // 1..16
  memset(I->m_Buf + I->bufIndex, pad, pad);
  int err = cbc_encrypt(I->m_Buf, out, LUM_AES_BLOCK_BYTES, &state->m_CBC);
  I->bufIndex = 0;
  KeyFile_Wipe(I->m_Buf, sizeof I->m_Buf);
  if (err != CRYPT_OK) {
    wrintf("cbc_encrypt: %i\r\n", err);
    return -3;
  }
  *inOutLength = LUM_AES_BLOCK_BYTES;
  return 0;
}

int LUM_AESEncrypt_DecryptBytes(LUM_AESEncrypt* state, const uint8_t* in, size_t inLength, uint8_t* out,
                                size_t* inOutLength) {
  if (!StreamReady(state, in, inLength, inOutLength)) return -1;
  LUM_AESEncrypt_Internal* I = state->m_I;
  size_t capacity = *inOutLength, used = 0;
  while (inLength > 0 && FillBlock(I, in, inLength)) {
    // The newest decrypted block is held back because it may be the last one and carry padding. It
    // is released only when another full block arrives: 32 bytes in give 16 out, and the rest
    // waits for FinishDecryption.
    if (I->m_HaveHeld) {
      if (out == nullptr || !Put(out, capacity, &used, I->m_Held, LUM_AES_BLOCK_BYTES)) return -2;
    }
    int err = cbc_decrypt(I->m_Buf, I->m_Held, LUM_AES_BLOCK_BYTES, &state->m_CBC);
    if (err != CRYPT_OK) {
      Log_Printf("cbc_decrypt: %i\r\n", err);
      return -3;
    }
    I->m_HaveHeld = 1;
    I->bufIndex = 0;
  }
  *inOutLength = used;
  return 0;
}

int LUM_AESEncrypt_FinishDecryption(LUM_AESEncrypt* state, uint8_t* out, size_t* inOutLength) {
  if (state == nullptr || !state->m_Started || inOutLength == nullptr) return -1;
  LUM_AESEncrypt_Internal* I = state->m_I;
  // Leftover bytes mean the ciphertext length was not a multiple of 16.
  if (I->bufIndex != 0) {
    Log_Printf("aesEncryptState->m_I->bufIndex: %i\r\n", static_cast<int>(I->bufIndex));
    return -4;
  }
  // No block was ever decrypted, so the input was empty; even an empty message encrypts to one
  // block.
  if (!I->m_HaveHeld) {
    Log_Printf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
    return -5;
  }
  // PKCS #7: the last byte n (1..16) and n bytes equal to n. Checked over the whole
  // block without an early exit.
  uint8_t pad = I->m_Held[LUM_AES_BLOCK_BYTES - 1];
  uint8_t bad = static_cast<uint8_t>((pad == 0) | (pad > LUM_AES_BLOCK_BYTES));
  for (size_t i = 0; i < LUM_AES_BLOCK_BYTES; ++i) {
    // With pad 3, inPad is 1 for i = 13, 14 and 15 only, since 16 - 13 = 3 while 16 - 12 = 4.
    uint8_t inPad = static_cast<uint8_t>(LUM_AES_BLOCK_BYTES - i <= pad);
    bad |= static_cast<uint8_t>(inPad & (I->m_Held[i] != pad));
  }
  if (bad) {
    Log_Printf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
    return -5;
  }
  size_t keep = LUM_AES_BLOCK_BYTES - pad;
  // Returning before the wipe keeps the held block, so the call can be repeated with a larger
  // buffer.
  if (keep > 0 && (out == nullptr || *inOutLength < keep)) return -2;
  if (keep > 0) memcpy(out, I->m_Held, keep);
  *inOutLength = keep;
  KeyFile_Wipe(I->m_Held, sizeof I->m_Held);
  I->m_HaveHeld = 0;
  return 0;
}

int LUM_AESEncrypt_Dispose(LUM_AESEncrypt* state) {
  if (state == nullptr) return -1;
  int result = 0;
  if (state->m_Started && cbc_done(&state->m_CBC) != CRYPT_OK) result = -1;
  // This clears m_Started as well, so a second Dispose does not call cbc_done again.
  KeyFile_Wipe(state, sizeof *state);
  return result;
}

int LUM_AESEncryption_QuickEncrypt(const LUM_AESKeyBlock* keyBlock, const uint8_t* in, size_t inLength,
                                   uint8_t* out, size_t* inOutLength) {
  if (inOutLength == nullptr) return -2;
  LUM_AESEncrypt state;
  if (LUM_AESEncrypt_Initialize(&state, keyBlock) != 0) {
    LUM_AESEncrypt_Dispose(&state);
    return -1;
  }
  size_t capacity = *inOutLength;
  // The whole output is known in advance: refuse before writing anything.
  size_t total = (inLength / LUM_AES_BLOCK_BYTES + 1) * LUM_AES_BLOCK_BYTES;
  int result = 0;
  // Padding always adds 1 to 16 bytes: 20 bytes of input need 32, and 16 also need 32.
  if (out == nullptr || capacity < total) {
    result = -2;
  } else {
    size_t used = capacity;
    size_t last = 0;
    if (LUM_AESEncrypt_EncryptBytes(&state, in, inLength, out, &used) != 0) {
      result = -2;
    } else {
      last = capacity - used;
      if (LUM_AESEncrypt_FinishEncryption(&state, out + used, &last) != 0) result = -2;
    }
    if (result == 0) *inOutLength = used + last;
  }
  if (LUM_AESEncrypt_Dispose(&state) != 0 && result == 0) result = -4;
  return result;
}

int LUM_AESEncryption_QuickDecrypt(const LUM_AESKeyBlock* keyBlock, const uint8_t* in, size_t inLength,
                                   uint8_t* out, size_t* inOutLength) {
  if (inOutLength == nullptr) return -6;
  LUM_AESEncrypt state;
  int err = LUM_AESEncrypt_Initialize(&state, keyBlock);
  if (err != 0) {
    Log_Printf("LUM_AESEncrypt_Initialize: %i\r\n", err);
    LUM_AESEncrypt_Dispose(&state);
    return -1;
  }
  size_t capacity = *inOutLength;
  size_t used = capacity;
  int result = 0;
  err = LUM_AESEncrypt_DecryptBytes(&state, in, inLength, out, &used);
  if (err != 0) {
    Log_Printf("LUM_AESEncrypt_DecryptBytes: %i\r\n", err);
    // Codes are remapped for the caller: -6 is an output buffer that is too small, -2 any other
    // streaming failure, -3 a partial final block, -4 bad padding.
    result = (err == -2) ? -6 : -2;
  } else {
    size_t last = capacity - used;
    err = LUM_AESEncrypt_FinishDecryption(&state, out ? out + used : nullptr, &last);
    if (err != 0) {
      Log_Printf("LUM_AESEncrypt_FinishDecryption: %i\r\n", err);
      result = (err == -4) ? -3 : (err == -5) ? -4 : -6;
    } else {
      *inOutLength = used + last;
    }
  }
  // Earlier blocks reach out before the padding is checked, so a failure erases the full capacity,
  // including whatever the caller had there.
  if (result != 0 && out != nullptr && capacity > 0) KeyFile_Wipe(out, capacity);
  if (LUM_AESEncrypt_Dispose(&state) != 0 && result == 0) result = -5;
  return result;
}
