// Key file parsers on arbitrary bytes: the private and public layouts and the DER key
// import under them. A file that parses must serialise again and parse back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "security/privatekey.hpp"
#include "security/publickey.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parsers log every refusal; keep the fuzzer's output readable and fast.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  LUM_RSA_InitializeLib();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ComKey* key = nullptr;
  if (ComKey_InitializePtr(&key) == 0) {
    ComKey_FromBytes(key, data, size);
    ComKey_DisposePtr(&key);
  }

  ComPrivateKey* priv = nullptr;
  if (ComPrivateKey_InitializePtr(nullptr, &priv) == 0) {
    if (ComPrivateKey_FromBytes(priv, data, size) == 0) {
      std::vector<uint8_t> out(KEYFILE_WRITE_BUFFER);
      size_t len = out.size();
      if (ComPrivateKey_ToBytes(priv, out.data(), &len) != 0) abort();
      ComPrivateKey* again = nullptr;
      if (ComPrivateKey_InitializePtr(nullptr, &again) != 0) abort();
      if (ComPrivateKey_FromBytes(again, out.data(), len) != 0) abort();
      ComPrivateKey_DisposePtr(&again);
      if (priv->m_LockType == KEYFILE_LOCK_AES_256_CBC) ComPrivateKey_Unlock(priv, "fuzz");
      ComPrivateKey_Printf(priv);
    }
    ComPrivateKey_DisposePtr(&priv);
  }

  ComPublicKey* pub = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, &pub) == 0) {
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
  return 0;
}
