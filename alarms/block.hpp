#pragma once
#include <cstdint>
#include <string>

#include "alarms/alarms.hpp"
#include "logic/engine/block.hpp"

// Alarm (502): the alarm of a logic block. It registers an internal alarm under the
// block's UUID (file alarms/internal/<uuid>.json), named by the application's name, and
// drives it: "State" is the condition, a change of "Sign" signs or unsigns, a change of
// "Block" blocks or unblocks, a connected "Delay" sets the switch-on delay (seconds).
// The alarm goes with the block; its file stays.
struct LogicsAlarm {
  LogicsBlock* m_Block;
  const void* m_StateIn;   // BOOL "State"
  const void* m_SignIn;    // BOOL "Sign"
  const void* m_BlockIn;   // BOOL "Block"
  const void* m_DelayIn;   // DEC "Delay"
  uint8_t m_Active;
  uint8_t m_Signed;
  uint8_t m_Blocked;
  double m_Counter;
  double m_DelayLeft;      // seconds left of a pending delay, else 0
  std::string m_Title;
  std::string m_Description;
  uint32_t m_Delay;
  uint8_t m_LastSign;
  uint8_t m_LastBlock;
  wAlarm* m_Alarm;
  uint8_t m_Failed;        // no alarm can be made for this block (another version, taken, full)
};

int Logics_Alarm_Initialize(LogicsBlock* block, void** instance);
int Logics_Alarm_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Alarm_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Alarm_Work(void* instance, int32_t pulse, double now);
void Logics_Alarm_Dispose(void* instance);

// The factory entries of this folder (502 Alarm); *count receives their number.
const LogicsBlockType* Alarms_GetTypes(uint32_t* count);
// Hands the alarm block to the engine's factory. Idempotent.
void Alarms_Register();
