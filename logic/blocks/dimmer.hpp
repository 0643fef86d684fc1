#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Dimmer (307): push-buttons and set points into a dimming level. A short press toggles
// on/off after half the delay (a second press inside that window reverses the direction);
// a press held past the delay ramps the level, pauses at either end for the delay and
// turns back. Presets and "Input" overrides act after the buttons; the result is always
// exactly the off level or within Min ... Max.

struct LogicsDimmer {
  LogicsBlock* m_Block;
  // Inputs, in the order of the block's documentation.
  const void* m_Push;       // BOOL "Push"
  const void* m_Toogle;     // BOOL "Toogle" (spelled so in installed applications)
  const void* m_Up;         // BOOL "Up"
  const void* m_Down;       // BOOL "Down"
  const void* m_SetMax;     // BOOL "SetMax"
  const void* m_SetMin;     // BOOL "SetMin"
  const void* m_SetLast;    // BOOL "SetLast"
  const void* m_SetOff;     // BOOL "SetOff"
  const void* m_SetInput;   // BOOL "SetInput"
  const void* m_HoldInput;  // BOOL "HoldInput"
  const void* m_TempInput;  // BOOL "TempInput"
  const void* m_Input;      // DEC "Input"
  const void* m_MaxInput;   // DEC "MaxValue"
  const void* m_MinInput;   // DEC "MinValue"
  const void* m_SpeedInput; // DEC "Speed"
  // Outputs.
  double m_Output;
  uint8_t m_Active;
  uint8_t m_AtMax;
  uint8_t m_AtMin;
  double m_DelayOut;        // "Delay": seconds left of the running hold, pause or toggle
  // Working limits of the current pass.
  double m_Max, m_Min, m_Off, m_Speed, m_Delay;
  // Configured constants.
  double m_MaxValue, m_MinValue, m_SpeedValue, m_DelayValue, m_OffValue;
  int32_t m_Direction;      // LogicsDimmer_Down or LogicsDimmer_Up
  double m_HoldDeadline;    // seconds; 0: no press running
  double m_ToggleTime;      // seconds; 0: no toggle pending
  double m_PauseDeadline;   // seconds; 0: not pausing at an end
  double m_RampTime;        // seconds of the last ramp step; 0: not ramping
  double m_Last;            // the level that switching on restores
  uint8_t m_ToogleEdge, m_UpEdge, m_DownEdge, m_SetInputEdge, m_TempInputEdge;
};

inline constexpr int32_t LogicsDimmer_Down = 1;
inline constexpr int32_t LogicsDimmer_Up = 0;

int Logics_Dimmer_Initialize(LogicsBlock* block, void** instance);
int Logics_Dimmer_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Dimmer_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Dimmer_Work(void* instance, int32_t pulse, double now);
void Logics_Dimmer_Dispose(void* instance);
