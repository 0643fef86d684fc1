/*
 * Keeps a small file system on the 64-byte blocks of a HardwareMemory: a header block, a table of
 * fixed-size entries and, for each file, a chain of linked data blocks. HWFS_Mount has to run
 * first; it loads the table and works out which entry holds which block. Later calls work from
 * that table and owner list in memory and write changed table blocks back whole. Chains are
 * followed through a walk check that stops loops and cross-links. Entry changes are ordered so
 * that an interrupted replacement or deletion leaves unreachable blocks, which the next mount
 * frees.
 */
#include "hardware/fs/hwfs.hpp"

#include <bitset>
#include <cstring>

#include "foundation/log.hpp"

namespace {

// The position is the error code, so the order must match the HWFS_ codes: 11 gives "IO read
// error", 16 "Invalid block type".
const char* const kErrorText[HWFS_ErrorCount] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

// Blocks 0 (header) and 1..42 (table) are never part of a file.
constexpr uint32_t kFirstDataBlock = 1 + HWFS_TableBlocks;

// Lets a caller record the code and return in one statement; HWFS_Make passes -3 as its result.
int Fail(HWFS* hwfs, int code, int result = -1) {
  hwfs->m_Error = code;
  return result;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Keeps only the low 16 bits of v, which Put32 relies on when it passes the whole value for its
// second half. Numbers are big-endian: 0x0102 is stored as 01 02.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

// An entry takes 17 bytes: type at 0, parent at 1, first block at 3, name at 5 and size at 13. A
// name that fills its field has no terminator on the device, so one is added here.
void DecodeEntry(HWFS_Entry* e, const uint8_t* p) {
  e->m_Type = p[0];
  e->m_Parent = Get16(p + 1);
  e->m_FirstBlock = Get16(p + 3);
  memcpy(e->m_Name, p + 5, HWFS_NameLength);
  e->m_Name[HWFS_NameLength] = 0;
  e->m_Size = Get32(p + 13);
}

void EncodeEntry(const HWFS_Entry* e, uint8_t* p) {
  p[0] = e->m_Type;
  Put16(p + 1, e->m_Parent);
  Put16(p + 3, e->m_FirstBlock);
  memset(p + 5, 0, HWFS_NameLength);
  // Stops at the terminator or the full field; the bytes behind a short name stay zero from the
  // memset.
  memcpy(p + 5, e->m_Name, strnlen(e->m_Name, HWFS_NameLength));
  Put32(p + 13, e->m_Size);
}

// The root is entry 0 and its own parent. Searches of the table start at entry 1, so it is not
// found as its own child.
void SetRoot(HWFS_Entry* e) {
  memset(e, 0, sizeof *e);
  e->m_Type = HWFS_EntryDirectory;
  e->m_Parent = 0;
  strcpy(e->m_Name, "/");
}

// One walk along one file's chain: refuses what would loop or reach another file's blocks.
struct Walk : HWFS_Walk {
  // Table index whose blocks the walk may enter. With -1 it accepts only blocks that nobody holds.
  int m_Entry;
  explicit Walk(int entry) : m_Entry(entry) {}
};

// 0 when `block` may be the walk's next block; otherwise code 16 set and -1.
int EnterWalk(HWFS* hwfs, HWFS_Walk* w, int entry, uint32_t block) {
  // The range test has to come first, since m_Seen.test and m_Owner are indexed by block. A link
  // back to a visited block is refused here, so a damaged chain cannot loop.
  if (block < kFirstDataBlock || block >= HardwareMemory_BlockCount || w->m_Seen.test(block) ||
      ++w->m_Steps > HWFS_MaxChainSteps) {
    return Fail(hwfs, HWFS_InvalidBlockType);
  }
  int owner = hwfs->m_Owner[block];
  // Unowned blocks are let through because ClaimBlocks walks chains before their owners are set.
  if (owner != -1 && owner != entry) return Fail(hwfs, HWFS_InvalidBlockType);
  w->m_Seen.set(block);
  return 0;
}
int Enter(HWFS* hwfs, Walk* w, uint32_t block) { return EnterWalk(hwfs, w, w->m_Entry, block); }

// Reads a data block: 0 with its 59 data bytes; -1 with code 11 (unreadable) or 16 (not a
// data block).
int ReadData(HWFS* hwfs, uint32_t block, uint8_t data[HardwareMemory_DataSize]) {
  if (HardwareMemory_ReadBlock(hwfs->m_Memory, block, data) != 0) return Fail(hwfs, HWFS_IOReadError);
  if (data[0] != HWFS_BlockTypeData) return Fail(hwfs, HWFS_InvalidBlockType);
  return 0;
}

int WriteData(HWFS* hwfs, uint32_t block, const uint8_t data[HardwareMemory_DataSize]) {
  // Counted before the write, so read cursors cached in descriptors are dropped even when the
  // write fails halfway.
  ++hwfs->m_Changes;
  // The write takes its data from the shared working block, so this copy must come directly before
  // it.
  memcpy(hwfs->m_Memory->m_Block + HardwareMemory_DataOffset, data, HardwareMemory_DataSize);
  if (_HardwareMemory_WriteBlock(hwfs->m_Memory, block, 0) != 0) return Fail(hwfs, HWFS_IOWriteError);
  return 0;
}

// A free data block from hint on, never a header or table block or one a file holds; 0 none.
uint32_t FreeBlock(HWFS* hwfs, uint32_t hint) {
  if (hint < kFirstDataBlock || hint >= HardwareMemory_BlockCount) hint = kFirstDataBlock;
  for (uint32_t tries = 0; tries < HardwareMemory_BlockCount; ++tries) {
    // The device alone cannot decide: the search may wrap into the table blocks, and a block
    // already claimed for a new chain still looks free there until it is written.
    uint32_t b = HardwareMemory_GetFreeBlock(hwfs->m_Memory, hint);
    if (b == 0) return 0;
    if (b >= kFirstDataBlock && hwfs->m_Owner[b] == -1) return b;
    // Moves past a refused block. After 511 it wraps to the first data block, 43; a refused table
    // block such as 7 also jumps to 43; a held block 100 gives 101.
    hint = b + 1 >= HardwareMemory_BlockCount ? kFirstDataBlock : (b < kFirstDataBlock ? kFirstDataBlock : b + 1);
  }
  return 0;
}

// Frees what can be read of a chain from `block`; a damaged link ends the walk (the blocks
// behind it stay as they are). 0, or -1 with the code of the damage.
int FreeChain(HWFS* hwfs, int entry, uint32_t block) {
  Walk w(entry);
  while (block != 0) {
    if (Enter(hwfs, &w, block) != 0) return -1;
    uint8_t data[HardwareMemory_DataSize];
    if (ReadData(hwfs, block, data) != 0) return -1;
    // The link must be taken out before the block is overwritten, or the rest of the chain would
    // be lost.
    uint32_t next = Get16(data + 1);
    memset(hwfs->m_Memory->m_Block, 0, HardwareMemory_BlockSize);
    ++hwfs->m_Changes;
    if (_HardwareMemory_WriteBlock(hwfs->m_Memory, block, 1) != 0) return Fail(hwfs, HWFS_IOWriteError);
    // The owner is dropped only after the block is marked free on the device, so a failed write
    // leaves it held.
    hwfs->m_Owner[block] = -1;
    block = next;
  }
  return 0;
}

// Blocks behind a damaged link stay in use but belong to nobody, so the entry's next user
// never inherits them.
void ForgetBlocks(HWFS* hwfs, int entry) {
  for (int16_t& o : hwfs->m_Owner)
    if (o == entry) o = -1;
}

int Sync(HWFS* hwfs) {
  if (HardwareMemory_Sync(hwfs->m_Memory) != 0) return Fail(hwfs, HWFS_IOWriteError);
  return 0;
}

// Returns the open descriptor, or null with the code set: index out of range, or invalid operation
// for a closed slot, whose m_Entry is -1.
HWFS_Descriptor* OpenDescriptor(HWFS* hwfs, int descriptor) {
  if (descriptor < 0 || descriptor >= HWFS_Descriptors) {
    Fail(hwfs, HWFS_IndexOutOfRange);
    return nullptr;
  }
  HWFS_Descriptor* d = &hwfs->m_Files[descriptor];
  if (d->m_Entry < 0 || d->m_Entry >= static_cast<int>(HWFS_EntryCount)) {
    Fail(hwfs, HWFS_InvalidOperation);
    return nullptr;
  }
  return d;
}

// Only writers count, so a file open for reading can still be opened for writing.
int OpenForWriting(HWFS* hwfs, int entry) {
  for (const HWFS_Descriptor& d : hwfs->m_Files)
    if (d.m_Entry == entry && d.m_Write) return 1;
  return 0;
}

// Empties a file and gives it one empty data block. The entry is detached and written
// first, so a cut-off truncation leaves an empty file, never one pointing at freed blocks.
int Truncate(HWFS* hwfs, int entry) {
  HWFS_Entry* e = &hwfs->m_Table[entry];
  // The old first block is needed twice: to restore the entry if the table write fails, and to
  // free the chain once the entry no longer points at it.
  HWFS_Entry old = *e;
  e->m_FirstBlock = 0;
  e->m_Size = 0;
  if (HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(entry) / HWFS_EntriesPerBlock) != 0) {
    *e = old;
    return -1;
  }
  if (FreeChain(hwfs, entry, old.m_FirstBlock) != 0) {
    // The file is being replaced; its damaged remainder must not make it unwritable.
    wrintf("HWFS truncate: %s\r\n", HWFS_Error_String(hwfs->m_Error));
    // The failure was logged and does not stop the truncation, so its code must not remain as the
    // result.
    hwfs->m_Error = HWFS_OK;
  }
  ForgetBlocks(hwfs, entry);
  uint32_t b = FreeBlock(hwfs, kFirstDataBlock);
  // The file stays valid but empty, with first block 0; HWFS_Write gives such a file a block when
  // data arrives.
  if (b == 0) return Fail(hwfs, HWFS_OutOfSpace);
  if (HWFS_AllocateBlock(hwfs, b, 0) != 0) return -1;
  hwfs->m_Owner[b] = static_cast<int16_t>(entry);
  e->m_FirstBlock = static_cast<uint16_t>(b);
  return HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(entry) / HWFS_EntriesPerBlock);
}

// Works out which file holds which block; a chain ends where it is damaged or meets a
// block an earlier file holds.
// `reached` collects every block a chain points at, damaged ones included.
void ClaimBlocks(HWFS* hwfs, std::bitset<HardwareMemory_BlockCount>* reached) {
  for (int16_t& o : hwfs->m_Owner) o = -1;
  for (uint32_t i = 0; i < HWFS_EntryCount; ++i) {
    // Files are taken in table order, so when two chains meet, the lower entry keeps the shared
    // block and the later chain ends there.
    const HWFS_Entry& e = hwfs->m_Table[i];
    if (e.m_Type != HWFS_EntryFile) continue;
    Walk w(static_cast<int>(i));
    uint32_t b = e.m_FirstBlock;
    while (b != 0 && Enter(hwfs, &w, b) == 0) {
      // Marked before the read, so a damaged block that a file still points at is not taken for an
      // orphan and wiped.
      reached->set(b);
      uint8_t data[HardwareMemory_DataSize];
      if (ReadData(hwfs, b, data) != 0) break;
      // Set only after a good read; a damaged block is reached but has no owner.
      hwfs->m_Owner[b] = static_cast<int16_t>(i);
      b = Get16(data + 1);
    }
  }
  // Damage found along the way only shortens chains and is not reported as an error.
  hwfs->m_Error = HWFS_OK;
}

// Frees data blocks that are in use (or damaged) but that no chain reaches. Such blocks
// are what a replacement cut short leaves, and nothing could ever reach them again.
uint32_t ReclaimOrphans(HWFS* hwfs, const std::bitset<HardwareMemory_BlockCount>& reached) {
  uint32_t freed = 0;
  for (uint32_t b = kFirstDataBlock; b < hwfs->m_Memory->m_BlockCount; ++b) {
    if (hwfs->m_Owner[b] != -1 || reached.test(b)) continue;
    int rc = HardwareMemory_ReadBlock(hwfs->m_Memory, b, nullptr);
    // Results 0, -3, -4 and -5 go on: a block in use, or one with a wrong check value, version or
    // sanity bytes, is rewritten as free.
    if (rc == -7 || rc == -6 || rc == -1 || rc == -8) continue;  // free, unusable, or not readable at all
    memset(hwfs->m_Memory->m_Block, 0, HardwareMemory_BlockSize);
    if (_HardwareMemory_WriteBlock(hwfs->m_Memory, b, 1) == 0) ++freed;
  }
  return freed;
}

}  // namespace

const char* HWFS_Error_String(int code) {
  if (code < 0 || code >= HWFS_ErrorCount) return "Unknown error";
  return kErrorText[code];
}

// Writes a whole table block from memory, so callers change the entry in m_Table first. At three
// entries a block, entry 7 is slot 1 of table block 2, which lies in device block 3 because block
// 0 is the header.
int HWFS_WriteTableBlock(HWFS* hwfs, uint32_t tableBlock) {
  if (tableBlock >= HWFS_TableBlocks) return Fail(hwfs, HWFS_IndexOutOfRange);
  uint8_t data[HardwareMemory_DataSize] = {};
  for (uint32_t k = 0; k < HWFS_EntriesPerBlock; ++k)
    EncodeEntry(&hwfs->m_Table[tableBlock * HWFS_EntriesPerBlock + k], data + k * HWFS_EntrySize);
  memcpy(hwfs->m_Memory->m_Block + HardwareMemory_DataOffset, data, sizeof data);
  ++hwfs->m_Changes;
  if (_HardwareMemory_WriteBlock(hwfs->m_Memory, tableBlock + 1, 0) != 0) return Fail(hwfs, HWFS_IOWriteError);
  return 0;
}

// Makes block a data block that links to next, where 0 ends the chain. Content already in block is
// kept, so the same call both starts a chain and extends one.
int HWFS_AllocateBlock(HWFS* hwfs, uint32_t block, uint32_t next) {
  uint8_t data[HardwareMemory_DataSize];
  // The new block is made a valid last block before anything points at it.
  if (next != 0) {
    memset(data, 0, sizeof data);
    data[0] = HWFS_BlockTypeData;
    if (WriteData(hwfs, next, data) != 0) return -1;
  }
  // A free block fails to read, which is the normal case for a new block; it then starts out as
  // zeros.
  if (HardwareMemory_ReadBlock(hwfs->m_Memory, block, data) != 0) memset(data, 0, sizeof data);
  data[0] = HWFS_BlockTypeData;
  Put16(data + 1, next);
  return WriteData(hwfs, block, data);
}

int HWFS_Format(HWFS* hwfs) {
  HardwareMemory* m = hwfs->m_Memory;
  // Block 0 is cleared first, so a format that fails later in this loop leaves no valid header and
  // the next mount formats again.
  for (uint32_t b = 0; b < m->m_BlockCount; ++b) {
    memset(m->m_Block, 0, sizeof m->m_Block);
    if (_HardwareMemory_WriteBlock(m, b, 1) != 0) return Fail(hwfs, HWFS_IOWriteError);
  }
  memset(m->m_Block, 0, sizeof m->m_Block);
  m->m_Block[HardwareMemory_DataOffset] = HWFS_Version;
  memcpy(m->m_Block + HardwareMemory_DataOffset + 1, HWFS_Magic, 4);
  // If the table is not written after this, the next mount finds its blocks free and rebuilds them
  // empty, with a root.
  if (_HardwareMemory_WriteBlock(m, 0, 0) != 0) return Fail(hwfs, HWFS_IOWriteError);
  hwfs->m_Version = HWFS_Version;
  memcpy(hwfs->m_Magic, HWFS_Magic, 5);
  memset(hwfs->m_Table, 0, sizeof hwfs->m_Table);
  SetRoot(&hwfs->m_Table[0]);
  for (uint32_t tb = 0; tb < HWFS_TableBlocks; ++tb)
    if (HWFS_WriteTableBlock(hwfs, tb) != 0) return -1;
  // Open descriptors hold indexes into the old table and would otherwise point at entries that are
  // gone.
  for (HWFS_Descriptor& d : hwfs->m_Files) d = HWFS_Descriptor{-1, 0, 0, 0};
  for (int16_t& o : hwfs->m_Owner) o = -1;
  return Sync(hwfs);
}

// Returns 0 for a mounted system, 1 when it had to be formatted, with the reason in m_Error, and
// -1 on failure. Damage to single table blocks is repaired in place instead of formatting.
int HWFS_Mount(HWFS* hwfs, HardwareMemory* memory) {
  *hwfs = HWFS{};
  hwfs->m_Memory = memory;
  for (HWFS_Descriptor& d : hwfs->m_Files) d = HWFS_Descriptor{-1, 0, 0, 0};
  for (int16_t& o : hwfs->m_Owner) o = -1;
  // The owner list and the block sets have a fixed size, so a device with another block count is
  // refused.
  if (memory->m_BlockCount != HardwareMemory_BlockCount) return Fail(hwfs, HWFS_GeneralError);

  uint8_t data[HardwareMemory_DataSize];
  int cause = HWFS_OK;
  if (HardwareMemory_ReadBlock(memory, 0, data) != 0) {
    cause = HWFS_GeneralError;
  } else if (data[0] != HWFS_Version) {
    cause = HWFS_UnknownBlockVersion;
  } else if (memcmp(data + 1, HWFS_Magic, 4) != 0) {
    cause = HWFS_WrongSanityBytes;
  }
  if (cause != HWFS_OK) {
    // The module rebuilds its files from scratch; an unreadable header cannot be trusted.
    if (HWFS_Format(hwfs) != 0) return -1;
    // Set after the format so that the caller learns why the files are gone, although the call
    // succeeded.
    hwfs->m_Error = cause;
    return 1;
  }
  hwfs->m_Version = data[0];
  memcpy(hwfs->m_Magic, data + 1, 4);
  hwfs->m_Magic[4] = 0;

  bool wrote = false;
  for (uint32_t tb = 0; tb < HWFS_TableBlocks; ++tb) {
    HWFS_Entry* first = &hwfs->m_Table[tb * HWFS_EntriesPerBlock];
    if (HardwareMemory_ReadBlock(memory, tb + 1, data) == 0) {
      for (uint32_t k = 0; k < HWFS_EntriesPerBlock; ++k) DecodeEntry(first + k, data + k * HWFS_EntrySize);
      continue;
    }
    // Only the entries of this table block are lost. Their chains are then reached by no file, and
    // ReclaimOrphans frees them below.
    memset(first, 0, HWFS_EntriesPerBlock * sizeof(HWFS_Entry));
    if (tb == 0) SetRoot(first);
    HWFS_WriteTableBlock(hwfs, tb);
    wrote = true;
  }
  // An unknown type is treated as a free slot in memory; the device copy changes when that table
  // block is next written.
  for (uint32_t i = 0; i < HWFS_EntryCount; ++i)
    if (hwfs->m_Table[i].m_Type > HWFS_EntryFile) hwfs->m_Table[i].m_Type = HWFS_EntryFree;
  HWFS_Entry* root = &hwfs->m_Table[0];
  if (root->m_Type != HWFS_EntryDirectory || root->m_Parent != 0) {
    SetRoot(root);
    HWFS_WriteTableBlock(hwfs, 0);
    wrote = true;
  }
  std::bitset<HardwareMemory_BlockCount> reached;
  // Owners must be known before anything is freed or allocated, because both FreeBlock and
  // ReclaimOrphans go by them.
  ClaimBlocks(hwfs, &reached);
  hwfs->m_Reclaimed = ReclaimOrphans(hwfs, reached);
  if (hwfs->m_Reclaimed > 0) wrote = true;
  if (wrote) Sync(hwfs);
  hwfs->m_Error = HWFS_OK;
  return 0;
}

// Takes the first free slot from 1 on and returns its index, or -3 with the code set. It does not
// look for an existing entry of that name; HWFS_TableFindPath does so before calling.
int HWFS_Make(HWFS* hwfs, uint16_t parent, const char* name, int directory) {
  if (!name || strlen(name) > HWFS_NameLength) return Fail(hwfs, HWFS_NameTooLong, -3);
  for (uint32_t i = 1; i < HWFS_EntryCount; ++i) {
    HWFS_Entry* e = &hwfs->m_Table[i];
    if (e->m_Type != HWFS_EntryFree) continue;
    memset(e, 0, sizeof *e);
    e->m_Type = directory ? HWFS_EntryDirectory : HWFS_EntryFile;
    e->m_Parent = parent;
    strncpy(e->m_Name, name, HWFS_NameLength);
    if (HWFS_WriteTableBlock(hwfs, i / HWFS_EntriesPerBlock) != 0) {
      // The slot is cleared again so that memory does not show an entry whose write failed.
      memset(e, 0, sizeof *e);
      return -3;
    }
    return static_cast<int>(i);
  }
  return Fail(hwfs, HWFS_OutOfTable, -3);
}

// Follows the path from the root and returns the entry's index, which is 0 for "/". With create
// set, missing parts are made: "/a/b" with directory 0 makes a directory a and a file b. The type
// of an existing last part is not checked, so callers test it themselves.
int HWFS_TableFindPath(HWFS* hwfs, const char* path, int create, int directory) {
  hwfs->m_Error = HWFS_OK;
  if (!path || !*path) return Fail(hwfs, HWFS_InvalidPath);
  // Every part is checked before anything is made, so a bad path creates nothing.
  for (const char* p = path; *p;) {
    while (*p == '/') ++p;
    size_t n = strcspn(p, "/");
    if (n > HWFS_NameLength) return Fail(hwfs, HWFS_NameTooLong);
    p += n;
  }
  int current = 0;
  const char* p = path;
  while (true) {
    while (*p == '/') ++p;
    if (!*p) break;
    size_t n = strcspn(p, "/");
    char part[HWFS_NameLength + 1] = {};
    // Fits, because the first pass refused parts longer than HWFS_NameLength.
    memcpy(part, p, n);
    p += n;
    const char* rest = p;
    while (*rest == '/') ++rest;
    // Slashes at the end are skipped first, so in "a/b/" the part b still counts as the last.
    bool last = *rest == 0;
    int found = -1;
    for (uint32_t i = 1; i < HWFS_EntryCount; ++i) {
      const HWFS_Entry& e = hwfs->m_Table[i];
      if (e.m_Type != HWFS_EntryFree && e.m_Parent == current && strcmp(e.m_Name, part) == 0) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0) {
      if (!create) return Fail(hwfs, HWFS_NoSuchFile);
      found = HWFS_Make(hwfs, static_cast<uint16_t>(current), part, last ? directory : 1);
      if (found < 0) return -1;
    } else if (!last && hwfs->m_Table[found].m_Type != HWFS_EntryDirectory) {
      return Fail(hwfs, HWFS_InvalidParent);
    }
    current = found;
  }
  return current;
}

int HWFS_Open(HWFS* hwfs, const char* path, const char* mode) {
  hwfs->m_Error = HWFS_OK;
  if (!mode) return Fail(hwfs, HWFS_InvalidMode);
  // The letters may stand anywhere in the mode, so "rb" reads. Either w or a makes it writing,
  // whatever else is there, and d counts only without the other three.
  bool r = strchr(mode, 'r'), w = strchr(mode, 'w'), a = strchr(mode, 'a'), d = strchr(mode, 'd');
  if (!r && !w && !a && !d) return Fail(hwfs, HWFS_InvalidMode);
  int fd = -1;
  for (int i = HWFS_Descriptors - 1; i >= 0; --i) {
    if (hwfs->m_Files[i].m_Entry < 0) {
      fd = i;
      break;
    }
  }
  // Tested before the path is looked up, so running out of descriptors neither creates nor empties
  // a file.
  if (fd < 0) return Fail(hwfs, HWFS_TooManyFiles);

  HWFS_Descriptor desc{-1, 0, 0, 0};
  if (d && !r && !w && !a) {
    int e = HWFS_TableFindPath(hwfs, path, 0, 1);
    if (e < 0) return -1;
    if (hwfs->m_Table[e].m_Type != HWFS_EntryDirectory) return Fail(hwfs, HWFS_InvalidOperation);
    desc = HWFS_Descriptor{e, 1, 0, 0};
  } else {
    bool writing = w || a;
    int e = HWFS_TableFindPath(hwfs, path, writing ? 1 : 0, 0);
    if (e < 0) return -1;
    HWFS_Entry* entry = &hwfs->m_Table[e];
    if (entry->m_Type != HWFS_EntryFile) return Fail(hwfs, HWFS_InvalidOperation);
    // Must come before Truncate, which would free blocks that another writer is still using.
    if (writing && OpenForWriting(hwfs, e)) return Fail(hwfs, HWFS_FileAlreadyOpen);
    if (w) {
      if (Truncate(hwfs, e) != 0) return -1;
      if (Sync(hwfs) != 0) return -1;
    }
    // Appending starts at the current size; with w the file has just been emptied, so the position
    // is 0. The cursor fields start at zero, which makes the first read look up the chain.
    desc = HWFS_Descriptor{e, 0, writing ? 1 : 0, (a && !w) ? entry->m_Size : 0};
  }
  hwfs->m_Files[fd] = desc;
  return fd;
}

// Only the slot is released. HWFS_Write stores and syncs its data itself, so nothing is pending
// here, and closing a closed slot succeeds.
int HWFS_Close(HWFS* hwfs, int descriptor) {
  hwfs->m_Error = HWFS_OK;
  if (descriptor < 0 || descriptor >= HWFS_Descriptors) return Fail(hwfs, HWFS_IndexOutOfRange);
  hwfs->m_Files[descriptor].m_Entry = -1;
  return 0;
}

namespace {

// Moves the descriptor's read cursor to chain index `index`: on from the cached block when
// it is still valid and not past the index, else from the file's first block.
int SeekBlock(HWFS* hwfs, HWFS_Descriptor* d, uint32_t index) {
  const HWFS_Entry& e = hwfs->m_Table[d->m_Entry];
  // Links run forward only, so an earlier block means starting over. From a cached index 3, index
  // 5 takes two more reads; from 6, the walk starts again at the first block. A change anywhere in
  // the file system also drops the cache.
  if (d->m_Block == 0 || d->m_Changes != hwfs->m_Changes || d->m_BlockIndex > index) {
    // Cleared before the checks, so a failure leaves no usable cursor behind.
    d->m_Block = 0;
    d->m_Walk = HWFS_Walk{};
    if (e.m_FirstBlock == 0) return Fail(hwfs, HWFS_InvalidBlockType);
    if (EnterWalk(hwfs, &d->m_Walk, d->m_Entry, e.m_FirstBlock) != 0) return -1;
    d->m_Block = e.m_FirstBlock;
    d->m_BlockIndex = 0;
    d->m_Changes = hwfs->m_Changes;
  }
  uint8_t data[HardwareMemory_DataSize];
  while (d->m_BlockIndex < index) {
    if (ReadData(hwfs, d->m_Block, data) != 0) return -1;
    uint32_t next = Get16(data + 1);
    // The chain is shorter than the entry's size says.
    if (next == 0) return Fail(hwfs, HWFS_InvalidBlockType);
    if (EnterWalk(hwfs, &d->m_Walk, d->m_Entry, next) != 0) return -1;
    d->m_Block = next;
    ++d->m_BlockIndex;
  }
  return 0;
}

}  // namespace

// Returns the number of bytes copied, cut to what the file has left. At the end it returns -1 with
// the end-of-file code, even for a count of 0.
int HWFS_Read(HWFS* hwfs, int descriptor, void* buffer, uint32_t count) {
  hwfs->m_Error = HWFS_OK;
  HWFS_Descriptor* d = OpenDescriptor(hwfs, descriptor);
  if (!d) return -1;
  if (d->m_Write || d->m_Directory) return Fail(hwfs, HWFS_InvalidOperation);
  const HWFS_Entry& e = hwfs->m_Table[d->m_Entry];
  if (d->m_Position >= e.m_Size) return Fail(hwfs, HWFS_EndOfFile);
  if (count > 0 && !buffer) return Fail(hwfs, HWFS_GeneralError);
  uint64_t want = e.m_Size - d->m_Position;
  if (want > count) want = count;
  // The count is returned as an int, so it may not exceed the largest one.
  if (want > 0x7FFFFFFF) want = 0x7FFFFFFF;

  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t copied = 0;
  uint8_t data[HardwareMemory_DataSize];
  while (copied < want) {
    const uint32_t position = d->m_Position + static_cast<uint32_t>(copied);
    // With 56 content bytes a block, reading 30 bytes at position 100 takes 12 from offset 44 of
    // chain block 1, then 18 from the start of block 2.
    if (SeekBlock(hwfs, d, position / HWFS_BlockContent) != 0) return -1;
    if (ReadData(hwfs, d->m_Block, data) != 0) return -1;
    const uint32_t offset = position % HWFS_BlockContent;
    uint64_t n = HWFS_BlockContent - offset;
    if (n > want - copied) n = want - copied;
    memcpy(out + copied, data + 3 + offset, n);
    copied += n;
  }
  // Moved only after all blocks were read, so a failed call can be repeated from the same
  // position.
  d->m_Position += static_cast<uint32_t>(copied);
  return static_cast<int>(copied);
}

// Writes at the descriptor's position and returns 0 on success, not the byte count. Each call
// walks the chain from the first block and syncs at the end, so many small writes cost far more
// than one large one.
int HWFS_Write(HWFS* hwfs, int descriptor, const void* data, uint32_t count) {
  hwfs->m_Error = HWFS_OK;
  HWFS_Descriptor* d = OpenDescriptor(hwfs, descriptor);
  if (!d) return -1;
  if (!d->m_Write || d->m_Directory) return Fail(hwfs, HWFS_InvalidOperation);
  if (count == 0) return 0;
  if (!data) return Fail(hwfs, HWFS_GeneralError);
  const int entry = d->m_Entry;
  HWFS_Entry* e = &hwfs->m_Table[entry];
  // No file can outgrow the device; this also keeps the arithmetic below in range.
  if (static_cast<uint64_t>(d->m_Position) + count > HardwareMemory_DeviceSize) return Fail(hwfs, HWFS_OutOfSpace);

  uint32_t block = e->m_FirstBlock;
  if (block == 0) {
    // A file made by "a" has no block yet: it gets its first one with its first data.
    block = FreeBlock(hwfs, kFirstDataBlock);
    if (block == 0) return Fail(hwfs, HWFS_OutOfSpace);
    if (HWFS_AllocateBlock(hwfs, block, 0) != 0) return -1;
    hwfs->m_Owner[block] = static_cast<int16_t>(entry);
    e->m_FirstBlock = static_cast<uint16_t>(block);
    if (HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(entry) / HWFS_EntriesPerBlock) != 0) return -1;
  }
  Walk w(entry);
  if (Enter(hwfs, &w, block) != 0) return -1;
  uint8_t buf[HardwareMemory_DataSize];

  // Next block of the chain after `block`, extended with a free block at the end.
  auto advance = [&](uint32_t* b) -> int {
    if (ReadData(hwfs, *b, buf) != 0) return -1;
    uint32_t next = Get16(buf + 1);
    if (next == 0) {
      next = FreeBlock(hwfs, *b + 1);
      if (next == 0) return Fail(hwfs, HWFS_OutOfSpace);
      // The new block is stored as an empty last block before this one links to it, and the
      // content here is kept.
      if (HWFS_AllocateBlock(hwfs, *b, next) != 0) return -1;
      hwfs->m_Owner[next] = static_cast<int16_t>(entry);
    }
    if (Enter(hwfs, &w, next) != 0) return -1;
    *b = next;
    return 0;
  };

  // Finds the block that holds the position. At 112 with two full 56-byte blocks, the second step
  // finds no successor and adds a third.
  for (uint32_t i = 0; i < d->m_Position / HWFS_BlockContent; ++i)
    if (advance(&block) != 0) return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t offset = d->m_Position % HWFS_BlockContent;
  uint32_t written = 0;
  while (true) {
    // The block is read first so that bytes outside the written part, and the link, survive.
    if (ReadData(hwfs, block, buf) != 0) return -1;
    uint32_t n = HWFS_BlockContent - offset;
    if (n > count - written) n = count - written;
    memcpy(buf + 3 + offset, in + written, n);
    if (WriteData(hwfs, block, buf) != 0) return -1;
    written += n;
    offset = 0;
    // Leaves before advancing, so data that exactly fills a block does not add an empty one.
    if (written == count) break;
    if (advance(&block) != 0) return -1;
  }
  // Only now that the data is in place does the file grow.
  d->m_Position += count;
  if (d->m_Position > e->m_Size) {
    e->m_Size = d->m_Position;
    if (HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(entry) / HWFS_EntriesPerBlock) != 0) return -1;
  }
  return Sync(hwfs);
}

int HWFS_Delete(HWFS* hwfs, const char* path) {
  int e = HWFS_TableFindPath(hwfs, path, 0, 0);
  if (e < 0) return -1;
  if (e == 0) return Fail(hwfs, HWFS_InvalidOperation);
  // Any open descriptor blocks the deletion, readers included, because its index would refer to a
  // freed slot.
  for (const HWFS_Descriptor& d : hwfs->m_Files)
    if (d.m_Entry == e) return Fail(hwfs, HWFS_FileAlreadyOpen);
  HWFS_Entry* entry = &hwfs->m_Table[e];
  if (entry->m_Type == HWFS_EntryDirectory) {
    // A directory with children is refused; their parent index would otherwise point at a slot
    // that a new entry may take.
    for (uint32_t i = 1; i < HWFS_EntryCount; ++i)
      if (static_cast<int>(i) != e && hwfs->m_Table[i].m_Type != HWFS_EntryFree && hwfs->m_Table[i].m_Parent == e)
        return Fail(hwfs, HWFS_InvalidOperation);
  }
  HWFS_Entry old = *entry;
  memset(entry, 0, sizeof *entry);
  // The entry is removed before its blocks are freed, so no stored entry points at a freed chain.
  if (HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(e) / HWFS_EntriesPerBlock) != 0) {
    *entry = old;
    return -1;
  }
  if (old.m_Type == HWFS_EntryFile && FreeChain(hwfs, e, old.m_FirstBlock) != 0) {
    wrintf("HWFS delete: %s\r\n", HWFS_Error_String(hwfs->m_Error));
  }
  // The slot can be reused, and its next file must not appear to own blocks left behind a damaged
  // link.
  ForgetBlocks(hwfs, e);
  hwfs->m_Error = HWFS_OK;
  return Sync(hwfs);
}

namespace {

// Writes `count` bytes as a fresh chain on blocks no file holds; the blocks are marked as
// the entry's. The first block, or 0 with the error set.
uint32_t WriteFreshChain(HWFS* hwfs, int entry, const uint8_t* in, uint32_t count, std::bitset<HardwareMemory_BlockCount>* fresh) {
  // Rounds up: at 56 bytes a block, 100 bytes need 2 blocks. An empty file still gets one.
  const uint32_t blocks = count == 0 ? 1 : (count + HWFS_BlockContent - 1) / HWFS_BlockContent;
  // A count of the full device size asks for more than 512 blocks, but only 469 lie behind the
  // table, so FreeBlock runs out before this array does.
  uint32_t chain[HardwareMemory_BlockCount];
  uint32_t hint = kFirstDataBlock;
  for (uint32_t i = 0; i < blocks; ++i) {
    uint32_t b = FreeBlock(hwfs, hint);
    if (b == 0) {
      for (uint32_t k = 0; k < i; ++k) hwfs->m_Owner[chain[k]] = -1;
      Fail(hwfs, HWFS_OutOfSpace);
      return 0;
    }
    chain[i] = b;
    hwfs->m_Owner[b] = static_cast<int16_t>(entry);  // taken: FreeBlock skips it from now on
    fresh->set(b);
    hint = b + 1;
  }
  uint8_t data[HardwareMemory_DataSize];
  // Runs from last to first, so each block links to one that is already written.
  for (uint32_t i = blocks; i-- > 0;) {
    memset(data, 0, sizeof data);
    data[0] = HWFS_BlockTypeData;
    Put16(data + 1, i + 1 < blocks ? chain[i + 1] : 0);
    const uint32_t at = i * HWFS_BlockContent;
    // For 100 bytes in 56-byte blocks, block 1 starts at 56 and takes the remaining 44.
    const uint32_t n = count - at < HWFS_BlockContent ? count - at : HWFS_BlockContent;
    if (count > 0) memcpy(data + 3, in + at, n);
    if (WriteData(hwfs, chain[i], data) != 0) {
      for (uint32_t k = 0; k < blocks; ++k) hwfs->m_Owner[chain[k]] = -1;
      return 0;
    }
  }
  return chain[0];
}

}  // namespace

// Replaces the content by building a new chain beside the old one and then switching the entry, so
// the old content stays in place until the switch. This needs room for both chains at once. A
// missing file is created first, and it stays as an empty one if a later step fails.
int HWFS_ReplaceFile(HWFS* hwfs, const char* path, const void* data, uint32_t count) {
  hwfs->m_Error = HWFS_OK;
  if (count > 0 && !data) return Fail(hwfs, HWFS_GeneralError);
  if (count > HardwareMemory_DeviceSize) return Fail(hwfs, HWFS_OutOfSpace);
  int e = HWFS_TableFindPath(hwfs, path, 1, 0);
  if (e < 0) return -1;
  HWFS_Entry* entry = &hwfs->m_Table[e];
  if (entry->m_Type != HWFS_EntryFile) return Fail(hwfs, HWFS_InvalidOperation);
  if (OpenForWriting(hwfs, e)) return Fail(hwfs, HWFS_FileAlreadyOpen);
  std::bitset<HardwareMemory_BlockCount> fresh;
  uint32_t first = WriteFreshChain(hwfs, e, static_cast<const uint8_t*>(data), count, &fresh);
  if (first == 0) return -1;
  // The new blocks must be on the device before the entry points at them.
  if (Sync(hwfs) != 0) return -1;
  const HWFS_Entry old = *entry;
  entry->m_FirstBlock = static_cast<uint16_t>(first);
  entry->m_Size = count;
  if (HWFS_WriteTableBlock(hwfs, static_cast<uint32_t>(e) / HWFS_EntriesPerBlock) != 0) {
    *entry = old;
    // The entry is back on its old chain, so the new blocks give up their owner mark.
    for (uint32_t b = 0; b < HardwareMemory_BlockCount; ++b)
      if (fresh.test(b)) hwfs->m_Owner[b] = -1;
    return -1;
  }
  if (Sync(hwfs) != 0) return -1;
  // The old chain is garbage now; what cannot be freed here is reclaimed at the next mount.
  for (uint32_t b = 0; b < HardwareMemory_BlockCount; ++b)
    if (hwfs->m_Owner[b] == e && !fresh.test(b)) hwfs->m_Owner[b] = -1;
  // The old blocks have just lost their owner, so the walk runs with -1. It therefore cannot enter
  // the new chain, which belongs to this entry, even if an old link is damaged.
  if (old.m_FirstBlock != 0 && FreeChain(hwfs, -1, old.m_FirstBlock) != 0) hwfs->m_Error = HWFS_OK;
  return Sync(hwfs);
}
