#pragma once
#include <cstdint>

#include "foundation/fileeeprom.hpp"

// The I/O module's EEPROM as a block device: 512 blocks of 64 bytes. On the controller the
// store is the file "hardware.dat"; tests and fuzzers may put it on memory of their own.
//
// Block (at byte block * 64):  0 "KC"   2 flags (bits 0-1 version 1, bit 2 in use, bit 3
// unusable)   3..61 data (59 bytes)   62 check value, big-endian.
// The check is CRC-16 (reflected 0x8408, preset 0x0539) over bytes 0..61; the stored
// value is the ones' complement of the register ANDed with 0x0539, as the modules do.

inline constexpr uint32_t HardwareMemory_BlockSize = 64;
inline constexpr uint32_t HardwareMemory_BlockCount = 512;
inline constexpr uint32_t HardwareMemory_DeviceSize = HardwareMemory_BlockSize * HardwareMemory_BlockCount;
inline constexpr uint32_t HardwareMemory_DataOffset = 3;
inline constexpr uint32_t HardwareMemory_DataSize = 59;
inline constexpr uint8_t HardwareMemory_FlagVersion = 0x01;
inline constexpr uint8_t HardwareMemory_FlagVersionMask = 0x03;
inline constexpr uint8_t HardwareMemory_FlagInUse = 0x04;
inline constexpr uint8_t HardwareMemory_FlagUnusable = 0x08;
inline constexpr uint16_t HardwareMemory_CrcPreset = 0x0539;

inline constexpr const char* HardwareMemory_FileName = "hardware.dat";

// Transfers of exactly length bytes: 0, or -1.
typedef int (*HardwareMemory_ReadFn)(void* context, uint32_t address, void* buffer, int32_t length);
typedef int (*HardwareMemory_WriteFn)(void* context, uint32_t address, const void* data, int32_t length);
// Makes what was written durable: 0, or -1.
typedef int (*HardwareMemory_SyncFn)(void* context);

struct HardwareMemory {
  uint32_t m_Size;
  uint32_t m_BlockCount;
  HardwareMemory_ReadFn m_Read;
  HardwareMemory_WriteFn m_Write;
  HardwareMemory_SyncFn m_Sync;  // may be null
  void* m_Context;
  uint8_t m_Block[HardwareMemory_BlockSize];  // working block; its data area is what a write stores
};

void HardwareMemory_Initialize(HardwareMemory* memory, HardwareMemory_ReadFn read, HardwareMemory_WriteFn write,
                               HardwareMemory_SyncFn sync, void* context);
// On a file-backed EEPROM (the adapters _FileEEPROM_Read/_FileEEPROM_Write; sync is fdatasync).
void HardwareMemory_InitializeFileEEPROM(HardwareMemory* memory, FileEEPROM* eeprom);

// The check value of a 64-byte block (over bytes 0..61).
uint16_t HardwareMemory_Check(const uint8_t block[HardwareMemory_BlockSize]);

// Reads and checks a block; 0 with the 59 data bytes in data (may be null); -6 block beyond
// the device; -1 read failed; -3 check value wrong; -5 sanity bytes wrong; -4 block
// version not 1; -8 unusable; -7 not in use.
int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t block, uint8_t* data);

// Writes the working block's data area as block `block`: sanity bytes, flags (version 1,
// in use unless `free`), check value. An in-use block is read back and compared. 0; -6
// beyond the device; -2 write failed ("_HardwareMemory->m_Write: %i"); -10 read-back
// failed or differs ("HardwareMemory_ReadBlock(VERIFY): %i").
int _HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t block, int free);

// The first free block from hint (1 when hint is 0 or beyond the device), wrapping to 1;
// 0 when none is free. Block 0 is never handed out.
uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint32_t hint);

// 0, or -1 (no sync operation counts as success).
int HardwareMemory_Sync(HardwareMemory* memory);
