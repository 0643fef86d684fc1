/*
 * Converts the device settings record between its struct and its byte form, and prints it to the
 * log. Reading and writing go field by field in the same order, so a change to one side needs the
 * same change on the other. Both ends keep the release text zero-terminated, which the %s in the
 * log relies on.
 */
#include "hardware/devicerecord.hpp"

#include <cstring>

#include "foundation/log.hpp"

using namespace HardwareWire;

int HardwareDeviceRecord_Read(Buffer* buffer, HardwareDeviceRecord* record) {
  uint8_t version = 0;
  if (Buffer_ReadUInt8(buffer, &version) != 0) return -1;
  if (version != DeviceVersion) return -2;
  HardwareDeviceRecord r{};
  if (Buffer_ReadUInt64(buffer, &r.m_SaveTime) != 0) return -3;
  if (Buffer_ReadUInt16(buffer, &r.m_Peripherals) != 0) return -4;
  if (Buffer_ReadUInt32(buffer, &r.m_FWTarget) != 0) return -5;
  // The length is tested beforehand because the result of Buffer_Read is not looked at.
  if (buffer->m_BytesLeft < ReleaseSize) return -6;
  Buffer_Read(buffer, r.m_FWRelease, ReleaseSize);
  r.m_FWRelease[ReleaseSize - 1] = 0;
  *record = r;
  return 0;
}

int HardwareDeviceRecord_Write(const HardwareDeviceRecord* record, Buffer* buffer) {
  char release[ReleaseSize] = {};
  // At most 16 bytes go into the zeroed array, so the unused tail is written as zeros.
  std::memcpy(release, record->m_FWRelease, strnlen(record->m_FWRelease, ReleaseSize - 1));
  if (Buffer_AddUInt8(buffer, DeviceVersion) != 0 || Buffer_AddUInt64(buffer, record->m_SaveTime) != 0 ||
      Buffer_AddUInt16(buffer, record->m_Peripherals) != 0 || Buffer_AddUInt32(buffer, record->m_FWTarget) != 0 ||
      Buffer_AddBuffer(buffer, release, ReleaseSize) != 0) {
    return -1;
  }
  return 0;
}

void HardwareDeviceRecord_SetRelease(HardwareDeviceRecord* record, const char* release) {
  // Clearing first turns null into an empty text; it also means release must not point into this
  // record.
  std::memset(record->m_FWRelease, 0, ReleaseSize);
  if (release != nullptr) std::memcpy(record->m_FWRelease, release, strnlen(release, ReleaseSize - 1));
}

void HardwareDeviceRecord_Log(const HardwareDeviceRecord* record, const char* title) {
  wrintf("%s\r\n", title);
  wrintf("Version: %u\r\n", static_cast<unsigned>(DeviceVersion));
  wrintf("SaveTime: %llu\r\n", static_cast<unsigned long long>(record->m_SaveTime));
  wrintf("Peripherals: %u\r\n", static_cast<unsigned>(record->m_Peripherals));
  wrintf("FW Target: %u\r\n", static_cast<unsigned>(record->m_FWTarget));
  wrintf("FW Release: %s\r\n", record->m_FWRelease);
  wrintf("END %s\r\n", title);
}
