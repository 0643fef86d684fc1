#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// A byte-addressed persistent store kept in an ordinary file (hardware memory image,
// history files). Addresses are byte offsets from the start of the file; writing past the
// end fills the gap with zeros. Every write is flushed to the file before it returns, so
// another reader of the file (or the next start) sees it.

struct FileEEPROM {
  char* m_Path;          // private copy of the file path (owned)
  FILE* m_File;          // null while not open
  uint64_t m_Size;       // file length in bytes as last known
  off_t m_Position;      // offset of the last seek
};

// Opens the file for update, creating it when it does not exist.
// 1 new or empty file; 0 the file has content; -1 no memory for the path copy; -2 the file
// can be neither opened nor created (logged "Failed to open %s"; also for a path of 1024
// characters or more). After a failure the record has no file.
int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path);
// Closes the file and frees the path copy; the record is zeroed.
void FileEEPROM_Dispose(FileEEPROM* eeprom);

// Reads up to length bytes at address; the buffer's first length bytes are zeroed first and
// a read is clipped at the end of the data. Bytes read; -1 not open; -2 address beyond the
// data (the file's length is looked up again first, another writer may have grown it);
// -3 reads yielded nothing eleven times in a row; -4 read error.
int FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, int32_t length);

// Writes length bytes at address, zero-filling any gap after the end. Bytes written (0 for
// length <= 0); -1 not open (logged "FileEEPROM_Write failed: File not opened!"); -2 writes
// yielded nothing eleven times; -3 write error.
int FileEEPROM_Write(FileEEPROM* eeprom, uint32_t address, const void* data, int32_t length);

// All-or-nothing forms for the module file system: 0 when exactly length bytes moved, else -1.
int _FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, int32_t length);
int _FileEEPROM_Write(FileEEPROM* eeprom, uint32_t address, const void* data, int32_t length);
