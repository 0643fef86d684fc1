/*
 * Replaces a file by filling a temporary sibling and renaming it over the target, and moves an
 * existing file out of the way under a second name. A write runs in a fixed order: fill, set the
 * mode, flush, close, rename, flush the folder. Both operations end in SyncFolder, because a
 * rename is a change to the folder and flushing the file alone does not make it durable.
 */
#include "foundation/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.hpp"
#include "foundation/files.hpp"

namespace {

// The folder that holds path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0, and substr(0, 0) would give an empty name that open() rejects.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int SyncFolder(const std::string& path) {
  int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  close(fd);
  return rc;
}

int WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that makes no progress counts as a failure, otherwise the loop could spin forever.
    if (n == 0) return -1;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int AtomicFile_Write(const char* path, const void* data, size_t size, mode_t mode) {
  if (!path || !*path || (!data && size > 0)) return AtomicFile_ErrArgs;
  if (strnlen(path, Files_BufferSize) >= Files_BufferSize) return AtomicFile_ErrArgs;
  std::string target(path);
  std::string temp = target + ".tmpXXXXXX";

  // mkostemp replaces the X characters in place, so from here on temp holds the real name for
  // unlink and rename. Lying beside the target keeps the rename within one folder.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return AtomicFile_ErrCreate;

  int result = AtomicFile_Ok;
  if (WriteAll(fd, static_cast<const unsigned char*>(data), size) != 0 || fchmod(fd, mode & 07777) != 0) {
    result = AtomicFile_ErrWrite;
  } else {
    int rc;
    do {
      rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) result = AtomicFile_ErrSync;
  }
  // close() can be the first to report a deferred write error.
  if (close(fd) != 0 && result == AtomicFile_Ok) result = AtomicFile_ErrWrite;
  if (result != AtomicFile_Ok) {
    unlink(temp.c_str());
    return result;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return AtomicFile_ErrRename;
  }
  // The new content is already in place under the target name, so there is no temporary file left
  // to remove on this failure.
  if (SyncFolder(target) != 0) return AtomicFile_ErrSyncDir;
  return AtomicFile_Ok;
}

int AtomicFile_SyncFolderOf(const char* path) { return path ? SyncFolder(path) : -1; }

int AtomicFile_SetAside(const char* path) {
  if (!path || !*path || strnlen(path, Files_BufferSize) >= Files_BufferSize) {
    wrintf("AtomicFile_SetAside: invalid path\r\n");
    return -1;
  }
  std::string target(path);
  std::string aside = target + ".bad";
  struct stat st{};
  // lstat looks at a symbolic link itself, as rename does, so even a dangling link is moved and
  // not reported as missing.
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return 1;
    wrintf("AtomicFile_SetAside(%s): %s\r\n", path, strerror(errno));
    return -1;
  }
  if (rename(target.c_str(), aside.c_str()) != 0) {
    wrintf("AtomicFile_SetAside(%s): %s\r\n", path, strerror(errno));
    return -1;
  }
  SyncFolder(target);
  wrintf("Unreadable file %s moved aside to %s\r\n", target.c_str(), aside.c_str());
  return 0;
}
