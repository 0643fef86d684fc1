#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Comfort calculations on a measured temperature and humidity: Dewpoint (707) and
// MoldRisk (1304). Both run on every pass.

struct LogicsDewpoint {
  LogicsBlock* m_Block;
  const void* m_Temperature;  // DEC "Temperature" (°C)
  const void* m_Humidity;     // DEC "Humidity" (% RH)
  double m_Output;            // dew point (°C)
};

// The Magnus formula with a = 17.625 and b = 243.04 taken as a float, as installed
// controllers compute it; a humidity <= 0 (or NaN) gives 0 instead of a logarithm error.
double Logics_DewpointCompute(double temperature, double humidity);

struct LogicsMoldRisk {
  LogicsBlock* m_Block;
  const void* m_Temperature;       // DEC "Temperature"
  const void* m_Humidity;          // DEC "Humidity"
  LogicsDecInput m_Speed;          // "Speed" (1)
  LogicsDecInput m_TrigThreshold;  // "TrigThreshold" (0)
  LogicsDecInput m_TrigHysteresis; // "TrigHysteresis" (0)
  LogicsDecInput m_TempThreshold;  // "TempThreshold" (20)
  LogicsDecInput m_HumidThreshold; // "HumidThreshold" (60)
  const void* m_Reset;             // BOOL "Reset"
  double m_Value;                  // the cumulative risk
  double m_LastTime;               // monotonic seconds of the last pass
  uint8_t m_HasLastTime;           // a pass has been recorded since the last reset
  uint8_t m_Alarm;                 // the alarm flag (offered under any BOOL output name)
  double m_Risk;                   // "Risk"
  double m_Cumulative;             // "Cumulative"
};

int Logics_Dewpoint_Initialize(LogicsBlock* block, void** instance);
int Logics_Dewpoint_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Dewpoint_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Dewpoint_Work(void* instance, int32_t pulse, double now);
void Logics_Dewpoint_Dispose(void* instance);

int Logics_MoldRisk_Initialize(LogicsBlock* block, void** instance);
int Logics_MoldRisk_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_MoldRisk_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_MoldRisk_Work(void* instance, int32_t pulse, double now);
void Logics_MoldRisk_Dispose(void* instance);
