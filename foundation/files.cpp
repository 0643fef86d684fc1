#include "foundation/files.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log.hpp"
#include "foundation/md5.hpp"

char g_StringBuffer[Files_BufferSize];
char g_FolderBuffer[Files_BufferSize];

namespace {
constexpr size_t kHashPiece = 8192;
}

const char* Files_SetFolderBuffer(const char* path) {
  if (!path) path = "";
  size_t len = strnlen(path, Files_BufferSize);
  if (len >= Files_BufferSize) {
    memset(g_FolderBuffer, 0, sizeof g_FolderBuffer);
    return nullptr;
  }
  // The path may already lie in g_FolderBuffer (a caller passing a result of
  // Folder_GetFullPath back in), so move before clearing the tail.
  memmove(g_FolderBuffer, path, len);
  memset(g_FolderBuffer + len, 0, sizeof g_FolderBuffer - len);
  return g_FolderBuffer;
}

int File_Open(FILE** file, const char* path, const char* mode) {
  if (!file) return -1;
  *file = nullptr;
  const char* shownPath = path ? path : "";
  const char* shownMode = mode ? mode : "";
  const char* copy = Files_SetFolderBuffer(path);
  int err = ENAMETOOLONG;
  if (copy && mode) {
    *file = fopen(copy, mode);
    if (*file) return 0;
    err = errno;
  } else if (!mode) {
    err = EINVAL;
  }
  Log_Printf("File_Open(%s, %s): %s\r\n", shownPath, shownMode, strerror(err));
  return -1;
}

int32_t File_GetSize(FILE* file) {
  if (!file) return -1;
  // The size is the offset of the end, so the position moves there and back to the start;
  // File_ReadAll relies on that rewind.
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  if (fseeko(file, 0, SEEK_SET) != 0) return -1;
  if (end < 0 || end > INT32_MAX) return -1;
  return static_cast<int32_t>(end);
}

int File_ReadAll(FILE* file, void* buffer, int32_t max) {
  if (!buffer) return 1;
  int32_t length = File_GetSize(file);
  if (length < 0) return -1;
  if (length == 0 || max <= 0) return 0;
  size_t want = static_cast<size_t>(length < max ? length : max);
  size_t got = 0;
  char* out = static_cast<char*>(buffer);
  while (got < want) {
    size_t n = fread(out + got, 1, want - got, file);
    if (n == 0) break;
    got += n;
  }
  return static_cast<int>(got);
}

int File_Rename(const char* oldPath, const char* newPath) {
  const char* from = oldPath ? oldPath : "";
  const char* to = newPath ? newPath : "";
  if (strnlen(from, Files_BufferSize) >= Files_BufferSize || strnlen(to, Files_BufferSize) >= Files_BufferSize) {
    Log_Printf("Rename failed: %s\r\n", strerror(ENAMETOOLONG));
    return -1;
  }
  std::string target(to);  // the new path may lie in g_FolderBuffer
  const char* source = Files_SetFolderBuffer(from);
  int rc = rename(source, target.c_str());
  if (rc != 0) Log_Printf("Rename failed: %s\r\n", strerror(errno));
  return rc;
}

namespace {

// Hashes from the current position to the end. 0 or -5.
int HashStream(FILE* file, uint8_t digest[16]) {
  MD5Context context;
  MD5_Init(&context);
  unsigned char piece[kHashPiece];
  for (;;) {
    size_t n = fread(piece, 1, sizeof piece, file);
    if (n > 0) MD5_Update(&context, piece, n);
    // A short read means end of file or an error, and ferror tells which. A file of 16384 bytes
    // takes three reads, the last yielding 0. On an error the digest is left unwritten.
    if (n < sizeof piece) {
      if (ferror(file)) return -5;
      break;
    }
  }
  MD5_Final(digest, &context);
  return 0;
}

}  // namespace

int File_Hash(FILE* file, const char* path, uint8_t digest[16]) {
  if (!digest) return -1;
  // An open file takes precedence over the path, which is then ignored.
  if (file) {
    off_t saved = ftello(file);
    if (saved < 0) saved = 0;
    if (fseeko(file, 0, SEEK_SET) != 0) return -3;
    int rc = HashStream(file, digest);
    // Reading to the end set the end-of-file flag; it is cleared and the old position restored,
    // after a read error too.
    clearerr(file);
    fseeko(file, saved, SEEK_SET);
    return rc;
  }
  if (!path) return -1;
  const char* copy = Files_SetFolderBuffer(path);
  if (!copy) return -2;
  FILE* f = fopen(copy, "rbe");
  if (!f) return -2;
  int rc = HashStream(f, digest);
  fclose(f);
  return rc;
}

int Folder_Create(const char* path) {
  const char* shown = path ? path : "";
  const char* copy = Files_SetFolderBuffer(path);
  int result = -1;
  if (copy) {
    if (mkdir(copy, 0777) == 0) {
      result = 0;
    } else if (errno == EEXIST) {
      struct stat st{};
      // Something of that name that is not a folder is no use to a caller wanting one.
      result = (stat(copy, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : -1;
    }
  }
  Log_Printf("Folder_Create(%s): %i\r\n", shown, result);
  return result;
}

const char* Folder_GetFullPath(const char* path) {
  const char* copy = Files_SetFolderBuffer(path);
  // After a refusal the buffer is already zeroed, so the fallback is an empty text, not an old
  // path.
  return copy ? copy : g_FolderBuffer;
}
