#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/blocks/control_ops.hpp"
#include "logic/engine/block.hpp"

// Accumulators that resume from block storage after a reload: TimeCounter (611, "time"),
// PulseCounter (706, "output") and InstantaneousCounter (712, "output"). Storage is written
// only when the value differs from what is stored, and never with a NaN or infinity.

// The last value written to (or read from) a storage member.
struct LogicsStoredValue {
  uint8_t m_Has;
  double m_Value;
};

struct LogicsTimeCounter {
  LogicsBlock* m_Block;
  const void* m_Active;  // BOOL
  const void* m_Reset;   // BOOL
  double m_Time;         // accumulated seconds (output "Time")
  uint8_t m_HasLast;
  double m_LastTime;
  LogicsStoredValue m_Stored;
};

struct LogicsPulseCounter {
  LogicsBlock* m_Block;
  const void* m_Input;  // BOOL
  const void* m_Reset;  // BOOL
  double m_Output;
  double m_Factor;
  double m_AutoResetAt;
  uint8_t m_LastInput;
  LogicsStoredValue m_Stored;
};

struct LogicsInstantaneousCounter {
  LogicsBlock* m_Block;
  const void* m_Enable;  // BOOL
  const void* m_Value;   // DEC
  LogicsDecInput m_Factor;
  const void* m_Reset;   // BOOL
  double m_Output;
  double m_Timeframe;
  uint8_t m_HasLast;
  double m_LastTime;
  LogicsStoredValue m_Stored;
};

LOGICS_CONTROL_BLOCK_OPS(TimeCounter)
LOGICS_CONTROL_BLOCK_OPS(PulseCounter)
LOGICS_CONTROL_BLOCK_OPS(InstantaneousCounter)
