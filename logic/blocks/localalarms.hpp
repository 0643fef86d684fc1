#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Alarm detectors that live inside the application: BinaryAlarm (305) latches on repeated
// events within a window, AnalogAlarm (1303) compares a value with a limit after a delay.
// Both run on every pass. (Registered, reported alarms are another block.)

struct LogicsBinaryAlarm {
  LogicsBlock* m_Block;
  const void* m_Input;       // BOOL "Input"
  const void* m_Reset;       // BOOL "Reset"
  const void* m_LatchTime;   // DEC "LatchTime": used instead of the constant while connected
  const void* m_LatchCount;  // DEC "LatchCount": likewise
  double m_LatchTimeConst;   // constant "LatchTime" (0 s: no window)
  double m_LatchCountConst;  // constant "LatchCount" (0)
  uint8_t m_LastInput;       // the input of the last pass
  uint8_t m_WindowOpen;      // a counting window is open
  double m_WindowStart;      // monotonic seconds it opened
  double m_Count;            // events in the window (or since the reset, without a window)
  uint8_t m_Status;          // "Status"
  uint8_t m_Latch;           // "Latch"
  double m_LatchTimer;       // "LatchTimer"
  double m_LatchCounter;     // "LatchCounter"
};

enum LogicsAnalogAlarmType : int32_t {
  LogicsAnalogAlarm_High = 0,  // alarm at or above the limit
  LogicsAnalogAlarm_Low = 1,   // alarm at or below the limit
};

struct LogicsAnalogAlarm {
  LogicsBlock* m_Block;
  const void* m_Input;             // DEC "Input"
  LogicsDecInput m_Reference;      // "Reference" (0)
  LogicsDecInput m_ReferenceShift; // "ReferenceShift" (0)
  LogicsDecInput m_Differential;   // "Differential" (0)
  LogicsDecInput m_DelayTime;      // "DelayTime" (0 s)
  const void* m_Disable;           // BOOL "Disable"
  int32_t m_Kind;                  // "Type" (0)
  uint8_t m_Pending;               // the condition holds and the delay runs
  double m_DelayStart;             // monotonic seconds the delay started
  uint8_t m_Status;                // "Status"
  double m_TimeToAlarm;            // "TimeToAlarm"
};

int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** instance);
int Logics_BinaryAlarm_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_BinaryAlarm_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_BinaryAlarm_Work(void* instance, int32_t pulse, double now);
void Logics_BinaryAlarm_Dispose(void* instance);

int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** instance);
int Logics_AnalogAlarm_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_AnalogAlarm_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_AnalogAlarm_Work(void* instance, int32_t pulse, double now);
void Logics_AnalogAlarm_Dispose(void* instance);
