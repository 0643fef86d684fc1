// uuid_Parse and uuid_Validate on arbitrary text: an accepted UUID's canonical text is
// valid and parses to the same bytes; a valid text always parses.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/log_quiet.hpp"
#include "foundation/uuid.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t out[uuid_OutputSize];
  memset(out, 0xEE, sizeof out);
  int r = uuid_Parse(out, text.c_str());
  int valid = uuid_Validate(text.c_str());
  if (valid && r != 0) __builtin_trap();
  if (r != 0) {
    for (uint8_t b : out)
      if (b != 0xEE) __builtin_trap();
    return 0;
  }
  const char* canonical = reinterpret_cast<const char*>(out + 16);
  if (strlen(canonical) != 36 || !uuid_Validate(canonical)) __builtin_trap();
  uint8_t again[uuid_OutputSize];
  if (uuid_Parse(again, canonical) != 0 || memcmp(again, out, sizeof out) != 0) __builtin_trap();
  return 0;
}
