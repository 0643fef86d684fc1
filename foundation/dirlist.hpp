#pragma once
#include <dirent.h>
#include <sys/stat.h>

// Directory listing: open a folder, read the current entry, advance, close. "." and ".."
// are listed like every other entry; callers filter by name or extension. The order is the
// file system's.

inline constexpr int DirList_MaxPath = 4096;  // with the terminator
inline constexpr int DirList_MaxName = 256;   // with the terminator

struct DirList {
  char m_Path[DirList_MaxPath];  // the folder
  int m_HasNext;                 // 1 while a current entry exists
  DIR* m_Dir;
  struct dirent* m_Entry;        // the current entry
};

struct DirList_Entry {
  char m_Path[DirList_MaxPath];       // folder and name joined by '/'
  char m_Name[DirList_MaxName];
  char m_Extension[DirList_MaxName];  // text after the last '.' of the name; "" without '.'
  int m_IsDir;
  int m_IsReg;
  struct stat m_Stat;  // of the target when the entry is a link; zeroed when neither can be read
};

// 0 with the first entry read (m_HasNext tells whether there is one); -1 null, empty or
// over-long path; -2 the folder cannot be opened.
int DirList_Open(DirList* dir, const char* path);
// Fills entry from the current entry. 0; -1 no current entry; -2 the joined path would not fit.
int DirList_ReadFile(const DirList* dir, DirList_Entry* entry);
// Moves to the next entry. 0; -1 when there was no current entry.
int DirList_Next(DirList* dir);
void DirList_Close(DirList* dir);
