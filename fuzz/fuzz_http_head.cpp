// Response heads and chunked bodies come from any server a URL names: both HTTP clients'
// head parsers and the chunked decoder, fed the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/log_quiet.hpp"
#include "net/httputil.hpp"
#include "net/simplehttpclient.hpp"
#include "net/whttpclient.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Summing reads each delivered byte, so a chunk that points outside the input shows up under a
// memory checker.
int Touch(void* context, const uint8_t* data, uint32_t length) {
  auto* sum = static_cast<uint64_t*>(context);
  for (uint32_t i = 0; i < length; ++i) *sum += data[i];
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap also keeps the narrowing to 32 bits below lossless.
  if (size > 65536) return 0;
  const uint32_t n = static_cast<uint32_t>(size);

  SimpleHTTPClient_Head head;
  int rc = SimpleHTTPClient_ParseHead(data, n, &head);
  Check(rc == 0 || rc == SimpleHTTPClient_Error_InvalidCode || rc == SimpleHTTPClient_Error_InvalidHeader);
  if (rc == 0) {
    Check(SimpleHTTPClient_IsAcceptedStatus(head.m_Code) == 1);
    // The length includes the closing blank line, so at least 4 keeps the subtraction below from
    // wrapping: "HTTP/1.1 200 OK" plus its two line ends gives 19, and the compare starts at 15.
    Check(head.m_HeadLength >= 4 && head.m_HeadLength <= n);
    Check(memcmp(data + head.m_HeadLength - 4, "\r\n\r\n", 4) == 0);
    Check(head.m_HeaderCount >= 0 && head.m_HeaderCount <= SimpleHTTPClient_MaxHeaders);
    Check(head.m_ContentLength >= -1);
    for (int i = 0; i < head.m_HeaderCount; ++i) {
      // Searching only within the array proves the terminator lies inside it.
      Check(memchr(head.m_Headers[i].m_Name, 0, sizeof head.m_Headers[i].m_Name) != nullptr);
      Check(memchr(head.m_Headers[i].m_Value, 0, sizeof head.m_Headers[i].m_Value) != nullptr);
    }
  }

  // Set up once and reused, so each parse starts from what the previous input left behind.
  static wHTTPClient client;
  static bool ready = wHTTPClient_Initialize(&client, "127.0.0.1", 9, 1000, nullptr, nullptr) == 0;
  Check(ready);
  // Even a malformed head must return 0 here; the status code carries the refusal.
  Check(wHTTPClient_ParseHead(&client, reinterpret_cast<const char*>(data), n) == 0);
  Check(client.m_StatusCode == wHTTPClient_BadStatus || (client.m_StatusCode >= 0 && client.m_StatusCode <= 999));
  Check(!(client.m_Chunked && client.m_ContentLength >= 0));

  HTTPChunked chunked;
  HTTPChunked_Initialize(&chunked);
  uint64_t sum = 0;
  uint32_t used = 0;
  int64_t delivered = HTTPChunked_Feed(&chunked, data, n, Touch, &sum, &used);
  // A negative result is ruled out before the cast. Framing is consumed but not delivered:
  // "3\r\nabc\r\n" uses 8 bytes for 3.
  Check(delivered < 0 || (used <= n && static_cast<uint64_t>(delivered) <= used));
  return 0;
}
