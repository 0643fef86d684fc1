// One possibly compressed name at a chosen position of arbitrary bytes, into an output of
// a chosen size: the result stays inside the message, the text inside its room and never
// longer than 255 characters; pointer chains always end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log_quiet.hpp"
#include "net/dnsclient.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return 0;
  const uint32_t room = 1u + data[0];  // 1 to 256
  const uint32_t position = data[1];
  const uint8_t* message = data + 2;
  const uint32_t length = static_cast<uint32_t>(size - 2);
  // Exactly `length` bytes of heap, so a read past the end is caught.
  std::vector<uint8_t> copy(message, message + length);
  std::vector<char> out(room);
  int n = Kivo_DNSClient_ParseName(copy.data(), length, position, out.data(), room);
  if (n < 0) return 0;
  const size_t text = strnlen(out.data(), room);
  if (n == 0 || position + static_cast<uint32_t>(n) > length || text >= room || text > KivoDNS::MaxName) abort();
  return 0;
}
