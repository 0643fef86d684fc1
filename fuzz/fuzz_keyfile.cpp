// Key file parsers on arbitrary bytes: the private and public layouts and the DER key
// import under them. A file that parses must serialise again and parse back. Each input
// is also tried with its check value repaired, so mutations reach the fields behind it.
// A locked private key is unlocked too; its AES key takes 1,024 PBKDF2 rounds to derive,
// so the target derives it once per distinct salt and unlocks with the kept key block.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/log_quiet.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LUM_RSA_InitializeLib();
  return 0;
}

namespace {

// The input with a data size that fits and a correct check for the given seed.
std::vector<uint8_t> Repaired(const uint8_t* data, size_t size, uint16_t seed) {
  std::vector<uint8_t> v(data, data + size);
  if (v.size() < KEYFILE_MIN_BYTES) return v;
  size_t d = (static_cast<size_t>(v[1]) << 8) | v[2];
  if (d > v.size() - KEYFILE_MIN_BYTES) d = v.size() - KEYFILE_MIN_BYTES;
  v[1] = static_cast<uint8_t>(d >> 8);
  v[2] = static_cast<uint8_t>(d);
  uint16_t c = KeyFile_Check(seed, v.data() + 3, d);
  v[3 + d] = static_cast<uint8_t>(c >> 8);
  v[4 + d] = static_cast<uint8_t>(c);
  return v;
}

constexpr const char kPassphrase[] = "fuzz";
constexpr size_t kKeptSalts = 4096;  // the cache is emptied when it grows past this

// The AES key ComPrivateKey_Unlock would derive for this salt and kPassphrase.
const LUM_AESKeyBlock* DerivedFor(const uint8_t salt[LUM_AES_SALT_BYTES]) {
  static std::map<std::array<uint8_t, LUM_AES_SALT_BYTES>, LUM_AESKeyBlock> kept;
  std::array<uint8_t, LUM_AES_SALT_BYTES> k;
  std::memcpy(k.data(), salt, k.size());
  auto it = kept.find(k);
  if (it != kept.end()) return &it->second;
  if (kept.size() >= kKeptSalts) kept.clear();
  LUM_AESKeyBlock block{};
  if (LUM_AESKeyGenerateFromPassphrase(kPassphrase, sizeof kPassphrase - 1, salt, &block) != 0) return nullptr;
  return &kept.emplace(k, block).first->second;
}

void Private(const uint8_t* data, size_t size) {
  ComPrivateKey* priv = nullptr;
  if (ComPrivateKey_InitializePtr(nullptr, &priv) != 0) return;
  if (ComPrivateKey_FromBytes(priv, data, size) == 0) {
    std::vector<uint8_t> out(KEYFILE_WRITE_BUFFER);
    size_t len = out.size();
    if (ComPrivateKey_ToBytes(priv, out.data(), &len) != 0) abort();
    ComPrivateKey* again = nullptr;
    if (ComPrivateKey_InitializePtr(nullptr, &again) != 0) abort();
    if (ComPrivateKey_FromBytes(again, out.data(), len) != 0) abort();
    ComPrivateKey_DisposePtr(&again);
    if (priv->m_LockType == KEYFILE_LOCK_AES_256_CBC) {
      const LUM_AESKeyBlock* derived = DerivedFor(priv->m_Salt);
      if (derived) ComPrivateKey_UnlockWithKeyBlock(priv, derived);
    }
    ComPrivateKey_Printf(priv);
  }
  ComPrivateKey_DisposePtr(&priv);
}

void Public(const uint8_t* data, size_t size) {
  ComPublicKey* pub = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, &pub) != 0) return;
  if (ComPublicKey_FromBytes(pub, data, size) == 0) {
    std::vector<uint8_t> out(KEYFILE_WRITE_BUFFER);
    size_t len = out.size();
    if (ComPublicKey_ToBytes(pub, out.data(), &len) != 0) abort();
    ComPublicKey* again = nullptr;
    if (ComPublicKey_InitializePtr(nullptr, &again) != 0) abort();
    if (ComPublicKey_FromBytes(again, out.data(), len) != 0) abort();
    ComPublicKey_DisposePtr(&again);
    ComPublicKey_Printf(pub);
  }
  ComPublicKey_DisposePtr(&pub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ComKey* key = nullptr;
  if (ComKey_InitializePtr(&key) == 0) {
    ComKey_FromBytes(key, data, size);
    ComKey_DisposePtr(&key);
  }
  Private(data, size);
  Public(data, size);
  std::vector<uint8_t> p = Repaired(data, size, KEYFILE_PRIVATE_CHECK_SEED);
  Private(p.data(), p.size());
  std::vector<uint8_t> q = Repaired(data, size, KEYFILE_PUBLIC_CHECK_SEED);
  Public(q.data(), q.size());
  return 0;
}
