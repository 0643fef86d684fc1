/*
 * Walks a folder with one entry read ahead. DirList_Open already fetches the first entry, so
 * callers loop while m_HasNext is set, read the entry, then call DirList_Next, and finally close.
 */
#include "foundation/dirlist.hpp"

#include <cstdio>
#include <cstring>

int DirList_Open(DirList* dir, const char* path) {
  if (!dir) return -1;
  memset(dir, 0, sizeof *dir);
  if (!path || !*path) return -1;
  size_t len = strnlen(path, DirList_MaxPath);
  if (len >= static_cast<size_t>(DirList_MaxPath)) return -1;
  memcpy(dir->m_Path, path, len);
  // A trailing '/' would give "a//b" in every joined path.
  while (len > 1 && dir->m_Path[len - 1] == '/') dir->m_Path[--len] = '\0';
  dir->m_Dir = opendir(dir->m_Path);
  if (!dir->m_Dir) return -2;
  dir->m_Entry = readdir(dir->m_Dir);
  dir->m_HasNext = dir->m_Entry != nullptr;
  return 0;
}

int DirList_ReadFile(const DirList* dir, DirList_Entry* entry) {
  if (!dir || !entry || !dir->m_HasNext || !dir->m_Entry) return -1;
  memset(entry, 0, sizeof *entry);
  const char* name = dir->m_Entry->d_name;
  const char* sep = strcmp(dir->m_Path, "/") == 0 ? "" : "/";
  int n = snprintf(entry->m_Path, sizeof entry->m_Path, "%s%s%s", dir->m_Path, sep, name);
  if (n < 0 || n >= DirList_MaxPath) {
    memset(entry, 0, sizeof *entry);
    return -2;
  }
  snprintf(entry->m_Name, sizeof entry->m_Name, "%s", name);
  const char* dot = strrchr(entry->m_Name, '.');
  // Only the last dot counts: "a.tar.gz" gives "gz", and ".profile" gives "profile".
  if (dot) snprintf(entry->m_Extension, sizeof entry->m_Extension, "%s", dot + 1);
  // stat follows links and fails on a dangling one; lstat then describes the link itself, so both
  // type flags are 0.
  if (stat(entry->m_Path, &entry->m_Stat) != 0 && lstat(entry->m_Path, &entry->m_Stat) != 0)
    memset(&entry->m_Stat, 0, sizeof entry->m_Stat);
  entry->m_IsDir = S_ISDIR(entry->m_Stat.st_mode) ? 1 : 0;
  entry->m_IsReg = S_ISREG(entry->m_Stat.st_mode) ? 1 : 0;
  return 0;
}

// Reaching the end still returns 0; only m_HasNext tells. readdir may reuse its storage, so
// earlier m_Entry pointers must not be kept.
int DirList_Next(DirList* dir) {
  if (!dir || !dir->m_HasNext || !dir->m_Dir) return -1;
  dir->m_Entry = readdir(dir->m_Dir);
  dir->m_HasNext = dir->m_Entry != nullptr;
  return 0;
}

void DirList_Close(DirList* dir) {
  if (!dir) return;
  if (dir->m_Dir) closedir(dir->m_Dir);
  dir->m_Dir = nullptr;
  dir->m_Entry = nullptr;
  dir->m_HasNext = 0;
}
