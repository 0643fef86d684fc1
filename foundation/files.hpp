#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Files and folders, and the two shared text buffers.
//
// g_StringBuffer is where callers compose names and paths ("%s/%s.json"); g_FolderBuffer
// holds the copy of the path that the last file operation worked on. A text returned in
// one of them is valid until the next call of the same kind. Both are single-thread only.
//
// A path of null stands for the empty path. A path that does not fit the 1024-byte buffer
// (1024 characters or more) is refused, never cut: a cut path names another file.

inline constexpr size_t Files_BufferSize = 1024;

extern char g_StringBuffer[Files_BufferSize];
extern char g_FolderBuffer[Files_BufferSize];

// Clears g_FolderBuffer and copies the path into it (the path may itself lie in
// g_FolderBuffer or g_StringBuffer). Returns g_FolderBuffer, or null when the path is too
// long (g_FolderBuffer is then empty).
const char* Files_SetFolderBuffer(const char* path);

// Opens a file with an fopen mode. 0 with *file set, or -1 (*file null); a failure prints
// "File_Open(%s, %s): %s\r\n" with the path, the mode and the system's error text.
int File_Open(FILE** file, const char* path, const char* mode);

// Length in bytes; the position is left at the start of the file. -1 when the length
// cannot be determined (or does not fit 31 bits).
int32_t File_GetSize(FILE* file);

// Reads min(length, max) bytes from the start of the file into buffer. The count read;
// 1 when buffer is null; -1 when the length cannot be determined; 0 for an empty file or
// max <= 0. A read that yields nothing ends the reading early.
int File_ReadAll(FILE* file, void* buffer, int32_t max);

// 0, or the negative result of rename(2); a failure prints "Rename failed: %s\r\n".
int File_Rename(const char* oldPath, const char* newPath);

// MD5 of a whole file, read in pieces of 8192 bytes. With an open file its position is kept;
// otherwise the path is opened ("rb"), hashed and closed.
// 0; -1 neither file nor path; -2 the path cannot be opened; -3 seek to the start failed;
// -5 read error.
int File_Hash(FILE* file, const char* path, uint8_t digest[16]);

// Makes the last component of path (mode 0777 before the umask). 0 made; 1 already a
// folder; -1 any other failure (a non-folder of that name included). Always prints
// "Folder_Create(%s): %i\r\n".
int Folder_Create(const char* path);

// The path copied into g_FolderBuffer (empty for null or for a path too long to hold).
const char* Folder_GetFullPath(const char* path);
