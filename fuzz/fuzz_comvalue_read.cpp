// Tagged and raw binary ComValue readers on arbitrary bytes. The first byte picks the
// buffer's read order; the rest is a stream of tagged values. Every value that decodes
// must encode and decode back to an equal value, and print without overrunning.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

// IP values travel without a body and STRING values are cut to 127 characters on the
// wire; every other value must come back equal.
bool SurvivesTheWire(const ComValue& v) {
  if (v.m_Type == ComValue_Type_IP) return false;
  if (v.m_Type == ComValue_Type_STRING && strnlen(v.m_Value.string, 129) > 127) return false;
  return true;
}

void CheckTagged(const uint8_t* data, size_t size, int little) {
  Buffer in;
  if (Buffer_Attach(&in, const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(size)) != 0) return;
  in.m_LittleEndian = little;
  for (int guard = 0; guard < 4096; ++guard) {
    uint32_t before = in.m_BytesLeft;
    ComValue v;
    int r = Buffer_ReadComValue(&in, &v);
    if (r != 0) {
      if (r == -2 && before != 0) __builtin_trap();
      if (v.m_Type != ComValue_Type_NONE && r != -2) __builtin_trap();
      break;
    }
    if (in.m_BytesLeft >= before) __builtin_trap();  // the type byte at least was taken
    if (v.m_Value.string[128] != 0 && v.m_Type == ComValue_Type_STRING) __builtin_trap();
    (void)ComValue_ToString(&v);
    (void)ComValue_ToString_ex(&v);
    (void)ComValue_ToBool(&v);
    (void)ComValue_ToDouble(&v);

    Buffer out;
    if (Buffer_Initialize(&out, -1) != 0) return;
    if (Buffer_AddComValue(&out, &v) != 0) __builtin_trap();
    ComValue back;
    if (Buffer_ReadComValue(&out, &back) != 0) __builtin_trap();
    if (out.m_BytesLeft != 0) __builtin_trap();
    if (SurvivesTheWire(v) && ComValue_Compare(&v, &back) != 0) __builtin_trap();
    Buffer_Dispose(&out);
    if (in.m_BytesLeft == 0) break;
  }
}

void CheckRaw(const uint8_t* data, size_t size) {
  if (size < 1) return;
  ComValue v;
  ComValue_Clear(&v);
  v.m_Type = data[0];
  int r = ComValue_ReadFromBuffer(&v, data + 1, static_cast<uint32_t>(size - 1));
  if (r < 0) return;
  if (r != ComValue_GetBodySize(v.m_Type)) __builtin_trap();
  uint8_t body[ComValue_ValueSize];
  int w = ComValue_WriteToBuffer(&v, body, sizeof body);
  if (w != r) __builtin_trap();
  ComValue back;
  ComValue_Clear(&back);
  back.m_Type = v.m_Type;
  if (ComValue_ReadFromBuffer(&back, body, static_cast<uint32_t>(w)) != r) __builtin_trap();
  if (ComValue_Compare(&v, &back) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    CheckTagged(data, 0, 0);
    return 0;
  }
  CheckTagged(data + 1, size - 1, data[0] & 1);
  CheckRaw(data + 1, size - 1);
  return 0;
}
