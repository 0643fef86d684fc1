#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/blocks/control_ops.hpp"
#include "logic/engine/block.hpp"

// Time-based blocks: the seven-mode Timer (601), Pulser (602), PWM (606), MinOnMinOff (614)
// and SineWave (713). All but MinOnMinOff run on the monotonic `now` of the work step;
// MinOnMinOff holds on the wall clock (LogicsBlock_WallClockMS) so that a hold spans restarts.

// The Timer's constant "Type".
enum LogicsTimerType : int32_t {
  LogicsTimer_Pulse = 1,             // a pulse of Time from the rising edge; a new edge retriggers it
  LogicsTimer_OnDelay = 2,           // on after Enabled has been on for Time, off with Enabled
  LogicsTimer_LatchedOnDelay = 3,    // as on-delay, but stays on until Reset
  LogicsTimer_OffDelay = 4,          // on with Enabled, off Time after Enabled fell
  LogicsTimer_MinimumPulse = 5,      // on with Enabled, for at least Time
  LogicsTimer_OffLockout = 6,        // on with Enabled; once off, stays off for Time
  LogicsTimer_SinglePulse = 7,       // a pulse of Time while Enabled stays on; not retriggered
};

enum LogicsTimerPhase : uint8_t {
  LogicsTimerPhase_Idle = 0,
  LogicsTimerPhase_Running,  // pulse, delay or minimum time counting from t0
  LogicsTimerPhase_Lockout,  // LogicsTimer_OffLockout: after the input fell
};

struct LogicsTimer {
  LogicsBlock* m_Block;
  const void* m_EnabledIn;  // BOOL "Enabled" (1 when unconnected)
  const void* m_Reset;      // BOOL
  LogicsDecInput m_TimeIn;  // DEC "Time", constant "Time"
  uint8_t m_Active;
  double m_TimeLeft;        // output "Time"
  int32_t m_Type;           // LogicsTimerType
  uint8_t m_Phase;          // LogicsTimerPhase
  uint8_t m_Rearm;          // pulse: ended by Reset; waits for Reset and Enabled to be 0
  uint8_t m_SeenLow;        // pulse: Enabled was 0 since the pulse started (a new edge retriggers)
  double m_T0;
};

struct LogicsPulser {
  LogicsBlock* m_Block;
  const void* m_EnabledIn;  // BOOL
  const void* m_Reset;      // BOOL
  LogicsDecInput m_OnPeriod;
  LogicsDecInput m_OffPeriod;
  uint8_t m_State;
  double m_TimeToOn;
  double m_TimeToOff;
  uint8_t m_Started;
  uint8_t m_HasNext;
  double m_Next;            // the next switching time
  uint8_t m_ResetLatch;
};

struct LogicsPWM {
  LogicsBlock* m_Block;
  const void* m_Duty;      // DEC, percent
  const void* m_Interval;  // DEC; used in place of the constant while connected
  uint8_t m_Output;
  double m_TimeToNext;
  double m_IntervalConst;
  double m_MinWidth;
  uint8_t m_StartMode;     // true: the cycle starts with its off phase
  double m_PhaseStart;     // -1 at creation
};

struct LogicsMinOnMinOff {
  LogicsBlock* m_Block;
  const void* m_Input;  // BOOL
  LogicsDecInput m_MinOn;
  LogicsDecInput m_MinOff;
  uint8_t m_Output;
  uint8_t m_Blocked;
  double m_Time;
  uint8_t m_Started;
  double m_HoldUntil;   // wall-clock seconds; 0: no hold (storage "nextTime")
};

struct LogicsSineWave {
  LogicsBlock* m_Block;
  const void* m_Enable;  // BOOL
  const void* m_Sync;    // BOOL
  const void* m_Pause;   // BOOL
  LogicsDecInput m_Frequency;
  LogicsDecInput m_Amplitude;
  LogicsDecInput m_Offset;
  double m_Output;
  double m_Phase;        // degrees
  uint8_t m_HasLast;
  double m_LastTime;
  uint8_t m_SyncLatch;
};

LOGICS_CONTROL_BLOCK_OPS(Timer)
LOGICS_CONTROL_BLOCK_OPS(Pulser)
LOGICS_CONTROL_BLOCK_OPS(PWM)
LOGICS_CONTROL_BLOCK_OPS(MinOnMinOff)
LOGICS_CONTROL_BLOCK_OPS(SineWave)
