#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Spot-price blocks: Spotprice (1401), SpotpriceDisplacement (1402) and SpotpriceSelector
// (1403). They read a process-wide source of hourly prices; this system has none, so they
// show their no-source outputs (Error true, values 0, maps of 24 '?'). Run on pulses.

// The hour map of a day without prices: one '?' per hour.
inline constexpr const char* kLogicsSpotpriceNoMap = "????????????????????????";

struct LogicsSpotprice {
  LogicsBlock* m_Block;
  const void* m_TypeInput;  // DEC "Type"
  const void* m_StartTime;  // DEC "StartTime"
  const void* m_EndTime;    // DEC "EndTime"
  int32_t m_Kind;           // "Type" (0): which statistic
  double m_Price;
  double m_Time;
  double m_TimeToPrice;
  uint8_t m_Error;
};

struct LogicsSpotpriceDisplacement {
  LogicsBlock* m_Block;
  double m_Lower;
  double m_Higher;
  double m_Value;
  uint8_t m_Error;
};

struct LogicsSpotpriceSelector {
  LogicsBlock* m_Block;
  const void* m_Hours;     // DEC "Hours"
  const void* m_Time;      // DEC "Time"
  double m_HoursConst;     // "Hours" (5)
  uint8_t m_DefaultState;  // "DefaultState" (false)
  uint8_t m_Output;
  double m_NextOn;
  double m_NextOff;
  double m_TimeToNextOn;
  double m_TimeToNextOff;
  wString m_MapToday;
  wString m_MapTomorrow;
  uint8_t m_Error;
};

int Logics_Spotprice_Initialize(LogicsBlock* block, void** instance);
int Logics_Spotprice_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Spotprice_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Spotprice_Work(void* instance, int32_t pulse, double now);
void Logics_Spotprice_Dispose(void* instance);

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** instance);
int Logics_SpotpriceDisplacement_GetInputPtr(void* instance, const char* kind, const char* name,
                                             const void*** slot);
int Logics_SpotpriceDisplacement_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_SpotpriceDisplacement_Work(void* instance, int32_t pulse, double now);
void Logics_SpotpriceDisplacement_Dispose(void* instance);

int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** instance);
int Logics_SpotpriceSelector_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_SpotpriceSelector_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_SpotpriceSelector_Work(void* instance, int32_t pulse, double now);
void Logics_SpotpriceSelector_Dispose(void* instance);
