#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/blocks/control_ops.hpp"
#include "logic/engine/block.hpp"

// Clock outputs and time texts: SystemTime (603), SystemMonotonic (604), TimeSinceBoot
// (612), TimeSinceStart (613), SecondsToString (501) and TimeToString (504). The two text
// blocks run on the application's pulses only. Wall-clock and creation-time readings go
// through LogicsBlock_WallClockMS / LogicsBlock_MonotonicMS, so tools can simulate time.

// SystemTime, SystemMonotonic, TimeSinceBoot and TimeSinceStart share this record; only
// the output name differs ("Monotonic" for SystemMonotonic, "Time" for the others).
struct LogicsClockBlock {
  LogicsBlock* m_Block;
  double m_Time;
  double m_Start;  // TimeSinceStart: monotonic seconds at creation
};

struct LogicsSecondsToString {
  LogicsBlock* m_Block;
  const void* m_Input;  // DEC
  wString m_Output;
};

struct LogicsTimeToString {
  LogicsBlock* m_Block;
  const void* m_TimeIn;  // DEC "Time"
  const void* m_Format;  // STRING
  const void* m_UTC;     // BOOL
  wString m_String;
  wString m_FormatValue;
  uint8_t m_UTCValue;
};

LOGICS_CONTROL_BLOCK_OPS(SystemTime)
LOGICS_CONTROL_BLOCK_OPS(SystemMonotonic)
LOGICS_CONTROL_BLOCK_OPS(TimeSinceBoot)
LOGICS_CONTROL_BLOCK_OPS(TimeSinceStart)
LOGICS_CONTROL_BLOCK_OPS(SecondsToString)
LOGICS_CONTROL_BLOCK_OPS(TimeToString)

// The text SecondsToString shows for `seconds` (truncated to an unsigned 32-bit count,
// saturated; NaN and negatives give 0) into `out` (at least 48 bytes).
void Logics_SecondsToString_Format(double seconds, char* out, size_t size);
