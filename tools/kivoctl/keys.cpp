#include "keys.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common.hpp"
#include "files.hpp"
#include "dide/session.hpp"
#include "foundation/uuid.hpp"
#include "security/keyfile.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"

namespace kivoctl {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  int err = 0;
  return KeyFile_ReadAll(path.c_str(), KEYFILE_MAX_READ, out, &err) == 0;
}

ServiceKeys::~ServiceKeys() {
  dIdeSession_SetKeyLookup(nullptr, nullptr);
  for (auto& k : m_Peers) ComPublicKey_DisposePtr(&k.second);
  ComPublicKey_DisposePtr(&m_Own);
  ComPublicKey_DisposePtr(&m_OwnFiles);
}

bool ServiceKeys::MakePair(const char* id) {
  const std::string priv = KeyPath(id, "private");
  const std::string pub = KeyPath(id, "public");
  struct stat st;
  if (stat(priv.c_str(), &st) == 0) return true;
  // First use: a key pair of the size the controllers use. The private file stays
  // unlocked, mode 0600, in the operator's key folder.
  ComPrivateKey* key = nullptr;
  ComPrivateKey_InitializePtr(nullptr, &key);
  if (key == nullptr || ComPrivateKey_SetID(key, id) != 0 || ComPrivateKey_GenerateKey(key, ComKey_Size_1024) != 0 ||
      ComPrivateKey_SaveToFile(key, priv.c_str()) != 0) {
    fprintf(stderr, "kivoctl: cannot make the service key in %s\n", m_Folder.c_str());
    ComPrivateKey_DisposePtr(&key);
    return false;
  }
  ComPublicKey* p = nullptr;
  ComPublicKey_InitializePtr(nullptr, &p);
  if (p == nullptr || ComPrivateKey_ExportPublicKey(key, p) != 0 || ComPublicKey_SaveToFile(p, pub.c_str()) != 0) {
    fprintf(stderr, "kivoctl: cannot write %s\n", pub.c_str());
    ComPrivateKey_DisposePtr(&key);
    ComPublicKey_DisposePtr(&p);
    return false;
  }
  ComPrivateKey_DisposePtr(&key);
  ComPublicKey_DisposePtr(&p);
  return true;
}

bool ServiceKeys::IsOwn(const char* id) {
  return std::strcmp(id, kAuthServiceId) == 0 || std::strcmp(id, kFileServiceId) == 0;
}

bool ServiceKeys::Prepare() {
  mkdir(m_Folder.c_str(), 0700);
  if (!MakePair(kAuthServiceId) || !MakePair(kFileServiceId)) return false;
  for (const char* id : {kAuthServiceId, kFileServiceId}) {
    ComPrivateKey* check = LoadOwnPrivate(id);
    if (check == nullptr) {
      fprintf(stderr, "kivoctl: %s does not hold a usable key\n", KeyPath(id, "private").c_str());
      return false;
    }
    ComPrivateKey_DisposePtr(&check);
    ComPublicKey*& own = std::strcmp(id, kAuthServiceId) == 0 ? m_Own : m_OwnFiles;
    std::vector<uint8_t> bytes;
    ComPublicKey_InitializePtr(nullptr, &own);
    if (!ReadWholeFile(KeyPath(id, "public"), bytes) || own == nullptr ||
        ComPublicKey_FromBytes(own, bytes.data(), bytes.size()) != 0) {
      fprintf(stderr, "kivoctl: %s does not hold a public key\n", KeyPath(id, "public").c_str());
      return false;
    }
  }
  dIdeSession_SetKeyLookup(this, Lookup);
  return true;
}

ComPrivateKey* ServiceKeys::LoadOwnPrivate(const char* id) const {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(KeyPath(id ? id : kAuthServiceId, "private"), bytes)) return nullptr;
  ComPrivateKey* key = nullptr;
  ComPrivateKey_InitializePtr(nullptr, &key);
  if (key == nullptr || ComPrivateKey_FromBytes(key, bytes.data(), bytes.size()) != 0 || key->m_Key == nullptr) {
    ComPrivateKey_DisposePtr(&key);
    return nullptr;
  }
  return key;
}

void ServiceKeys::Replace(const std::string& id, ComPublicKey* key) {
  auto it = m_Peers.find(id);
  if (it != m_Peers.end()) {
    ComPublicKey_DisposePtr(&it->second);
    m_Peers.erase(it);
  }
  if (key != nullptr) m_Peers[id] = key;
}

int ServiceKeys::Lookup(void* context, const char* uuidText, int /*mode*/, ComPublicKey** out) {
  auto* self = static_cast<ServiceKeys*>(context);
  *out = nullptr;
  if (std::strcmp(uuidText, kAuthServiceId) == 0 || std::strcmp(uuidText, kFileServiceId) == 0) {
    *out = std::strcmp(uuidText, kAuthServiceId) == 0 ? self->m_Own : self->m_OwnFiles;
    return 0;
  }
  auto it = self->m_Peers.find(uuidText);
  if (it == self->m_Peers.end()) {
    std::vector<uint8_t> bytes;
    uint8_t parsed[uuid_OutputSize];
    if (uuid_Parse(parsed, uuidText) != 0 || !ReadWholeFile(self->KeyPath(uuidText, "public"), bytes)) return -1;
    ComPublicKey* key = nullptr;
    ComPublicKey_InitializePtr(nullptr, &key);
    if (key == nullptr || ComPublicKey_FromBytes(key, bytes.data(), bytes.size()) != 0) {
      ComPublicKey_DisposePtr(&key);
      return -1;
    }
    it = self->m_Peers.emplace(uuidText, key).first;
  }
  *out = it->second;
  return 0;
}

}  // namespace kivoctl
