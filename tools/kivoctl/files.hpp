#pragma once
// The site's file-transfer service: answers a controller's "req" (size, MD5 and path of a
// file it wants to publish) with a URL on its own small HTTP(S) server and a read and a
// write key, takes the PUT of exactly the announced bytes with the write key, and hands
// the stored file out to a GET with the read key. Files are kept as
// DIR/<controller>/<name>.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "update/dart.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace kivoctl {

inline constexpr const char* kFileServiceId = dartClient_ServiceId;
inline constexpr const char* kFileFunction = dartClient_Function;
// The largest file a controller publishes (its own limit).
inline constexpr uint64_t kFileMaxBytes = 10 * 1024 * 1024;
// Announced uploads waiting for their PUT; the oldest goes first when more come.
inline constexpr size_t kFilePendingLimit = 64;
inline constexpr size_t kFileKeyBytes = 16;

struct FileServiceOptions {
  std::string m_Folder;             // --files DIR; empty: no file service
  std::string m_Listen = "127.0.0.1:8443";
  std::string m_Cert, m_Key;        // PEM files; both empty: plain HTTP
};

// Answer codes of "req".
enum FileAnswer : uint8_t { kFileUpload = 0, kFileNotNeeded = 1, kFileRefused = 2 };

class FileService {
 public:
  explicit FileService(FileServiceOptions options) : m_Options(std::move(options)) {}
  ~FileService();
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  bool Start();
  // The body of the answer to a "req" body from `controller` (a bare identifier text).
  std::vector<uint8_t> Answer(const std::string& controller, const uint8_t* body, size_t size, std::string* note);

  // One JSON line per stored file under `folder`: {"controller","name","bytes","md5"}.
  static void List(const std::string& folder);

 private:
  struct Announced {
    std::string m_Path;      // where the bytes go
    uint64_t m_Size;
    uint8_t m_MD5[16];
    uint8_t m_ReadKey[kFileKeyBytes];
  };
  struct Stored {
    uint8_t m_MD5[16];
    uint8_t m_ReadKey[kFileKeyBytes];
  };
  struct Upload;


 public:
  // The HTTP server's steps (its thread): one call per request piece, and the end of a
  // request. false closes the connection.
  bool Step(MHD_Connection* c, const char* url, const char* method, const char* data, size_t* size, void** state);
  void Finish(void** state);

 private:
  bool Begin(MHD_Connection* c, const char* url, void** state);
  bool End(MHD_Connection* c, Upload* upload);
  bool Get(MHD_Connection* c, const char* url);
  std::string UrlFor(const std::string& relative) const;

  FileServiceOptions m_Options;
  MHD_Daemon* m_Daemon = nullptr;
  std::string m_CertPem, m_KeyPem;
  std::mutex m_Mutex;  // the HTTP server runs in a thread of its own
  std::map<std::string, Announced> m_Announced;  // by write key (hex)
  std::vector<std::string> m_Order;              // write keys, oldest first
  std::map<std::string, Stored> m_Stored;        // by relative path
};

}  // namespace kivoctl
