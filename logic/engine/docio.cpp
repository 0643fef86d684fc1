/*
 * Wraps jansson, libuuid, the MD5 helper and POSIX file calls, turning their results into small
 * integer codes or flags. No function here keeps state between calls, so they can be used in any
 * order.
 */
#include "logic/engine/docio.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uuid/uuid.h>

#include "foundation/atomic_file.hpp"
#include "foundation/json.hpp"
#include "foundation/md5.hpp"

int LogicsDoc_Load(const char* path, json_t** out, json_error_t* err) {
  json_error_t local;
  // The error record is needed even when the caller passes none, because its code decides between
  // -2 and -1 below.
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

int LogicsDoc_Write(const char* path, const json_t* document, uint32_t mode) {
  if (!path || !document) return -1;
  int rc = Json_SaveAtomic(document, path, JSON_INDENT(1), mode);
  if (rc == -1) return -1;  // not dumpable, or the path refused
  return rc == 0 ? 0 : -2;
}

int LogicsDoc_MD5Hex(const json_t* value, char out[33]) {
  out[0] = 0;
  if (!value) return -1;
  // JSON_ENCODE_ANY lets a bare string or number be hashed as well. Keys are not sorted, so the
  // same members held in another order give another digest.
  char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  if (!text) return -1;
  uint8_t digest[MD5_DigestSize];
  int rc = MD5_Hash(text, std::strlen(text), digest);
  free(text);
  if (rc != 0) return -1;
  MD5_DigestToHex(digest, out);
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
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  struct stat st;
  return path && lstat(path, &st) == 0;
}

int Logics_FolderCreate(const char* path) {
  if (!path || !*path) return -1;
  if (mkdir(path, 0777) == 0) return 0;
  struct stat st;
  // EEXIST is also reported for a plain file, hence the directory test; stat follows links, so a
  // link to a folder is accepted.
  if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}

void Logics_SyncFolderOf(const char* path) { AtomicFile_SyncFolderOf(path); }
