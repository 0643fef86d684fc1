// GMP_DESC makes the header declare gmp_desc; Debian's LibTomCrypt carries it.
#ifndef GMP_DESC
#define GMP_DESC
#endif
#include "security/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/log.hpp"
#include "security/keyfile.hpp"

// The build chooses the default big-number provider: KIVO_RSA_MATH=LTM (CMake) selects
// LibTomMath, otherwise GMP (several times faster for RSA at the same results).
#if defined(KIVO_RSA_MATH_LTM)
static constexpr int kDefaultProvider = LUM_MATH_LTM;
#else
static constexpr int kDefaultProvider = LUM_MATH_GMP;
#endif

namespace {

struct RandomState {
  bool initialised = false;
  int provider = kDefaultProvider;
  long liveKeys = 0;
  prng_state prng{};
  int prngIndex = -1;
  pid_t seededPid = 0;
};

RandomState& State() {
  static RandomState s;
  return s;
}

void SelectProvider(int provider) {
  ltc_mp = (provider == LUM_MATH_GMP) ? gmp_desc : ltm_desc;
}

// Adds fresh kernel randomness to Yarrow and rekeys it. Returns 0 or -1.
int Reseed(RandomState& s, size_t bytes) {
  unsigned char seed[32];
  if (bytes > sizeof seed) bytes = sizeof seed;
  if (Random_SystemBytes(seed, bytes) != 0) return -1;
  int err = yarrow_add_entropy(seed, bytes, &s.prng);
  KeyFile_Wipe(seed, sizeof seed);
  if (err != CRYPT_OK) {
    wrintf("yarrow_add_entropy: %i\r\n", err);
    return -1;
  }
  err = yarrow_ready(&s.prng);
  if (err != CRYPT_OK) {
    wrintf("yarrow_ready: %i\r\n", err);
    return -1;
  }
  s.seededPid = getpid();
  return 0;
}

}  // namespace

int LUM_RSA_InitializeLib() {
  RandomState& s = State();
  if (s.initialised) return 0;
  Log_Puts("LUM_RSA_InitializeLib\r\n");

  s.prngIndex = register_prng(&yarrow_desc);
  if (s.prngIndex == -1) return -1;
  if (register_hash(&sha1_desc) == -1 || register_hash(&sha256_desc) == -1 ||
      register_hash(&md5_desc) == -1)
    return -2;
  // AES is looked up by the CBC helpers; Yarrow registers its own cipher.
  if (register_cipher(&aes_desc) == -1) return -2;
  SelectProvider(s.provider);

  int err = yarrow_start(&s.prng);
  if (err != CRYPT_OK) {
    wrintf("yarrow_start: %i\r\n", err);
    return -1;
  }
  if (Reseed(s, 16) != 0) return -3;
  s.initialised = true;
  return 0;
}

int LUM_RSA_SetMathProvider(int provider) {
  RandomState& s = State();
  if (provider != LUM_MATH_LTM && provider != LUM_MATH_GMP) return -2;
  if (s.liveKeys != 0) return -1;
  s.provider = provider;
  if (s.initialised) SelectProvider(provider);
  return 0;
}

int LUM_RSA_GetMathProvider() { return State().provider; }

const char* LUM_RSA_MathProviderName(int provider) {
  switch (provider) {
    case LUM_MATH_LTM: return "LibTomMath";
    case LUM_MATH_GMP: return "GMP";
    default: return "unknown";
  }
}

int Random_SystemBytes(void* out, size_t length) {
  auto* p = static_cast<unsigned char*>(out);
  while (length > 0) {
    ssize_t n = getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      wrintf("getrandom: %i\r\n", errno);
      return -1;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

prng_state* Random_Prng() {
  RandomState& s = State();
  if (!s.initialised && LUM_RSA_InitializeLib() != 0) return nullptr;
  // A forked child that has not reseeded yet would repeat its parent's stream.
  if (s.seededPid != getpid() && Reseed(s, 32) != 0) return nullptr;
  return &s.prng;
}

int Random_PrngIndex() {
  if (Random_Prng() == nullptr) return -1;
  return State().prngIndex;
}

int Random_Bytes(void* out, size_t length) {
  prng_state* prng = Random_Prng();
  if (prng == nullptr) return -1;
  auto* p = static_cast<unsigned char*>(out);
  while (length > 0) {
    unsigned long want = length > 4096 ? 4096 : static_cast<unsigned long>(length);
    unsigned long got = yarrow_read(p, want, prng);
    if (got != want) return -1;
    p += got;
    length -= got;
  }
  return 0;
}

void Random_ReseedAfterFork() {
  RandomState& s = State();
  if (!s.initialised) {
    // Nothing was drawn yet in this process: a first initialisation seeds it.
    LUM_RSA_InitializeLib();
    return;
  }
  if (Reseed(s, 32) != 0) wrintf("Random_ReseedAfterFork: %i\r\n", -1);
}

void LUM_RSA_Internal_KeyCreated() { ++State().liveKeys; }
void LUM_RSA_Internal_KeyReleased() {
  RandomState& s = State();
  if (s.liveKeys > 0) --s.liveKeys;
}
