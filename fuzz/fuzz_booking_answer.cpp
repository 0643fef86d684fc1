// The booking server's answer from untrusted bytes: every result is one of the four codes,
// a refused answer leaves the kept one untouched, and a taken title is terminated within
// its 32 bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/log_quiet.hpp"
#include "logic/blocks/booking_answer.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  LogicsBookingAnswer answer{};
  answer.m_Start = 1;
  answer.m_End = 2;
  answer.m_Heat = 3;
  memcpy(answer.m_Title, "kept", 5);
  const LogicsBookingAnswer before = answer;
  const int rc = LogicsBooking_TakeAnswer(&answer, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  if (rc != 0 && rc != -1 && rc != -2 && rc != -3) abort();
  if (rc != 0 && memcmp(&answer, &before, sizeof answer) != 0) abort();
  const size_t n = strnlen(answer.m_Title, sizeof answer.m_Title);
  if (n > kLogicsBookingTitleMax) abort();
  return 0;
}
