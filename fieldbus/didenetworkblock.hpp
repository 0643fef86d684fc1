#pragma once
#include <cstdint>

#include "dide/network.hpp"
#include "fieldbus/lines.hpp"
#include "logic/engine/block.hpp"

// dIdeNetwork (type 1121): the dIde network layer on top of a network line. With nothing
// attached to its own "Network" output it runs only the identifier dialogue with the peer.
struct LogicsdIdeNetworkBlock {
  LogicsBlock* m_Block;
  const void* m_NetworkIn;     // NETWORK_LINE
  LogicsNetworkLine m_Network; // output "Network"
  uint8_t m_Error;             // output "Error"
  dIdeNetwork* m_Net;
};

int Logics_dIdeNetwork_Initialize(LogicsBlock* block, void** instance);
int Logics_dIdeNetwork_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_dIdeNetwork_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_dIdeNetwork_Work(void* instance, int32_t pulse, double now);
void Logics_dIdeNetwork_Dispose(void* instance);
