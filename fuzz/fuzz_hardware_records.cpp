// The peripheral and device record readers on arbitrary bytes (first byte: which reader).
// An accepted peripheral record is taken into a record and written again; what is written
// reads back to the same header, and no type above 10 is ever taken.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hardware/devicerecord.hpp"
#include "hardware/peripheral.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

namespace {

void Peripherals(const uint8_t* data, size_t size) {
  Buffer in{};
  Buffer_Attach(&in, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  Peripheral_Header h{};
  int rc = Peripheral_ReadRecord(&in, &h);
  if (rc != 0) return;
  if (h.m_Type > HardwareWire::TypeMax || h.m_Name[HardwareWire::NameMax] != 0) __builtin_trap();
  Peripheral p{};
  Peripheral_Initialize(&p, nullptr, 0);
  if (Peripheral_TakeRecord(&p, &h, &in) == 0) {
    uint8_t out[HardwareWire::PeripheralRecordMax];
    Buffer b{};
    Buffer_Attach(&b, out, sizeof out, 0);
    if (Peripheral_WriteRecord(&p, &b) != 0) __builtin_trap();
    Buffer back{};
    Buffer_Attach(&back, out, sizeof out, b.m_DataSize);
    Peripheral_Header again{};
    if (Peripheral_ReadRecord(&back, &again) != 0 || again.m_SaveTime != h.m_SaveTime || again.m_Type != h.m_Type ||
        std::strcmp(again.m_Name, h.m_Name) != 0)
      __builtin_trap();
  }
  Peripheral_Dispose(&p);
}

void Devices(const uint8_t* data, size_t size) {
  Buffer in{};
  Buffer_Attach(&in, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  HardwareDeviceRecord r{};
  if (HardwareDeviceRecord_Read(&in, &r) != 0) return;
  if (std::memchr(r.m_FWRelease, 0, sizeof r.m_FWRelease) == nullptr) __builtin_trap();
  uint8_t out[HardwareWire::DeviceRecordSize];
  Buffer b{};
  Buffer_Attach(&b, out, sizeof out, 0);
  if (HardwareDeviceRecord_Write(&r, &b) != 0 || b.m_DataSize != sizeof out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    Devices(data + 1, size - 1);
  else
    Peripherals(data + 1, size - 1);
  return 0;
}
