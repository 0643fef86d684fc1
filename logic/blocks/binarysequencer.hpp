#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// BinarySequencer (306): up to four stages weighted 1, 2, 4 and 8 driven by a 0-100 demand.

enum LogicsBinarySequencerType : int32_t {
  LogicsBinarySequencer_RoundDown = 0,  // any value other than 1
  LogicsBinarySequencer_RoundUp = 1,
};

struct LogicsBinarySequencer {
  LogicsBlock* m_Block;
  const void* m_Input;         // DEC "Input", the demand in percent
  const void* m_Disable;       // BOOL "Disable": accepted, without effect
  LogicsDecInput m_StageNumber;// DEC "StageNumber" (0)
  int32_t m_Kind;              // "Type" (0)
  uint8_t m_Stage[4];          // "Stage1".."Stage4"
  double m_Effective;          // demand the stages deliver
  double m_Remaining;
};

int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** instance);
int Logics_BinarySequencer_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_BinarySequencer_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_BinarySequencer_Work(void* instance, int32_t pulse, double now);
void Logics_BinarySequencer_Dispose(void* instance);
