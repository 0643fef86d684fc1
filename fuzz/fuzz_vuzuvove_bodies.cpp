// VuzuvOve message bodies from untrusted bytes: the "Bind" and "Peripheral" readers, a
// round trip of every body that reads (written again, it reads back and writes the same
// bytes: the value codec may normalise a value once, never twice), and a
// device taking a stream of "Peripheral" bodies, which never holds more peripherals than
// its bound whatever UUIDs arrive.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"
#include "hardware/vuzuvove/vuzuvove.hpp"

namespace {

uint64_t FixedClock(void*) { return 1000000; }
void Discard(void*, const char*, size_t) {}

void RoundTrip(const uint8_t* data, size_t size) {
  Buffer in{};
  Buffer_Attach(&in, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  uint8_t uuid[16];
  ComValue local{}, remote{};
  if (VuzuvOve_ReadPeripheralBody(&in, uuid, &local, &remote) != 0) return;
  uint8_t bytes[2 * 160 + 32];
  Buffer out{};
  Buffer_Attach(&out, bytes, sizeof bytes, 0);
  if (VuzuvOve_WritePeripheralBody(&out, uuid, &local, &remote) != 0) abort();
  Buffer again{};
  Buffer_Attach(&again, bytes, sizeof bytes, out.m_DataSize);
  uint8_t uuid2[16];
  ComValue local2{}, remote2{};
  if (VuzuvOve_ReadPeripheralBody(&again, uuid2, &local2, &remote2) != 0) abort();
  if (std::memcmp(uuid, uuid2, 16) != 0) abort();
  uint8_t bytes2[sizeof bytes];
  Buffer out2{};
  Buffer_Attach(&out2, bytes2, sizeof bytes2, 0);
  if (VuzuvOve_WritePeripheralBody(&out2, uuid2, &local2, &remote2) != 0) abort();
  if (out2.m_DataSize != out.m_DataSize || std::memcmp(bytes, bytes2, out.m_DataSize) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Log_SetSink(Discard, nullptr);
  {
    Buffer b{};
    Buffer_Attach(&b, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(size));
    ComValue f{}, c{};
    VuzuvOve_ReadBindBody(&b, &f, &c);
  }
  RoundTrip(data, size);
  // One device without a line or a manager; saves stay deferred (the clock never moves).
  static VuzuvOve line{};
  line.m_Clock = FixedClock;
  VuzuvOveDevice device{};
  device.m_Network = &line;
  device.m_LastSave = FixedClock(nullptr);
  std::snprintf(device.m_File, sizeof device.m_File, "%s", "/nonexistent/fuzz.json");
  // The input as a run of bodies, each led by its length byte.
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
    ComMessage m{};
    ComValue_SetString(&m.method, "Peripheral", 0);
    Buffer_Attach(&m.body, const_cast<uint8_t*>(data + at + 1), static_cast<uint32_t>(n), static_cast<uint32_t>(n));
    VuzuvOveDevice_MessageReceived(&device, &m, 0);
    at += n + 1;
  }
  if (static_cast<uint32_t>(device.m_Peripherals.m_Count) > VuzuvOveDevice_MaxPeripherals) abort();
  while (device.m_Peripherals.m_Count > 0) delete static_cast<VuzuvOvePeripheral*>(LinkedList_RemoveLast(&device.m_Peripherals));
  LinkedList_Dispose(&device.m_Peripherals);
  return 0;
}
