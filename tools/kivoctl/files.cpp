#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common.hpp"
#include "foundation/md5.hpp"
#include "security/random.hpp"

namespace kivoctl {

struct FileService::Upload {
  int m_Status = 0;        // an HTTP status to answer at the end, 0 while all is well
  std::string m_Key;       // write key (hex)
  Announced m_Announced{};
  std::string m_Temp;
  int m_Fd = -1;
  uint64_t m_Received = 0;
  MD5Context m_MD5{};
};

namespace {

constexpr const char kPrefix[] = "/files/";

std::string HexKey(const uint8_t* key) { return Hex(key, kFileKeyBytes); }

// [A-Za-z0-9._-], nothing else, never "." or "..": what may name a folder or file here.
std::string SafeName(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-';
    out += ok ? c : '_';
  }
  if (out.empty() || out == "." || out == ".." || out.size() > 128) return "";
  return out;
}

bool ReadText(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

MHD_Result Reply(MHD_Connection* c, unsigned status, const char* text) {
  MHD_Response* r = MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Content-Type", "text/plain");
  MHD_Result rc = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return rc;
}

// "/files/<controller>/<name>": the relative path, or "" for anything else.
std::string Relative(const char* url) {
  std::string u = url ? url : "";
  if (u.compare(0, strlen(kPrefix), kPrefix) != 0) return "";
  std::string rest = u.substr(strlen(kPrefix));
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return "";
  std::string controller = rest.substr(0, slash), name = rest.substr(slash + 1);
  if (SafeName(controller) != controller || SafeName(name) != name) return "";
  return controller + "/" + name;
}

MHD_Result OnRequest(void* self, MHD_Connection* c, const char* url, const char* method, const char*, const char* data,
                     size_t* size, void** state) {
  return static_cast<FileService*>(self)->Step(c, url, method, data, size, state) ? MHD_YES : MHD_NO;
}

void OnCompleted(void* self, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  static_cast<FileService*>(self)->Finish(state);
}

}  // namespace

FileService::~FileService() {
  if (m_Daemon) MHD_stop_daemon(m_Daemon);
}

bool FileService::Start() {
  if (m_Options.m_Folder.empty()) return true;
  mkdir(m_Options.m_Folder.c_str(), 0700);
  const bool tls = !m_Options.m_Cert.empty();
  if (tls && (!ReadText(m_Options.m_Cert, &m_CertPem) || !ReadText(m_Options.m_Key, &m_KeyPem))) {
    fprintf(stderr, "kivoctl: cannot read --files-cert/--files-key\n");
    return false;
  }
  size_t colon = m_Options.m_Listen.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int port = colon == std::string::npos ? 0 : atoi(m_Options.m_Listen.c_str() + colon + 1);
  if (colon == std::string::npos || port <= 0 || port > 65535 ||
      inet_pton(AF_INET, m_Options.m_Listen.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    fprintf(stderr, "kivoctl: --files-listen wants ADDRESS:PORT\n");
    return false;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG | (tls ? MHD_USE_TLS : 0);
  if (tls) {
    m_Daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, OnRequest, this, MHD_OPTION_SOCK_ADDR, &a,
                                MHD_OPTION_HTTPS_MEM_KEY, m_KeyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
                                m_CertPem.c_str(), MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, this,
                                MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  } else {
    m_Daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, OnRequest, this, MHD_OPTION_SOCK_ADDR, &a,
                                MHD_OPTION_NOTIFY_COMPLETED, OnCompleted, this, MHD_OPTION_CONNECTION_TIMEOUT, 30u,
                                MHD_OPTION_END);
  }
  if (!m_Daemon) {
    fprintf(stderr, "kivoctl: cannot serve files on %s\n", m_Options.m_Listen.c_str());
    return false;
  }
  Emit(json_pack("{s:s, s:s, s:s}", "event", "files", "listen", m_Options.m_Listen.c_str(), "folder",
                 m_Options.m_Folder.c_str()));
  return true;
}

std::string FileService::UrlFor(const std::string& relative) const {
  return std::string(m_Options.m_Cert.empty() ? "http" : "https") + "://" + m_Options.m_Listen + kPrefix + relative;
}

std::vector<uint8_t> FileService::Answer(const std::string& controller, const uint8_t* body, size_t size,
                                         std::string* note) {
  std::vector<uint8_t> refused = {1, kFileRefused};
  // 1, size (u32), 1, MD5, path with its NUL.
  if (size < 23 || body[0] != 1 || body[5] != 1 || !memchr(body + 22, 0, size - 22)) {
    *note = "malformed request";
    return refused;
  }
  const uint64_t announced = (uint64_t{body[1]} << 24) | (uint64_t{body[2]} << 16) | (uint64_t{body[3]} << 8) | body[4];
  std::string path(reinterpret_cast<const char*>(body + 22));
  std::string name = SafeName(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
  std::string folder = SafeName(controller);
  if (announced > kFileMaxBytes || name.empty() || folder.empty()) {
    *note = "refused: " + path;
    return refused;
  }
  const std::string relative = folder + "/" + name;
  const std::string url = UrlFor(relative);
  std::vector<uint8_t> answer = {1, kFileUpload};
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto stored = m_Stored.find(relative);
  if (stored != m_Stored.end() && memcmp(stored->second.m_MD5, body + 6, 16) == 0) {
    answer[1] = kFileNotNeeded;
    answer.insert(answer.end(), url.begin(), url.end());
    answer.push_back(0);
    answer.insert(answer.end(), stored->second.m_ReadKey, stored->second.m_ReadKey + kFileKeyBytes);
    *note = "not needed: " + relative;
    return answer;
  }
  Announced a;
  a.m_Path = m_Options.m_Folder + "/" + relative;
  a.m_Size = announced;
  memcpy(a.m_MD5, body + 6, 16);
  uint8_t writeKey[kFileKeyBytes];
  Random_Bytes(a.m_ReadKey, kFileKeyBytes);
  Random_Bytes(writeKey, kFileKeyBytes);
  if (m_Order.size() >= kFilePendingLimit) {
    m_Announced.erase(m_Order.front());
    m_Order.erase(m_Order.begin());
  }
  m_Announced[HexKey(writeKey)] = a;
  m_Order.push_back(HexKey(writeKey));
  answer.insert(answer.end(), url.begin(), url.end());
  answer.push_back(0);
  answer.insert(answer.end(), a.m_ReadKey, a.m_ReadKey + kFileKeyBytes);
  answer.insert(answer.end(), writeKey, writeKey + kFileKeyBytes);
  *note = "upload wanted: " + relative;
  return answer;
}

bool FileService::Step(MHD_Connection* c, const char* url, const char* method, const char* data, size_t* size,
                       void** state) {
  if (strcmp(method, "GET") == 0) return Get(c, url);
  if (strcmp(method, "PUT") != 0) return Reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "PUT or GET\n") == MHD_YES;
  auto* up = static_cast<Upload*>(*state);
  if (!up) return Begin(c, url, state);
  if (*size > 0) {
    // Bytes past the announced length are never kept.
    if (up->m_Status == 0 && up->m_Received + *size > up->m_Announced.m_Size) up->m_Status = MHD_HTTP_BAD_REQUEST;
    if (up->m_Status == 0 && write(up->m_Fd, data, *size) != static_cast<ssize_t>(*size)) {
      up->m_Status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (up->m_Status == 0) MD5_Update(&up->m_MD5, data, *size);
    up->m_Received += *size;
    *size = 0;
    return true;
  }
  return End(c, up);
}

bool FileService::Begin(MHD_Connection* c, const char* url, void** state) {
  const char* key = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "key");
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const std::string relative = Relative(url);
  auto* up = new Upload;
  *state = up;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = key ? m_Announced.find(key) : m_Announced.end();
    if (relative.empty() || it == m_Announced.end() || it->second.m_Path != m_Options.m_Folder + "/" + relative) {
      up->m_Status = MHD_HTTP_FORBIDDEN;
    } else {
      up->m_Key = key;
      up->m_Announced = it->second;
    }
  }
  // Refused at once, before a byte of the body is read.
  if (up->m_Status) return Reply(c, up->m_Status, "wrong key\n") == MHD_YES;
  char* end = nullptr;
  unsigned long long announced = length ? strtoull(length, &end, 10) : 0;
  if (!length || *end || announced != up->m_Announced.m_Size) {
    up->m_Status = MHD_HTTP_BAD_REQUEST;
    return Reply(c, up->m_Status, "length differs from the announced one\n") == MHD_YES;
  }
  const std::string folder = up->m_Announced.m_Path.substr(0, up->m_Announced.m_Path.rfind('/'));
  mkdir(folder.c_str(), 0700);
  up->m_Temp = up->m_Announced.m_Path + ".part";
  up->m_Fd = open(up->m_Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (up->m_Fd < 0) {
    up->m_Status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    return Reply(c, up->m_Status, "cannot store\n") == MHD_YES;
  }
  MD5_Init(&up->m_MD5);
  return true;
}

bool FileService::End(MHD_Connection* c, Upload* up) {
  if (up->m_Status) return Reply(c, up->m_Status, "refused\n") == MHD_YES;
  uint8_t md5[16];
  MD5_Final(md5, &up->m_MD5);
  const bool whole = up->m_Received == up->m_Announced.m_Size && memcmp(md5, up->m_Announced.m_MD5, 16) == 0;
  bool stored = whole && fsync(up->m_Fd) == 0;
  close(up->m_Fd);
  up->m_Fd = -1;
  stored = stored && rename(up->m_Temp.c_str(), up->m_Announced.m_Path.c_str()) == 0;
  if (!stored) {
    unlink(up->m_Temp.c_str());
    up->m_Status = whole ? MHD_HTTP_INTERNAL_SERVER_ERROR : MHD_HTTP_CONFLICT;
    return Reply(c, up->m_Status, "not the announced content\n") == MHD_YES;
  }
  up->m_Temp.clear();
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Stored s;
    memcpy(s.m_MD5, md5, 16);
    memcpy(s.m_ReadKey, up->m_Announced.m_ReadKey, kFileKeyBytes);
    m_Stored[up->m_Announced.m_Path.substr(m_Options.m_Folder.size() + 1)] = s;
    m_Announced.erase(up->m_Key);
    m_Order.erase(std::remove(m_Order.begin(), m_Order.end(), up->m_Key), m_Order.end());
  }
  return Reply(c, MHD_HTTP_CREATED, "stored\n") == MHD_YES;
}

void FileService::Finish(void** state) {
  auto* up = static_cast<Upload*>(*state);
  if (!up) return;
  // A connection cut before the end leaves nothing behind.
  if (up->m_Fd >= 0) close(up->m_Fd);
  if (!up->m_Temp.empty()) unlink(up->m_Temp.c_str());
  delete up;
  *state = nullptr;
}

bool FileService::Get(MHD_Connection* c, const char* url) {
  const std::string relative = Relative(url);
  const char* key = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "key");
  bool allowed = false;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Stored.find(relative);
    allowed = !relative.empty() && it != m_Stored.end() && key && HexKey(it->second.m_ReadKey) == key;
  }
  if (!allowed) return Reply(c, MHD_HTTP_FORBIDDEN, "wrong key\n") == MHD_YES;
  int fd = open((m_Options.m_Folder + "/" + relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return Reply(c, MHD_HTTP_NOT_FOUND, "gone\n") == MHD_YES;
  }
  MHD_Response* r = MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd);
  MHD_Result rc = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return rc == MHD_YES;
}

void FileService::List(const std::string& folder) {
  DIR* top = opendir(folder.c_str());
  if (!top) return;
  std::vector<std::string> controllers;
  while (dirent* e = readdir(top)) {
    if (e->d_name[0] != '.') controllers.push_back(e->d_name);
  }
  closedir(top);
  std::sort(controllers.begin(), controllers.end());
  for (const std::string& controller : controllers) {
    DIR* d = opendir((folder + "/" + controller).c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n[0] != '.' && (n.size() < 5 || n.compare(n.size() - 5, 5, ".part") != 0)) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string bytes;
      if (!ReadText(folder + "/" + controller + "/" + name, &bytes)) continue;
      Emit(json_pack("{s:s, s:s, s:I, s:s}", "controller", controller.c_str(), "name", name.c_str(), "bytes",
                     static_cast<json_int_t>(bytes.size()), "md5", MD5_HashToString(bytes.data(), bytes.size())));
    }
  }
}

}  // namespace kivoctl
