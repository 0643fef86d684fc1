#pragma once
#include <cstdint>

// The booking server's answer as the booking block keeps it. Kept apart from the block
// because the answer is read with json-parser, whose names clash with the engine's JSON
// library.

inline constexpr uint32_t kLogicsBookingNone = 4294967295u;  // start / end: no booking
inline constexpr uint32_t kLogicsBookingTitleMax = 32;        // bytes of a title kept
inline constexpr uint32_t kLogicsBookingMaxBody = 65536;      // larger answers are refused
inline constexpr const char kLogicsBookingNoTitle[] = "Ingen bokning";

struct LogicsBookingAnswer {
  uint32_t m_Start;  // UNIX seconds, kLogicsBookingNone = none
  uint32_t m_End;
  char m_Title[kLogicsBookingTitleMax + 1];
  int32_t m_Heat;
};

// Takes an answer body (length bytes; it need not end in a NUL): 0 taken; -1 not a JSON
// object; -2 "start" or "end" missing; -3 "success" other than 0 or 1 (each logged). The
// answer is left as it was on failure.
int LogicsBooking_TakeAnswer(LogicsBookingAnswer* answer, const char* body, uint32_t length);
