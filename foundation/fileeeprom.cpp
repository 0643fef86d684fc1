/*
 * Gives random access by byte address to a file through a buffered stream. Reads and writes both
 * seek first, which C also requires when an update stream changes between reading and writing.
 * m_Size caches the file length and is measured again only when an address lies at or past it on a
 * read, or past it on a write. Nothing here locks, so callers sharing a record must take turns.
 */
#include "foundation/fileeeprom.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/files.hpp"

namespace {

constexpr int kMaxEmptyTransfers = 11;

int LengthOnDisk(FILE* file, uint64_t* length) {
  struct stat st{};
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return -1;
  *length = static_cast<uint64_t>(st.st_size);
  return 0;
}

// m_Position records where a transfer starts; it is not advanced by the bytes then moved.
int SeekTo(FileEEPROM* eeprom, uint64_t address) {
  if (fseeko(eeprom->m_File, static_cast<off_t>(address), SEEK_SET) != 0) return -1;
  eeprom->m_Position = static_cast<off_t>(address);
  return 0;
}

}  // namespace

// The record is overwritten without releasing what it held, so one in use must be disposed first.
// A failed open can leave the path copy allocated, which FileEEPROM_Dispose frees.
int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path) {
  if (!eeprom) return -1;
  memset(eeprom, 0, sizeof *eeprom);
  const char* copy = Files_SetFolderBuffer(path);
  if (!copy) {
    wrintf("Failed to open %s", path ? path : "");
    return -2;
  }
  eeprom->m_Path = strdup(copy);
  if (!eeprom->m_Path) return -1;

  // "r+" keeps the existing content, and the "e" flag closes the descriptor on exec so that child
  // programs do not inherit it.
  FILE* file = fopen(eeprom->m_Path, "r+be");
  // Create only a file that is missing: "w+" on anything else would empty it.
  if (!file && errno == ENOENT) file = fopen(eeprom->m_Path, "w+be");
  if (!file) {
    wrintf("Failed to open %s", eeprom->m_Path);
    return -2;
  }
  uint64_t length = 0;
  if (LengthOnDisk(file, &length) != 0) {
    fclose(file);
    wrintf("Failed to open %s", eeprom->m_Path);
    return -2;
  }
  eeprom->m_File = file;
  eeprom->m_Size = length;
  eeprom->m_Position = 0;
  return length == 0 ? 1 : 0;
}

void FileEEPROM_Dispose(FileEEPROM* eeprom) {
  if (!eeprom) return;
  if (eeprom->m_File) fclose(eeprom->m_File);
  free(eeprom->m_Path);
  // Zeroing makes a second call harmless: there is no file left to close and free gets null.
  memset(eeprom, 0, sizeof *eeprom);
}

int FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, int32_t length) {
  if (!eeprom || !eeprom->m_File) return -1;
  if (length > 0 && !buffer) return -4;
  // On a short read the bytes past the returned count are therefore zero, not stale data.
  if (length > 0) memset(buffer, 0, static_cast<size_t>(length));

  uint64_t want = length > 0 ? static_cast<uint64_t>(length) : 0;
  if (address >= eeprom->m_Size) {
    // Another writer may have lengthened the file since it was last measured; our own
    // buffered bytes must reach the file before it is measured.
    fflush(eeprom->m_File);
    uint64_t onDisk = 0;
    if (LengthOnDisk(eeprom->m_File, &onDisk) != 0 || address >= onDisk) return -2;
    eeprom->m_Size = onDisk;
  }
  // The sum is 64-bit, so addresses near the top of the 32-bit range do not wrap. With size 100,
  // address 90 and length 20, want becomes 10.
  if (address + want > eeprom->m_Size) want = eeprom->m_Size - address;
  if (SeekTo(eeprom, address) != 0) return -4;

  unsigned char* out = static_cast<unsigned char*>(buffer);
  uint64_t got = 0;
  int empty = 0;
  while (got < want) {
    size_t n = fread(out + got, 1, static_cast<size_t>(want - got), eeprom->m_File);
    if (n > 0) {
      got += n;
      empty = 0;
      continue;
    }
    if (ferror(eeprom->m_File)) {
      clearerr(eeprom->m_File);
      return -4;
    }
    // The file may have become shorter than m_Size; the bytes read so far are returned, and
    // clearing the flag lets later reads work.
    if (feof(eeprom->m_File)) {
      clearerr(eeprom->m_File);
      break;
    }
    if (++empty >= kMaxEmptyTransfers) return -3;
  }
  return static_cast<int>(got);
}

int FileEEPROM_Write(FileEEPROM* eeprom, uint32_t address, const void* data, int32_t length) {
  if (!eeprom || !eeprom->m_File) {
    wrintf("FileEEPROM_Write failed: File not opened!");
    return -1;
  }
  if (length > 0 && !data) return -3;
  FILE* file = eeprom->m_File;

  if (address > eeprom->m_Size) {
    // Measure again before filling the gap: zeros written from a stale size would wipe
    // what another writer appended meanwhile.
    fflush(file);
    uint64_t onDisk = 0;
    if (LengthOnDisk(file, &onDisk) == 0 && onDisk > eeprom->m_Size) eeprom->m_Size = onDisk;
  }
  if (address > eeprom->m_Size) {
    if (SeekTo(eeprom, eeprom->m_Size) != 0) return -3;
    static const unsigned char kZeros[4096] = {};
    uint64_t gap = address - eeprom->m_Size;
    // Going from size 100 to address 5000 leaves a gap of 4900, written as 4096 and then 804
    // zeros.
    while (gap > 0) {
      size_t piece = gap > sizeof kZeros ? sizeof kZeros : static_cast<size_t>(gap);
      size_t n = fwrite(kZeros, 1, piece, file);
      if (n != piece) {
        clearerr(file);
        return -3;
      }
      gap -= piece;
    }
    // m_Size moves only after the zeros are flushed, so a failed fill leaves the recorded length
    // as it was.
    if (fflush(file) != 0) {
      clearerr(file);
      return -3;
    }
    eeprom->m_Size = address;
  }
  if (SeekTo(eeprom, address) != 0) return -3;

  if (length <= 0) {
    if (address > eeprom->m_Size) eeprom->m_Size = address;
    return 0;
  }

  const unsigned char* in = static_cast<const unsigned char*>(data);
  uint64_t total = static_cast<uint64_t>(length);
  uint64_t written = 0;
  int empty = 0;
  while (written < total) {
    size_t n = fwrite(in + written, 1, static_cast<size_t>(total - written), file);
    if (n > 0) {
      written += n;
      continue;
    }
    if (ferror(file)) {
      clearerr(file);
      return -3;
    }
    // Unlike in the read loop, this count is not reset by progress, so it covers the whole call.
    if (++empty >= kMaxEmptyTransfers) return -2;
  }
  // Flushed at once so that other readers of the file, and the next start, see the write.
  if (fflush(file) != 0) {
    clearerr(file);
    return -3;
  }
  // Overwriting inside the file leaves the size alone; 20 bytes at address 90 of a 100-byte file
  // raise it to 110.
  if (address + written > eeprom->m_Size) eeprom->m_Size = address + written;
  return static_cast<int>(written);
}

// A read clipped at the end of the data counts as failure here, though the buffer already holds
// the bytes that were read.
int _FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, int32_t length) {
  return FileEEPROM_Read(eeprom, address, buffer, length) == length ? 0 : -1;
}

int _FileEEPROM_Write(FileEEPROM* eeprom, uint32_t address, const void* data, int32_t length) {
  return FileEEPROM_Write(eeprom, address, data, length) == length ? 0 : -1;
}
