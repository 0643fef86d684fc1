#pragma once
// The service's key pair and the controllers' keys, kept in one folder (--keys DIR) and
// shared by every controller connection.
#include <map>
#include <string>
#include <vector>

struct ComPrivateKey;
struct ComPublicKey;

namespace kivoctl {

class ServiceKeys {
 public:
  explicit ServiceKeys(std::string folder) : m_Folder(std::move(folder)) {}
  ~ServiceKeys();
  ServiceKeys(const ServiceKeys&) = delete;
  ServiceKeys& operator=(const ServiceKeys&) = delete;

  // Makes the pair on first use, checks it and installs the key lookup of the sessions.
  bool Prepare();
  const std::string& Folder() const { return m_Folder; }
  std::string KeyPath(const std::string& id, const char* kind) const { return m_Folder + "/" + id + "." + kind; }
  // A fresh copy of one of the service's own private keys (its device owns it): the
  // authentication service's or the file-transfer service's; null when unusable.
  ComPrivateKey* LoadOwnPrivate(const char* id = nullptr) const;
  // True for the id of one of the service's own keys (only their public halves leave).
  static bool IsOwn(const char* id);
  // A controller stored a new public key (SetPublicKey) or pair (SetKey): the cached copy goes.
  void Replace(const std::string& id, ComPublicKey* key);

 private:
  static int Lookup(void* context, const char* uuidText, int mode, ComPublicKey** out);
  bool MakePair(const char* id);

  std::string m_Folder;
  std::map<std::string, ComPublicKey*> m_Peers;
  ComPublicKey* m_Own = nullptr;
  ComPublicKey* m_OwnFiles = nullptr;
};

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out);

}  // namespace kivoctl
