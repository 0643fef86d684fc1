#pragma once
#include <cstdint>

#include "foundation/buffer.hpp"
#include "hardware/wire.hpp"

// The device settings record (32 bytes): what the module and the controller each keep
// about the module as a whole. The same bytes are the file "device" and the body of
// "Device".

struct HardwareDeviceRecord {
  uint64_t m_SaveTime;      // wall-clock ms of the last change
  uint16_t m_Peripherals;
  uint32_t m_FWTarget;      // 0: none chosen
  char m_FWRelease[HardwareWire::ReleaseSize];  // always terminated inside
};

// Reads a record: 0; -1 nothing to read; -2 version not 4; -3 SaveTime; -4 Peripherals;
// -5 FW Target; -6 fewer than 17 bytes of release. A release of 17 non-NUL bytes is cut
// to 16. The record is changed only on success.
int HardwareDeviceRecord_Read(Buffer* buffer, HardwareDeviceRecord* record);
// Appends the 32 bytes. 0, or -1 when the buffer cannot take them.
int HardwareDeviceRecord_Write(const HardwareDeviceRecord* record, Buffer* buffer);
// Sets a release text (cut to 16 characters).
void HardwareDeviceRecord_SetRelease(HardwareDeviceRecord* record, const char* release);
// Logs the block TITLE, "Version: %u", "SaveTime: %llu", ..., "END TITLE" ("READ HARDWARE
// SETTINGS" or "WRITE HARDWARE SETTINGS").
void HardwareDeviceRecord_Log(const HardwareDeviceRecord* record, const char* title);
