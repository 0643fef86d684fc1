#pragma once
#include <cstdint>
#include <string>

#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"
#include "schedules/schedule.hpp"

// ScheduleV2 (801): creates a schedule of the schedule manager at its first pulse, loads its
// file, and shows the schedule's best item and eight outputs. Runs on pulses only.
struct LogicsScheduleV2 {
  LogicsBlock* m_Block;
  const void* m_Disabled;  // BOOL "Disabled"
  uint8_t m_Active;
  double m_Value;
  double m_TimeToNext;
  double m_TimeToEnd;
  double m_NextStart;
  double m_NextEnd;
  wString m_NextTitle;
  double m_NextOutput;
  uint8_t m_Output[wScheduleV2_OutputCount];
  std::string m_UuidText;  // constant "UUID"
  char m_OutputName[wScheduleV2_OutputCount][wScheduleV2_NameMax + 1];
  wScheduleV2* m_Schedule;
  uint8_t m_Failed;
  // Read and kept; they have no effect on the outputs.
  double m_MaxLength;
  uint8_t m_ValueEnabled;
  std::string m_ValueUnit;
  double m_ValueMin;
  double m_ValueMax;
};

int Logics_ScheduleV2_Initialize(LogicsBlock* block, void** instance);
int Logics_ScheduleV2_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_ScheduleV2_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_ScheduleV2_Work(void* instance, int32_t pulse, double now);
void Logics_ScheduleV2_Dispose(void* instance);

// The factory entries of this folder (801 ScheduleV2); *count receives their number.
const LogicsBlockType* Schedules_GetTypes(uint32_t* count);
// Hands the schedule block to the engine's factory. Idempotent.
void Schedules_Register();
