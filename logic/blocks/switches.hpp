#pragma once
#include <cstdint>

#include "logic/engine/block.hpp"

// Push-button and selector blocks: ToggleSwitch (301), OnOff (308), Hand0Auto (311).

// Press-and-hold toggle; the output survives restarts in storage member "output".
struct LogicsToggleSwitch {
  LogicsBlock* m_Block;
  const void* m_Input;  // BOOL
  double m_MinTime;     // seconds the input must stay 1 ("MinTime", 0.1)
  double m_Deadline;    // monotonic seconds at which a held input toggles; 0: not timing
  uint8_t m_Latched;    // toggled by the current press; waits for the input to return to 0
  uint8_t m_Output;
};

// Set/reset with a toggling trigger; set and reset survive restarts in "output".
struct LogicsOnOff {
  LogicsBlock* m_Block;
  const void* m_On;       // BOOL
  const void* m_Off;      // BOOL
  const void* m_Trigger;  // BOOL
  uint8_t m_TriggerEdge;  // the trigger has been seen at 1 and not released
  uint8_t m_Output;
};

// Manual / off / automatic selector with overrides.
struct LogicsHand0Auto {
  LogicsBlock* m_Block;
  const void* m_HandInput;      // BOOL
  const void* m_OffInput;       // BOOL
  const void* m_AutoInput;      // BOOL
  const void* m_HandOverride;   // BOOL
  const void* m_OffOverride;    // BOOL
  const void* m_AutoOverride;   // BOOL
  const void* m_OverrideValue;  // DEC
  uint8_t m_Hand;
  uint8_t m_Off;
  uint8_t m_Auto;
  uint8_t m_Overriden;
  double m_Value;  // 0 hand, 1 off, 2 (or above, from "OverrideValue") auto
};

int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** instance);
int Logics_ToggleSwitch_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_ToggleSwitch_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_ToggleSwitch_Work(void* instance, int32_t pulse, double now);
void Logics_ToggleSwitch_Dispose(void* instance);

int Logics_OnOff_Initialize(LogicsBlock* block, void** instance);
int Logics_OnOff_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_OnOff_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_OnOff_Work(void* instance, int32_t pulse, double now);
void Logics_OnOff_Dispose(void* instance);

int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** instance);
int Logics_Hand0Auto_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Hand0Auto_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Hand0Auto_Work(void* instance, int32_t pulse, double now);
void Logics_Hand0Auto_Dispose(void* instance);
