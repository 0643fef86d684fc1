#pragma once
#include <cstdint>

#include "logic/engine/block.hpp"

// Memory (505): a latched decimal that survives restarts in storage member "value".
struct LogicsMemory {
  LogicsBlock* m_Block;
  const void* m_Value;  // DEC "Value"
  const void* m_Store;  // BOOL "Store"; unconnected: always store
  double m_Output;
};

int Logics_Memory_Initialize(LogicsBlock* block, void** instance);
int Logics_Memory_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Memory_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Memory_Work(void* instance, int32_t pulse, double now);
void Logics_Memory_Dispose(void* instance);
