#pragma once
#include <cstdint>

#include "dide/link.hpp"
#include "fieldbus/lines.hpp"
#include "logic/engine/block.hpp"

// dIdeDataLink (type 1112): the dIde link framing on a carrier, offered as a network line.
// The link runs in a priority task of its own from the first cycle that finds the carrier.
struct LogicsdIdeDataLink {
  LogicsBlock* m_Block;
  const void* m_CarrierIn;     // CARRIER_LINE
  const void* m_DisableRX;     // BOOL
  const void* m_DisableTX;     // BOOL
  LogicsNetworkLine m_Network; // output "Network"
  uint8_t m_Error;             // output "Error"
  uint8_t m_Started;
  dIdeLink m_Link;
  struct StateMachineTask* m_Task;
};

int Logics_dIdeDataLink_Initialize(LogicsBlock* block, void** instance);
int Logics_dIdeDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_dIdeDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_dIdeDataLink_Work(void* instance, int32_t pulse, double now);
void Logics_dIdeDataLink_Dispose(void* instance);
void Logics_dIdeDataLink_TaskWork(struct StateMachineTask* task, uint64_t nowMs);
