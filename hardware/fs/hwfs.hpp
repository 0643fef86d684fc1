#pragma once
#include <bitset>
#include <cstdint>

#include "hardware/fs/hardwarememory.hpp"

// The module file system on the block device: block 0 the header (version 1, "KIVO"),
// blocks 1 to 42 the table (three 17-byte entries each, 126 in all), the rest data blocks
// chained by their next-block field (type 3, next, 56 bytes of content).
//
// Table entry: 0 type (0 free, 1 directory, 2 file)  1 parent  3 first data block (0 none)
// 5 name (8, NUL-padded)  13 size; integers big-endian. Entry 0 is the root "/".
//
// A damaged image ends an operation with an error, never a loop: every chain walk stops
// after 512 steps, at a block seen twice, at block 0 or beyond the device, and at a block
// that belongs to another file (ownership is worked out at mount), so no two files ever
// share a block.

inline constexpr uint8_t HWFS_Version = 1;
inline constexpr const char* HWFS_Magic = "KIVO";
inline constexpr uint32_t HWFS_TableBlocks = 42;
inline constexpr uint32_t HWFS_EntriesPerBlock = 3;
inline constexpr uint32_t HWFS_EntryCount = HWFS_TableBlocks * HWFS_EntriesPerBlock;
inline constexpr uint32_t HWFS_EntrySize = 17;
inline constexpr uint32_t HWFS_NameLength = 8;
inline constexpr uint32_t HWFS_BlockContent = 56;
inline constexpr uint8_t HWFS_BlockTypeData = 3;
inline constexpr int HWFS_Descriptors = 16;
inline constexpr uint32_t HWFS_MaxChainSteps = 512;

enum HWFS_EntryType : uint8_t {
  HWFS_EntryFree = 0,
  HWFS_EntryDirectory = 1,
  HWFS_EntryFile = 2,
};

enum HWFS_Error : int {
  HWFS_OK = 0,
  HWFS_GeneralError = 1,
  HWFS_OutOfTable = 2,
  HWFS_NoSuchFile = 3,
  HWFS_OutOfSpace = 4,
  HWFS_NameTooLong = 5,
  HWFS_InvalidMode = 6,
  HWFS_InvalidPath = 7,
  HWFS_InvalidParent = 8,
  HWFS_OutOfMemory = 9,
  HWFS_IOWriteError = 10,
  HWFS_IOReadError = 11,
  HWFS_UnknownBlockVersion = 12,
  HWFS_WrongSanityBytes = 13,
  HWFS_FileAlreadyOpen = 14,
  HWFS_InvalidOperation = 15,
  HWFS_InvalidBlockType = 16,
  HWFS_EndOfFile = 17,
  HWFS_StartOfFile = 18,
  HWFS_RootNotFound = 19,
  HWFS_TooManyFiles = 20,
  HWFS_IndexOutOfRange = 21,
};
inline constexpr int HWFS_ErrorCount = 22;

// The text of an error code ("OK", "General error", ...); "Unknown error" outside the table.
const char* HWFS_Error_String(int code);

struct HWFS_Entry {
  uint8_t m_Type;
  uint16_t m_Parent;
  uint16_t m_FirstBlock;
  char m_Name[HWFS_NameLength + 1];
  uint32_t m_Size;
};

// One walk along one file's chain: what it has seen, so a damaged chain cannot loop.
struct HWFS_Walk {
  std::bitset<HardwareMemory_BlockCount> m_Seen;
  uint32_t m_Steps = 0;
};

struct HWFS_Descriptor {
  int m_Entry;  // -1 free
  int m_Directory;
  int m_Write;
  uint32_t m_Position;
  // Read cursor: the block holding chain index m_BlockIndex (0: none yet), valid while the
  // file system's m_Changes equals m_Changes here. A read goes on from it instead of
  // walking the chain from its first block again, so reading a file is linear in its size.
  uint32_t m_Block = 0;
  uint32_t m_BlockIndex = 0;
  uint32_t m_Changes = 0;
  HWFS_Walk m_Walk{};
};

struct HWFS {
  HardwareMemory* m_Memory;
  uint8_t m_Version;
  char m_Magic[5];
  HWFS_Entry m_Table[HWFS_EntryCount];
  HWFS_Descriptor m_Files[HWFS_Descriptors];
  int16_t m_Owner[HardwareMemory_BlockCount];  // entry owning each data block, -1 none
  int m_Error;                                 // last error of an operation
  uint32_t m_Changes;                          // raised by every change of a chain or the table
  uint32_t m_Reclaimed;                        // unowned blocks freed by the last mount
};

// Reads the header and the table; a header that cannot be read, of another version or
// magic formats the device (all files lost). Data blocks in use that no file holds (left
// by a replacement cut short, or behind a damaged link) are freed. 0 mounted; 1
// formatted; -1 the device could not be formatted (code 10).
int HWFS_Mount(HWFS* hwfs, HardwareMemory* memory);
// Every block free and zeroed, the header, an empty table with the root. 0, or -1.
int HWFS_Format(HWFS* hwfs);

// Modes: "w" create or truncate for writing; "r" read an existing file; "ra" and "a"
// create when missing and write at the end; "d" an existing directory. A descriptor
// 0..15, or -1.
int HWFS_Open(HWFS* hwfs, const char* path, const char* mode);
// Bytes copied, or -1.
int HWFS_Read(HWFS* hwfs, int descriptor, void* buffer, uint32_t count);
// 0, or -1; the size is raised only once the data is in place.
int HWFS_Write(HWFS* hwfs, int descriptor, const void* data, uint32_t count);
// Replaces the whole content of a file (made when missing) so that a cut-off write leaves
// the old content or the new, never a mix or an empty file: the new chain is written on
// free blocks first, then one table block write switches the entry to it, then the old
// chain is freed. 0, or -1 (code 14 open for writing, 4 out of space, 10 write failed).
int HWFS_ReplaceFile(HWFS* hwfs, const char* path, const void* data, uint32_t count);
// Releases a descriptor. 0, or -1 (code 21 above 15 or below 0).
int HWFS_Close(HWFS* hwfs, int descriptor);
// Removes a file (its blocks freed) or an empty directory. 0, or -1: code 3 missing,
// 15 the root or a directory that is not empty, 14 open.
int HWFS_Delete(HWFS* hwfs, const char* path);

// An entry index, or -1.
int HWFS_TableFindPath(HWFS* hwfs, const char* path, int create, int directory);
// A new entry's index, or -3 (code 2 table full, 10 table block not written).
int HWFS_Make(HWFS* hwfs, uint16_t parent, const char* name, int directory);
// Makes `block` a data block leading to `next` (content kept when readable) and, when
// next is not 0, `next` an empty last data block. 0, or -1 (code 10).
int HWFS_AllocateBlock(HWFS* hwfs, uint32_t block, uint32_t next);
// Writes table block b (entries 3b..3b+2) to device block b + 1. 0, or -1 (code 10).
int HWFS_WriteTableBlock(HWFS* hwfs, uint32_t tableBlock);
