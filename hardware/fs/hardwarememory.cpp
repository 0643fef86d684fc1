/*
 * Stores and checks 64-byte blocks over read, write and sync callbacks, which the file adapters
 * here bind to a FileEEPROM. A caller fills the data area of m_Block and then calls
 * _HardwareMemory_WriteBlock, which adds the header and check value and reads an in-use block back
 * through HardwareMemory_ReadBlock. Users of one HardwareMemory share that working block, so
 * nothing else may write between the filling and the call.
 */
#include "hardware/fs/hardwarememory.hpp"

#include <unistd.h>

#include <cstring>

#include "foundation/crc16.hpp"
#include "foundation/log.hpp"

namespace {

int FileRead(void* context, uint32_t address, void* buffer, int32_t length) {
  return _FileEEPROM_Read(static_cast<FileEEPROM*>(context), address, buffer, length);
}

int FileWrite(void* context, uint32_t address, const void* data, int32_t length) {
  return _FileEEPROM_Write(static_cast<FileEEPROM*>(context), address, data, length);
}

int FileSync(void* context) {
  auto* eeprom = static_cast<FileEEPROM*>(context);
  // fflush hands the stdio buffer to the kernel and fdatasync then forces it to storage; the other
  // way round, buffered bytes would miss the sync.
  if (!eeprom->m_File || fflush(eeprom->m_File) != 0) return -1;
  return fdatasync(fileno(eeprom->m_File)) == 0 ? 0 : -1;
}

// Checks a raw block; the codes of HardwareMemory_ReadBlock after the read itself.
int CheckBlock(const uint8_t* b) {
  uint16_t stored = static_cast<uint16_t>((b[62] << 8) | b[63]);
  // The check value is compared first, so the later codes describe blocks whose check matched.
  // Flags 0x05 pass, 0x01 gives -7 and 0x0D gives -8.
  if (HardwareMemory_Check(b) != stored) return -3;
  if (b[0] != 'K' || b[1] != 'C') return -5;
  uint8_t flags = b[2];
  if ((flags & HardwareMemory_FlagVersionMask) != HardwareMemory_FlagVersion) return -4;
  if (flags & HardwareMemory_FlagUnusable) return -8;
  if (!(flags & HardwareMemory_FlagInUse)) return -7;
  return 0;
}

}  // namespace

void HardwareMemory_Initialize(HardwareMemory* memory, HardwareMemory_ReadFn read, HardwareMemory_WriteFn write,
                               HardwareMemory_SyncFn sync, void* context) {
  memset(memory, 0, sizeof *memory);
  memory->m_Size = HardwareMemory_DeviceSize;
  memory->m_BlockCount = HardwareMemory_BlockCount;
  memory->m_Read = read;
  memory->m_Write = write;
  memory->m_Sync = sync;
  memory->m_Context = context;
}

void HardwareMemory_InitializeFileEEPROM(HardwareMemory* memory, FileEEPROM* eeprom) {
  HardwareMemory_Initialize(memory, FileRead, FileWrite, FileSync, eeprom);
}

uint16_t HardwareMemory_Check(const uint8_t block[HardwareMemory_BlockSize]) {
  uint16_t reg = Crc16_Update(HardwareMemory_CrcPreset, block, HardwareMemory_BlockSize - 2);
  // The mask lets through just the bits set in the preset: a register of 0 gives 0x0539, and
  // 0xFFFF gives 0.
  return static_cast<uint16_t>(~reg & HardwareMemory_CrcPreset);
}

int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t block, uint8_t* data) {
  if (block >= memory->m_BlockCount) return -6;
  // A local buffer leaves m_Block untouched, which the read-back in _HardwareMemory_WriteBlock
  // compares against.
  uint8_t b[HardwareMemory_BlockSize];
  if (!memory->m_Read || memory->m_Read(memory->m_Context, block * HardwareMemory_BlockSize, b, sizeof b) != 0) return -1;
  int r = CheckBlock(b);
  if (r != 0) return r;
  if (data) memcpy(data, b + HardwareMemory_DataOffset, HardwareMemory_DataSize);
  return 0;
}

int _HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t block, int free) {
  if (block >= memory->m_BlockCount) return -6;
  uint8_t* b = memory->m_Block;
  b[0] = 'K';
  b[1] = 'C';
  b[2] = static_cast<uint8_t>(HardwareMemory_FlagVersion | (free ? 0 : HardwareMemory_FlagInUse));
  uint16_t check = HardwareMemory_Check(b);
  b[62] = static_cast<uint8_t>(check >> 8);
  b[63] = static_cast<uint8_t>(check);
  int r = memory->m_Write ? memory->m_Write(memory->m_Context, block * HardwareMemory_BlockSize, b, HardwareMemory_BlockSize) : -1;
  if (r != 0) {
    wrintf("_HardwareMemory->m_Write: %i", r);
    return -2;
  }
  // HardwareMemory_ReadBlock answers -7 for a free block, so the read-back below would report a
  // good write as failed.
  if (free) return 0;
  uint8_t back[HardwareMemory_DataSize];
  r = HardwareMemory_ReadBlock(memory, block, back);
  if (r == 0 && memcmp(back, b + HardwareMemory_DataOffset, sizeof back) != 0) r = -3;
  if (r != 0) {
    wrintf("HardwareMemory_ReadBlock(VERIFY): %i", r);
    return -10;
  }
  return 0;
}

uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t hint) {
  uint32_t count = memory->m_BlockCount;
  if (count < 2) return 0;
  uint32_t b = (hint == 0 || hint >= count) ? 1 : hint;
  // Tries each block except 0 once: with 512 blocks and hint 511 the order is 511, 1, 2 and so on
  // to 510. An unreadable block is passed over, and the flags byte alone decides.
  for (uint32_t n = 0; n < count - 1; ++n) {
    uint8_t head[3];
    if (!memory->m_Read || memory->m_Read(memory->m_Context, b * HardwareMemory_BlockSize, head, sizeof head) != 0) {
      wrintf("HardwareMemory_ReadBlockHeader: %i", -1);
    } else if (!(head[2] & (HardwareMemory_FlagInUse | HardwareMemory_FlagUnusable))) {
      return b;
    }
    b = b + 1 >= count ? 1 : b + 1;
  }
  return 0;
}

int HardwareMemory_Sync(HardwareMemory* memory) {
  if (!memory->m_Sync) return 0;
  return memory->m_Sync(memory->m_Context);
}
