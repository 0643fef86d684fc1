/*
 * Holds one RSA key per ComKey record and imports, exports, generates, signs, verifies, encrypts
 * and decrypts with it through LibTomCrypt. m_Key.type decides what is allowed: a record starts
 * empty, ComKey_FromBytes or ComKey_Generate fills it, and the operations refuse an empty or
 * merely public key before touching its numbers. New numbers are built in a local rsa_key and
 * moved in only on success. Signing and verifying share Sha256 and the bare-digest block, so the
 * two must change together. ComKey_InitializePtr starts the library before it hands out a record,
 * and ComKey_DisposePtr takes the record back.
 */
#include "security/comkey.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/log.hpp"
#include "security/keyfile.hpp"

const char* const ComKey_Size_Pri[ComKey_Size_Count] = {"None", "1024", "2048"};
const uint32_t ComKey_Size_Value[ComKey_Size_Count] = {0, 1024, 2048};
// Indexed by ComKey_Size like the two tables above, so the three must stay in step. A signature is
// as long as the modulus: 1024 / 8 = 128 bytes.
const uint32_t ComKey_Sign_Size_Value[ComKey_Size_Count] = {0, 128, 256};

namespace {

constexpr unsigned long kSha256Bytes = 32;
constexpr long kPublicExponent = 65537;
// 0x00 0x01, at least 8 bytes 0xFF, 0x00 and the digest: k must exceed 42.
constexpr unsigned long kMinSignatureModulus = 43;

// Compares without an early exit, so the time taken does not tell where a forged
// digest starts to differ.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool Positive(void* a) { return a != nullptr && ltc_mp.compare_d(a, 0) == LTC_MP_GT; }
bool Odd(void* a) { return ltc_mp.get_digit_count(a) > 0 && (ltc_mp.get_digit(a, 0) & 1u) != 0; }
// 0 < a < m
bool InRange(void* a, void* m) { return Positive(a) && ltc_mp.compare(a, m) == LTC_MP_LT; }

// Rejects numbers that would make the arithmetic divide by zero, misbehave or take
// unbounded time; a key that passes is one LibTomCrypt can use safely.
bool KeyIsSane(rsa_key* k) {
  // Positive comes first because it also catches a null number, which Odd would pass on to the
  // library.
  if (!Positive(k->N) || !Odd(k->N)) return false;
  int bits = ltc_mp.count_bits(k->N);
  if (bits < static_cast<int>(COMKEY_MIN_BITS) || bits > static_cast<int>(COMKEY_MAX_BITS)) return false;
  // An even e has no inverse modulo the even number (p-1)(q-1), and e = 1 would leave a message
  // unchanged; 3 is the smallest accepted and 65537 passes.
  if (!Odd(k->e) || ltc_mp.compare_d(k->e, 3) == LTC_MP_LT || ltc_mp.compare(k->e, k->N) != LTC_MP_LT)
    return false;
  if (k->type != PK_PRIVATE) return true;
  if (!InRange(k->d, k->N)) return false;
  for (void* prime : {k->p, k->q}) {
    if (!Odd(prime) || ltc_mp.compare_d(prime, 1) != LTC_MP_GT) return false;
  }
  // The CRT values belong to their own prime: dP and qP are reduced modulo p, dQ modulo q. Zero is
  // refused too.
  if (!InRange(k->dP, k->p) || !InRange(k->dQ, k->q) || !InRange(k->qP, k->p)) return false;
  void* product = nullptr;
  if (ltc_mp.init(&product) != CRYPT_OK) return false;
  // Exact equality ties the primes to N; without it the private operation could work with another
  // modulus than the public one. A failed multiplication leaves ok false, and product is freed
  // either way.
  bool ok = ltc_mp.mul(k->p, k->q, product) == CRYPT_OK && ltc_mp.compare(product, k->N) == LTC_MP_EQ;
  ltc_mp.deinit(product);
  return ok;
}

int Sha256(const uint8_t* data, size_t length, uint8_t out[kSha256Bytes]) {
  hash_state md;
  sha256_init(&md);
  // The library refuses a null pointer even for no bytes.
  static const uint8_t kNothing = 0;
  int err = sha256_process(&md, length ? data : &kNothing, static_cast<unsigned long>(length));
  if (err != CRYPT_OK) {
    wrintf("sha256_process: %i\r\n", err);
    return -3;
  }
  err = sha256_done(&md, out);
  if (err != CRYPT_OK) {
    wrintf("sha256_done: %i\r\n", err);
    return -4;
  }
  return 0;
}

// PKCS #1 v1.5 type-1 block over the bare digest, raised to the private exponent.
int SignDigest(rsa_key* key, const uint8_t* digest, uint8_t* out, unsigned long* outLength) {
  unsigned long bits = static_cast<unsigned long>(ltc_mp.count_bits(key->N));
  unsigned long k = ltc_mp.unsigned_size(key->N);
  if (k < kMinSignatureModulus) return CRYPT_PK_INVALID_SIZE;
  if (*outLength < k) {
    wrintf("CRYPT_BUFFER_OVERFLOW\r");
    *outLength = k;
    return CRYPT_BUFFER_OVERFLOW;
  }
  // For a 1024-bit key k is 128: two header bytes, 93 bytes 0xFF, a zero and the 32-byte digest.
  std::vector<uint8_t> block(k);
  unsigned long blockLength = k;
  // Type-1 padding is fixed, not random, so no generator is passed and the same data and key give
  // the same signature.
  int err = pkcs_1_v1_5_encode(digest, kSha256Bytes, LTC_PKCS_1_EMSA, bits, nullptr, 0, block.data(),
                               &blockLength);
  if (err != CRYPT_OK) {
    wrintf("pkcs_1_v1_5_encode: %i\r\n", err);
    return err;
  }
  // The raw private operation runs on the ready block, so the library adds no DigestInfo of its
  // own. The result is filled with leading zeros to k bytes, the length ComKey_VerifySignature
  // insists on.
  err = rsa_exptmod(block.data(), blockLength, out, outLength, PK_PRIVATE, key);
  if (err != CRYPT_OK) wrintf("ltc_mp.rsa_me: %i\r\n", err);
  return err;
}

}  // namespace

uint8_t ComKey_SizeIndexFromBits(uint32_t bits) {
  // Starts at 1 so the "None" entry is not a candidate; 1536, for example, runs through and gives
  // ComKey_Size_None.
  for (uint8_t i = 1; i < ComKey_Size_Count; ++i)
    if (ComKey_Size_Value[i] == bits) return i;
  return ComKey_Size_None;
}

int ComKey_InitializePtr(ComKey** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  int err = LUM_RSA_InitializeLib();
  if (err != 0) {
    wrintf("LUM_RSA_InitializeLib: %i\r\n", err);
    wrintf("ComKey_Initialize: %i\r\n", -2);
    return -2;
  }
  auto* key = new (std::nothrow) ComKey{};
  if (key == nullptr) return -1;
  key->m_Owned = 1;
  // A zeroed rsa_key has type 0, which is PK_PUBLIC in LibTomCrypt; without this marker the new
  // record would pass for a public key with null numbers.
  key->m_Key.type = COMKEY_TYPE_EMPTY;
  LUM_RSA_Internal_KeyCreated();
  *out = key;
  return 0;
}

void ComKey_Clear(ComKey* key) {
  if (key == nullptr || key->m_Key.type == COMKEY_TYPE_EMPTY) return;
  // The number pointers dangle after rsa_free; zeroing the struct and marking it empty makes a
  // second clear return at the check above.
  rsa_free(&key->m_Key);
  key->m_Key = rsa_key{};
  key->m_Key.type = COMKEY_TYPE_EMPTY;
}

void ComKey_DisposePtr(ComKey** key) {
  if (key == nullptr || *key == nullptr) return;
  ComKey_Clear(*key);
  if ((*key)->m_Owned) {
    delete *key;
    LUM_RSA_Internal_KeyReleased();
  }
  *key = nullptr;
}

bool ComKey_IsEmpty(const ComKey* key) { return key == nullptr || key->m_Key.type == COMKEY_TYPE_EMPTY; }

bool ComKey_IsPrivate(const ComKey* key) { return !ComKey_IsEmpty(key) && key->m_Key.type == PK_PRIVATE; }

uint32_t ComKey_GetBits(const ComKey* key) {
  if (ComKey_IsEmpty(key)) return 0;
  return static_cast<uint32_t>(ltc_mp.count_bits(key->m_Key.N));
}

uint32_t ComKey_GetModulusBytes(const ComKey* key) {
  if (ComKey_IsEmpty(key)) return 0;
  return static_cast<uint32_t>(ltc_mp.unsigned_size(key->m_Key.N));
}

int ComKey_FromBytes(ComKey* key, const uint8_t* bytes, size_t length) {
  if (key == nullptr || bytes == nullptr || length == 0) {
    wrintf("rsa_import: %i\r\n", CRYPT_INVALID_ARG);
    return -1;
  }
  // The old key goes before the parse, so a failed import leaves the record empty rather than
  // unchanged. Only the argument check above keeps the old key.
  ComKey_Clear(key);
  rsa_key imported{};
  int err = rsa_import(bytes, static_cast<unsigned long>(length), &imported);
  if (err != CRYPT_OK) {
    wrintf("rsa_import: %i\r\n", err);
    return -1;
  }
  if (!KeyIsSane(&imported)) {
    rsa_free(&imported);
    wrintf("rsa_import: %i\r\n", CRYPT_PK_INVALID_TYPE);
    return -1;
  }
  // A plain struct copy hands over the number pointers: the record now owns them and imported must
  // not be freed.
  key->m_Key = imported;
  return 0;
}

int ComKey_ToBytes(ComKey* key, int type, uint8_t* out, size_t* inOutLength) {
  if (ComKey_IsEmpty(key) || out == nullptr || inOutLength == nullptr) return -1;
  if (type == PK_PRIVATE && !ComKey_IsPrivate(key)) return -1;
  if (type != PK_PRIVATE && type != PK_PUBLIC) return -1;
  unsigned long len = static_cast<unsigned long>(*inOutLength);
  int err = rsa_export(out, &len, type, &key->m_Key);
  if (err != CRYPT_OK) {
    wrintf("rsa_export: %i\r\n", err);
    return -2;
  }
  *inOutLength = len;
  return 0;
}

int ComKey_Internal_Generate(ComKey* key, uint32_t bits, prng_state* prng, int prngIndex) {
  // Checked before the clear: a wrong size or an absent generator leaves the present key as it
  // was, while a failed generation leaves the record empty.
  if (key == nullptr || (bits != 1024 && bits != 2048)) return -1;
  if (prng == nullptr || prngIndex < 0) {
    wrintf("rsa_make_key: %i\r\n", CRYPT_ERROR_READPRNG);
    return -3;
  }
  ComKey_Clear(key);
  rsa_key made{};
  int err = rsa_make_key(prng, prngIndex, static_cast<int>(bits / 8), kPublicExponent, &made);
  if (err != CRYPT_OK) {
    wrintf("rsa_make_key: %i\r\n", err);
    return -3;
  }
  key->m_Key = made;
  return 0;
}

int ComKey_Generate(ComKey* key, uint32_t bits) {
  prng_state* prng = Random_Prng();
  return ComKey_Internal_Generate(key, bits, prng, prng ? Random_PrngIndex() : -1);
}

int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t length, uint8_t* out,
                           size_t* outLength) {
  if (!ComKey_IsPrivate(key)) return -1;
  if (out == nullptr || outLength == nullptr || (data == nullptr && length != 0)) return -5;
  uint8_t digest[kSha256Bytes];
  int r = Sha256(data, length, digest);
  if (r != 0) return r;
  // SignDigest works on this copy, so on failure outLength keeps the caller's capacity even where
  // k was stored.
  unsigned long sigLength = static_cast<unsigned long>(*outLength);
  int err = SignDigest(&key->m_Key, digest, out, &sigLength);
  if (err != CRYPT_OK) {
    wrintf("rsa_sign_hash_ex: %i\r\n", err);
    return -5;
  }
  *outLength = sigLength;
  return 0;
}

int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t length,
                           const uint8_t* signature, size_t signatureLength) {
  if (ComKey_IsEmpty(key)) return -1;
  if (data == nullptr && length != 0) return -3;
  unsigned long k = ltc_mp.unsigned_size(key->m_Key.N);
  // The length is checked before any arithmetic: a wrong size is never a signature.
  if (signature == nullptr || signatureLength != k || k < kMinSignatureModulus) return -5;
  uint8_t digest[kSha256Bytes];
  int r = Sha256(data, length, digest);
  if (r != 0) return r;

  std::vector<uint8_t> block(k);
  unsigned long blockLength = k;
  // Raising to the public exponent turns a genuine signature back into the padded block, which the
  // type-1 decoding below strips to its payload.
  int err = rsa_exptmod(signature, k, block.data(), &blockLength, PK_PUBLIC, &key->m_Key);
  if (err != CRYPT_OK) {
    wrintf("rsa_verify_hash_ex: %i\r\n", err);
    return -5;
  }
  std::vector<uint8_t> payload(k);
  unsigned long payloadLength = k;
  int valid = 0;
  // A digest behind the 19-byte SHA-256 DigestInfo prefix would give a payload of 51 bytes and
  // fail the length test with -6. Requiring exactly 32 also keeps the comparison inside the
  // decoded payload.
  err = pkcs_1_v1_5_decode(block.data(), blockLength, LTC_PKCS_1_EMSA,
                           static_cast<unsigned long>(ltc_mp.count_bits(key->m_Key.N)), payload.data(),
                           &payloadLength, &valid);
  // Bad padding, a DigestInfo prefix or another digest: not a signature over this data.
  if (err != CRYPT_OK || !valid || payloadLength != kSha256Bytes) return -6;
  if (!SameBytes(payload.data(), digest, kSha256Bytes)) return -6;
  return 0;
}

int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                   size_t* inOutLength) {
  if (ComKey_IsEmpty(key)) return -1;
  if (out == nullptr || inOutLength == nullptr || (in == nullptr && inLength != 0)) return -2;
  unsigned long k = ltc_mp.unsigned_size(key->m_Key.N);
  // Checked here so a short buffer gets its own code -3; the library's refusal would come back as
  // -2. With k = 128 the plaintext may be up to 117 bytes.
  if (*inOutLength < k) return -3;
  prng_state* prng = Random_Prng();
  if (prng == nullptr) return -2;
  unsigned long outLength = static_cast<unsigned long>(*inOutLength);
  int err = rsa_encrypt_key_ex(in, static_cast<unsigned long>(inLength), out, &outLength, nullptr, 0, prng,
                               Random_PrngIndex(), 0, LTC_PKCS_1_V1_5, &key->m_Key);
  if (err != CRYPT_OK) {
    wrintf("rsa_encrypt_key_ex: %i\r\n", err);
    return -2;
  }
  *inOutLength = outLength;
  return 0;
}

int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                   size_t* inOutLength) {
  if (!ComKey_IsPrivate(key)) return -1;
  if (in == nullptr || out == nullptr || inOutLength == nullptr) return -2;
  unsigned long k = ltc_mp.unsigned_size(key->m_Key.N);
  if (inLength != k) return -3;
  // Decrypt into a modulus-sized buffer first so a short caller buffer cannot be
  // told apart from bad padding by a different code path inside the library.
  std::vector<uint8_t> plain(k);
  unsigned long plainLength = k;
  int valid = 0;
  int err = rsa_decrypt_key_ex(in, k, plain.data(), &plainLength, nullptr, 0, 0, LTC_PKCS_1_V1_5, &valid,
                               &key->m_Key);
  // CRYPT_INVALID_PACKET is left to the next test, where it shares -3 with a cleared valid flag
  // and an oversized plaintext.
  if (err != CRYPT_OK && err != CRYPT_INVALID_PACKET) {
    wrintf("rsa_decrypt_key_ex: %i\r\n", err);
    KeyFile_Wipe(plain.data(), plain.size());
    return -2;
  }
  if (err != CRYPT_OK || !valid || plainLength > *inOutLength) {
    KeyFile_Wipe(plain.data(), plain.size());
    return -3;
  }
  memcpy(out, plain.data(), plainLength);
  *inOutLength = plainLength;
  KeyFile_Wipe(plain.data(), plain.size());
  return 0;
}
