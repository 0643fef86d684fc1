// ComValue_Parse on arbitrary text: an accepted text consumes no more than it was given,
// and the printed form of the value parses back to an equal value.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/comvalue.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ComValue v;
  ComValue_Clear(&v);
  ComValue untouched = v;
  int r = ComValue_Parse(text.c_str(), &v);
  if (r <= 0) {
    if (memcmp(&v, &untouched, sizeof v) != 0) __builtin_trap();
    return 0;
  }
  if (static_cast<size_t>(r) > strlen(text.c_str())) __builtin_trap();
  if (v.m_Type >= ComValue_Type_Count) __builtin_trap();
  if (v.m_Type == ComValue_Type_STRING && v.m_Value.string[128] != 0) __builtin_trap();

  std::string printed = ComValue_ToString(&v);
  (void)ComValue_ToString_ex(&v);
  ComValue back;
  int r2 = ComValue_Parse(printed.c_str(), &back);
  if (r2 != static_cast<int>(printed.size())) __builtin_trap();
  if (ComValue_Compare(&v, &back) != 0) __builtin_trap();
  return 0;
}
