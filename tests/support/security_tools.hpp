#pragma once
// Helpers for the key and encryption tests: a private working directory, running the
// independent tools (openssl, the python key-file script) and byte-file access.
#include <cstdint>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with its content at the end. With enter=true
// the process works inside it (key files are named relative to the working
// directory) until the object goes away.
class SecTempDir {
 public:
  explicit SecTempDir(bool enter = true);
  ~SecTempDir();
  SecTempDir(const SecTempDir&) = delete;
  SecTempDir& operator=(const SecTempDir&) = delete;
  const std::string& Path() const { return m_Path; }
  std::string File(const std::string& name) const { return m_Path + "/" + name; }

 private:
  std::string m_Path;
  std::string m_OldCwd;
};

struct SecRunResult {
  int m_Exit = -1;       // exit status, or -1 when the command could not run
  std::string m_Output;  // standard output and standard error
};

// Runs a shell command line; only use it with paths made by the tests.
SecRunResult Sec_Run(const std::string& command);

std::vector<uint8_t> Sec_ReadFile(const std::string& path);
void Sec_WriteFile(const std::string& path, const std::vector<uint8_t>& data);
std::string Sec_Hex(const uint8_t* data, size_t n);
inline std::string Sec_Hex(const std::vector<uint8_t>& v) { return Sec_Hex(v.data(), v.size()); }
std::vector<uint8_t> Sec_Unhex(const std::string& hex);
// Mode bits (07777) of a file, or -1.
int Sec_FileMode(const std::string& path);
bool Sec_Exists(const std::string& path);

#ifdef KIVO_SOURCE_DIR
inline std::string Sec_KeyScript() {
  return std::string("/usr/bin/python3 ") + KIVO_SOURCE_DIR + "/tests/security/keyfiles.py";
}
#endif
