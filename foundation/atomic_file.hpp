#pragma once
#include <sys/types.h>

#include <cstddef>

// The one way to write a file that the controller reads back.
//
// AtomicFile_Write puts the bytes into a new temporary file beside the target
// ("<path>.tmpXXXXXX"), fsyncs it, renames it over the target and fsyncs the folder. A
// reader, or the next start after a crash or power cut, sees either the old file or the
// new one, never a mix or a short file. On any failure the temporary file is removed and
// the target is left as it was.
//
// The file gets exactly `mode` (not reduced by the umask). The temporary file is created
// 0600 and only widened once complete, so a secret is never readable by others, not even
// half-written.

inline constexpr mode_t AtomicFile_ModeDefault = 0644;
inline constexpr mode_t AtomicFile_ModeSecret = 0600;

// Result codes of AtomicFile_Write.
enum : int {
  AtomicFile_Ok = 0,
  AtomicFile_ErrArgs = -1,      // null path, null data with a size, or a path of 1024+ characters
  AtomicFile_ErrCreate = -2,    // the temporary file cannot be created (missing folder, no permission)
  AtomicFile_ErrWrite = -3,     // writing or setting the mode failed (disk full, file too large)
  AtomicFile_ErrSync = -4,      // fsync of the file failed
  AtomicFile_ErrRename = -5,    // rename over the target failed
  AtomicFile_ErrSyncDir = -6,   // the file is in place, but the folder could not be fsynced
};

int AtomicFile_Write(const char* path, const void* data, size_t size, mode_t mode = AtomicFile_ModeDefault);

// fsyncs the folder that holds path, so that a rename or unlink in it is durable. 0, or -1.
int AtomicFile_SyncFolderOf(const char* path);

// Moves an existing file that could not be parsed to "<path>.bad" (replacing an older one),
// so that a default written in its place never destroys it. The move is logged.
// 0 moved; 1 no such file; -1 failure (logged).
int AtomicFile_SetAside(const char* path);
