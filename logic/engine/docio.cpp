#include "logic/engine/docio.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tomcrypt.h>
#include <uuid/uuid.h>

#if __has_include("foundation/atomic_file.hpp")
#include "foundation/atomic_file.hpp"
#define LOGICS_HAVE_ATOMIC_FILE 1
#endif

int LogicsDoc_Load(const char* path, json_t** out, json_error_t* err) {
  json_error_t local;
  if (!err) err = &local;
  *out = nullptr;
  if (!path) return -2;
  json_t* doc = json_load_file(path, 0, err);
  if (doc) {
    *out = doc;
    return 0;
  }
  return json_error_code(err) == json_error_cannot_open_file ? -2 : -1;
}

int LogicsDoc_ErrorCode(const json_error_t* err) { return err ? static_cast<int>(json_error_code(err)) : 0; }

#ifndef LOGICS_HAVE_ATOMIC_FILE
// Same contract as the shared helper: temporary file beside the target, fsync, rename,
// fsync of the folder. Used only while the shared helper is not part of the build.
static int Logics_AtomicWrite(const char* path, const void* data, size_t size, uint32_t mode) {
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      errno = e;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  if (rename(tmp.c_str(), path) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  Logics_SyncFolderOf(path);
  return 0;
}
#endif

int LogicsDoc_Write(const char* path, const json_t* document, uint32_t mode) {
  if (!path || !document) return -1;
  char* text = json_dumps(document, JSON_INDENT(1));
  if (!text) return -1;
  size_t len = std::strlen(text);
#ifdef LOGICS_HAVE_ATOMIC_FILE
  int rc = AtomicFile_Write(path, text, len, mode);
#else
  int rc = Logics_AtomicWrite(path, text, len, mode);
#endif
  int e = errno;
  free(text);
  errno = e;
  return rc == 0 ? 0 : -2;
}

int LogicsDoc_MD5Hex(const json_t* value, char out[33]) {
  out[0] = 0;
  if (!value) return -1;
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  if (!text) return -1;
  hash_state md;
  unsigned char digest[16];
  md5_init(&md);
  md5_process(&md, reinterpret_cast<const unsigned char*>(text), static_cast<unsigned long>(std::strlen(text)));
  md5_done(&md, digest);
  free(text);
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  out[32] = 0;
  return 0;
}

int LogicsUuid_Parse(const char* text, uint8_t out[16]) {
  if (!text || std::strlen(text) != 36) return -1;
  uuid_t u;
  if (uuid_parse(text, u) != 0) return -1;
  std::memcpy(out, u, 16);
  return 0;
}

void LogicsUuid_Text(const uint8_t uuid[16], char out[37]) {
  uuid_t u;
  std::memcpy(u, uuid, 16);
  uuid_unparse_lower(u, out);
}

void LogicsUuid_New(uint8_t out[16]) {
  uuid_t u;
  uuid_generate_random(u);
  std::memcpy(out, u, 16);
}

int LogicsUuid_IsNil(const uint8_t uuid[16]) {
  for (int i = 0; i < 16; ++i)
    if (uuid[i]) return 0;
  return 1;
}

int Logics_PathExists(const char* path) {
  struct stat st;
  return path && lstat(path, &st) == 0;
}

int Logics_FolderCreate(const char* path) {
  if (!path || !*path) return -1;
  if (mkdir(path, 0777) == 0) return 0;
  struct stat st;
  if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}

void Logics_SyncFolderOf(const char* path) {
  std::string dir(path ? path : "");
  size_t slash = dir.find_last_of('/');
  dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : dir.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}
