// Buffer_ReadComID on arbitrary bytes: an accepted id packs back to the same 16 bytes and
// its text parses back to the same id.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/buffer.hpp"
#include "foundation/comid.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer in;
  if (Buffer_Attach(&in, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(size)) != 0) return 0;
  while (in.m_BytesLeft > 0) {
    const uint8_t* at = in.m_ReadPtr;
    uint32_t before = in.m_BytesLeft;
    ComID id;
    int r = Buffer_ReadComID(&in, &id);
    if (r == 1) {
      if (before >= 16 || in.m_BytesLeft != before) __builtin_trap();
      break;
    }
    if (in.m_BytesLeft != before - 16) __builtin_trap();
    if (r != 0) continue;
    uint8_t packed[16];
    if (ComID_Pack(&id, packed) != 1) __builtin_trap();
    if (memcmp(packed, at, 16) != 0) __builtin_trap();
    char text[37];
    memcpy(text, ComID_ToString(&id), sizeof text);
    ComID back;
    if (ComID_Parse(text, &back) != 1) __builtin_trap();
    if (ComID_Pack(&back, packed) != 1 || memcmp(packed, at, 16) != 0) __builtin_trap();
  }
  return 0;
}
