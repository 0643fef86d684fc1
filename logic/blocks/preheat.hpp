#pragma once
#include <cstdint>

#include "foundation/fileeeprom.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// PreheatPlanner (615): keeps a file-backed store "PH/<block uuid>.ph" for its planning;
// it plans nothing yet, so "Active" stays false and "TimeToOn" 0. Runs on pulses.

struct LogicsPreheatPlanner {
  LogicsBlock* m_Block;
  const void* m_IndoorTemp;     // DEC "IndoorTemp"
  const void* m_Setpoint;       // DEC "Setpoint"
  const void* m_OutdoorTemp;    // DEC "OutdoorTemp"
  LogicsDecInput m_LeadTime;    // "LeadTime" (3600 s)
  uint8_t m_UseWeatherForecast; // "UseWeatherForecast" (false)
  FileEEPROM m_Store;
  uint8_t m_Active;             // "Active"
  double m_TimeToOn;            // "TimeToOn"
};

int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** instance);
int Logics_PreheatPlanner_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_PreheatPlanner_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_PreheatPlanner_Work(void* instance, int32_t pulse, double now);
void Logics_PreheatPlanner_Dispose(void* instance);
