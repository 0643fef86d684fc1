#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/blocks/control_ops.hpp"
#include "logic/engine/block.hpp"

// Control blocks: PIDRegulator (1002), PIDRegulatorv2 (1003), Thermostat (1001),
// IncreaseDecrease (607) and Damper (709). Nothing here is kept in block storage: every
// load starts from a zero integral and a zero damped output.

// Rate limiter shared by both PID regulators' damping stage.
struct LogicsDampState {
  double m_Value;     // the damped value (starts at 0)
  double m_LastTime;  // time of its last update; 0: none yet
  double m_Rate;      // units per second
};

struct LogicsPIDRegulator {
  LogicsBlock* m_Block;
  const void* m_Temperature;  // DEC
  LogicsDecInput m_SetPoint;
  LogicsDecInput m_Proportional;
  LogicsDecInput m_Integral;
  LogicsDecInput m_Derivative;
  const void* m_Lock;     // BOOL
  const void* m_Reverse;  // BOOL
  double m_Output;
  double m_Undamped;
  double m_RawOut;
  double m_Error;
  // Settings.
  double m_Min, m_Max, m_SampleTime, m_DeadZone, m_LockValue, m_Damping;
  // Working state.
  double m_Kp, m_Ki, m_Kd;
  uint8_t m_ReverseActing;
  double m_Lower, m_Upper;    // clamping range
  double m_Computed;          // clamped result, or the lock value
  double m_Raw;               // last unclamped result
  double m_IntegralSum;
  double m_LastError;
  double m_LastTime;          // whole seconds of the last computation
  uint8_t m_HasComputed;
  double m_UndampedRefresh;   // 0, or the time before which Undamped is not refreshed
  LogicsDampState m_Damp;
};

struct LogicsPIDRegulatorv2 {
  LogicsBlock* m_Block;
  const void* m_Temperature;  // DEC
  LogicsDecInput m_SetPoint;
  LogicsDecInput m_Proportional;
  LogicsDecInput m_Integral;
  LogicsDecInput m_Derivative;  // only values > 0 are taken over
  LogicsDecInput m_LowLimit;
  LogicsDecInput m_HighLimit;
  const void* m_Pilot;     // BOOL
  const void* m_Position;  // DEC
  double m_Output;
  double m_Undamped;
  double m_RawOut;
  double m_Error;
  uint8_t m_IntegralActiveOut;
  // Settings.
  double m_IntegrErrLimit, m_Offset, m_SampleTime, m_DeadZone, m_Damping;
  // Working state.
  double m_Kp, m_Ki, m_Kd;
  uint8_t m_ReverseActing;
  double m_Lower, m_Upper;
  double m_Computed;
  double m_Raw;
  double m_IntegralSum;
  double m_LastError;
  double m_PrevIntegrError;  // error of the previous trapezoidal step
  double m_LastTime;         // 0 after pilot tracking: the next pass only restarts the clock
  uint8_t m_HasComputed;
  uint8_t m_IntegralActive;
  LogicsDampState m_Damp;
};

struct LogicsThermostat {
  LogicsBlock* m_Block;
  const void* m_Temperature;  // DEC
  LogicsDecInput m_SetPoint;
  LogicsDecInput m_Hysteresis;
  uint8_t m_Active;
  uint8_t m_Error;
  uint8_t m_Cooling;
};

struct LogicsIncreaseDecrease {
  LogicsBlock* m_Block;
  const void* m_Input;    // DEC
  const void* m_Disable;  // BOOL
  double m_Position;
  uint8_t m_Increase;
  uint8_t m_Decrease;
  double m_Startup;       // seconds left of the closing start-up
  double m_Time, m_Max, m_Min, m_Edges, m_DeadZone;
  uint8_t m_Started;      // the start-up end time is set
  uint8_t m_StartupDone;
  double m_StartupEnd;
  uint8_t m_Moving;
  double m_LastTime;      // 0: not yet
};

struct LogicsDamper {
  LogicsBlock* m_Block;
  const void* m_Input;  // DEC
  const void* m_Set;    // BOOL
  const void* m_Pause;  // BOOL
  LogicsDecInput m_Span;
  LogicsDecInput m_Time;
  double m_Output;
  uint8_t m_Started;
  double m_LastTime;
};

LOGICS_CONTROL_BLOCK_OPS(PIDRegulator)
LOGICS_CONTROL_BLOCK_OPS(PIDRegulatorv2)
LOGICS_CONTROL_BLOCK_OPS(Thermostat)
LOGICS_CONTROL_BLOCK_OPS(IncreaseDecrease)
LOGICS_CONTROL_BLOCK_OPS(Damper)
