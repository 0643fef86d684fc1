#include "security/devicekey.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/log.hpp"
#include "security/keyfile.hpp"
#include "security/keyreader.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"
#include "security/random.hpp"

const char DeviceKey_PassphraseAlphabet[89] =
    "!#$&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|";

namespace {

constexpr size_t kPathMax = 256;
// Leaves out the terminating NUL of the array. Counting it, as 89, would map byte 88 to NUL, and
// ComPrivateKey_Generate refuses a passphrase containing one.
constexpr size_t kAlphabetSize = 88;

// Both records of one key pair, released on every way out.
struct KeyPair {
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  ~KeyPair() {
    ComPrivateKey_DisposePtr(&priv);
    ComPublicKey_DisposePtr(&pub);
  }
};

bool Exists(const char* path) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling one still counts as present. Any error, not just a
  // missing file, reads as absent.
  return lstat(path, &st) == 0;
}

// A public key file lost after its private key was written (a crash between the two
// writes) is made again from the private key; without it the key cannot be announced.
void RestorePublicKey(ComPrivateKey* priv) {
  char path[kPathMax];
  KeyFile_PublicPath(priv->m_IDText, path, sizeof path);
  if (Exists(path)) return;
  wrintf("Public key file missing for ID: %s, writing it again\r\n", priv->m_IDText);
  ComPublicKey* pub = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, &pub) != 0) return;
  int r = ComPrivateKey_ExportPublicKey(priv, pub);
  if (r != 0) {
    Log_Printf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", r);
  } else {
    r = ComPublicKey_SaveToFile(pub, nullptr);
    if (r != 0) Log_Printf("ComPublicKey_SaveToFile failed with error code: %i\r\n", r);
  }
  ComPrivateKey_DropUnlocked(priv);
  ComPublicKey_DisposePtr(&pub);
}

}  // namespace

// Byte 200 gives 200 - 2 * 88 = 24, the character ';'. Writes exactly n characters and no
// terminator.
void DeviceKey_MapPassphrase(const unsigned char* random, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) out[i] = DeviceKey_PassphraseAlphabet[random[i] % kAlphabetSize];
}

int ComPrivateKey_Generate(const char* idText, const char* passphrase, size_t passphraseLength) {
  uint8_t id[16];
  char canonical[37];
  if (KeyID_Parse(idText, id, canonical) != 0 || passphrase == nullptr || passphraseLength == 0 ||
      memchr(passphrase, '\0', passphraseLength) != nullptr)
    return -1;
  std::string pass(passphrase, passphraseLength);

  KeyPair pair;
  int r = ComPrivateKey_InitializePtr(canonical, &pair.priv);
  if (r == 1) {
    Log_Printf("Private key already exists for ID: %s\r\n", canonical);
    return 1;
  }
  if (r < 0) {
    Log_Printf("ComPrivateKey_InitializePtr failed with error code: %i\r\n", r);
    return -2;
  }
  r = ComPublicKey_InitializePtr(canonical, &pair.pub);
  if (r == 1) {
    Log_Printf("Public key already exists for ID: %s\r\n", canonical);
    return 1;
  }
  if (r < 0) {
    Log_Printf("ComPublicKey_InitializePtr failed with error code: %i\r\n", r);
    return -2;
  }

  r = ComPrivateKey_GenerateKey(pair.priv, ComKey_Size_1024);
  if (r != 0) return r == -1 || r == -2 ? -2 : r;  // -3 generation, -4 export

  r = ComPrivateKey_Lock(pair.priv, passphrase, passphraseLength);
  if (r != 0) {
    wrintf("ComPrivateKey_Lock: %i\r\n", r);
    return -5;
  }
  // Unlocking with the same passphrase proves the stored form can be opened again.
  bool reopened = ComPrivateKey_Unlock(pair.priv, pass.c_str()) != nullptr;
  KeyFile_Wipe(pass.data(), pass.size());
  if (!reopened) {
    Log_Puts("ComPrivateKey_SoftUnlock failed\r\n");
    return -6;
  }
  r = ComPrivateKey_ExportPublicKey(pair.priv, pair.pub);
  if (r != 0) {
    Log_Printf("ComPrivateKey_ExportPublicKey failed with error code: %i\r\n", r);
    return -7;
  }
  pair.priv->m_Mail[0] = '\0';
  pair.pub->m_Mail[0] = '\0';
  ComPrivateKey_DropUnlocked(pair.priv);

  // Private first: a public file without its private key could never be completed,
  // while the reverse is repaired at the next start.
  r = ComPrivateKey_SaveToFile(pair.priv, nullptr);
  if (r != 0) {
    Log_Printf("ComPrivateKey_SaveToFile failed with error code: %i\r\n", r);
    return -8;
  }
  r = ComPublicKey_SaveToFile(pair.pub, nullptr);
  if (r != 0) {
    Log_Printf("ComPublicKey_SaveToFile failed with error code: %i\r\n", r);
    return -9;
  }
  ComPublicKey_Printf(pair.pub);
  return 0;
}

void KivoCore_InitDeviceKey(const char* deviceIdText) {
  const char* idText = deviceIdText ? deviceIdText : "";
  ComPrivateKey* existing = nullptr;
  int r = ComPrivateKey_InitializePtr(idText, &existing);
  Log_Printf("ComPrivateKey_InitializePtr(%s): %i\r\n", idText, r);
  if (r == 1) RestorePublicKey(existing);
  ComPrivateKey_DisposePtr(&existing);
  if (r != 0) return;

  char pwdPath[kPathMax];
  KeyFile_PasswordPath(idText, pwdPath, sizeof pwdPath);
  char passphrase[KEYFILE_PASSPHRASE_CHARS + 1] = {};
  size_t passphraseLength = 0;
  if (Exists(pwdPath)) {
    std::vector<uint8_t> file;
    int rr = KeyFile_ReadAll(pwdPath, KEYFILE_MAX_READ, file, nullptr);
    if (rr == 0 && memchr(file.data(), '\0', file.size() < KEYFILE_PASSPHRASE_CHARS ? file.size()
                                                                                      : KEYFILE_PASSPHRASE_CHARS) ==
                       nullptr) {
      passphraseLength = file.size() < KEYFILE_PASSPHRASE_CHARS ? file.size() : KEYFILE_PASSPHRASE_CHARS;
      memcpy(passphrase, file.data(), passphraseLength);
      Log_Printf("Using existing password from file: %s\r\n", pwdPath);
    } else {
      Log_Printf("Failed to read password from file: %s\r\n", pwdPath);
      // An empty file holds no passphrase and no key was ever locked with it (there
      // is no private key): set it aside so a new one can be made.
      if (rr == -2) AtomicFile_SetAside(pwdPath);
    }
    KeyFile_Wipe(file.data(), file.size());
  }
  if (passphraseLength == 0) {
    unsigned char random[KEYFILE_PASSPHRASE_CHARS];
    if (Random_SystemBytes(random, sizeof random) != 0 ||
        (DeviceKey_MapPassphrase(random, sizeof random, passphrase),
         KeyFile_CreateExclusive(pwdPath, reinterpret_cast<const uint8_t*>(passphrase), sizeof random) != 0)) {
      KeyFile_Wipe(random, sizeof random);
      KeyFile_Wipe(passphrase, sizeof passphrase);
      Log_Printf("Failed to write password to file: %s\r\n", pwdPath);
      return;
    }
    KeyFile_Wipe(random, sizeof random);
    passphraseLength = KEYFILE_PASSPHRASE_CHARS;
  }

  r = ComPrivateKey_Generate(idText, passphrase, passphraseLength);
  KeyFile_Wipe(passphrase, sizeof passphrase);
  if (r < 0) Log_Printf("ComPrivateKey_Generate failed with error code: %i\r\n", r);
}
