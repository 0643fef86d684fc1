/*
 * Computes MD5 digests by driving LibTomCrypt through a start, feed and finish sequence. The
 * library state lives inside the caller's context as raw bytes, and m_Started enforces the order:
 * bytes are accepted only between MD5_Init and MD5_Final. The one-shot functions run the whole
 * sequence on a stack context, and the text form ends in one static buffer that its callers share.
 */
#include "foundation/md5.hpp"

#include <tomcrypt.h>

#include <cstring>
#include <new>

// The library state is constructed in place inside m_State, so a LibTomCrypt build with a larger
// state must stop the compilation here instead of writing past the array.
static_assert(sizeof(hash_state) <= sizeof(MD5Context::m_State), "MD5Context too small for hash_state");
static_assert(alignof(hash_state) <= 16, "MD5Context alignment too small for hash_state");

namespace {

hash_state* State(MD5Context* context) { return reinterpret_cast<hash_state*>(context->m_State); }

char g_MD5TextBuffer[2 * MD5_DigestSize + 1];

}  // namespace

int MD5_Init(MD5Context* context) {
  if (!context) return -1;
  memset(context, 0, sizeof *context);
  hash_state* state = new (context->m_State) hash_state;
  if (md5_init(state) != CRYPT_OK) return -1;
  context->m_Started = 1;
  return 0;
}

int MD5_Update(MD5Context* context, const void* data, size_t length) {
  if (!context || !context->m_Started) return -1;
  if (length == 0) return 0;
  if (!data) return -1;
  // md5_process takes an unsigned long; feed very large inputs in pieces.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    // At most 1 GiB goes in per call: 2.5 GiB becomes pieces of 1, 1 and 0.5 GiB.
    size_t piece = length > (1u << 30) ? (1u << 30) : length;
    if (md5_process(State(context), p, static_cast<unsigned long>(piece)) != CRYPT_OK) return -1;
    p += piece;
    length -= piece;
  }
  return 0;
}

int MD5_Final(uint8_t digest[MD5_DigestSize], MD5Context* context) {
  if (!context || !digest || !context->m_Started) return -1;
  int rc = md5_done(State(context), digest);
  // Cleared even when md5_done fails, so the context refuses more bytes until MD5_Init runs again.
  context->m_Started = 0;
  return rc == CRYPT_OK ? 0 : -1;
}

int MD5_Hash(const void* data, size_t length, uint8_t digest[MD5_DigestSize]) {
  MD5Context context;
  if (MD5_Init(&context) != 0) return -1;
  if (MD5_Update(&context, data, length) != 0) return -1;
  return MD5_Final(digest, &context);
}

void MD5_DigestToHex(const uint8_t digest[MD5_DigestSize], char out[2 * MD5_DigestSize + 1]) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < MD5_DigestSize; ++i) {
    // High nibble first: 0xA7 gives 'a', then '7'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[2 * MD5_DigestSize] = '\0';
}

const char* MD5_HashToString(const void* data, size_t length) {
  uint8_t digest[MD5_DigestSize];
  if (MD5_Hash(data, length, digest) != 0) {
    g_MD5TextBuffer[0] = '\0';
    return g_MD5TextBuffer;
  }
  MD5_DigestToHex(digest, g_MD5TextBuffer);
  return g_MD5TextBuffer;
}
