#include "fieldbus/didenetworkblock.hpp"

#include <iterator>
#include <new>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kInputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsdIdeNetworkBlock, m_NetworkIn)},
};
const LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsdIdeNetworkBlock, m_Network)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsdIdeNetworkBlock, m_Error)},
};

}  // namespace

int Logics_dIdeNetwork_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsdIdeNetworkBlock>(block);
  if (!b) return -1;
  b->m_Net = new (std::nothrow) dIdeNetwork{};
  if (b->m_Net)
    dIdeNetwork_Initialize(b->m_Net);  // logs "dIdeNetwork_Initialize: %p"
  else
    b->m_Error = 1;
  *instance = b;
  return 0;
}

int Logics_dIdeNetwork_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kInputs, std::size(kInputs), instance, kind, name, slot);
}

int Logics_dIdeNetwork_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_dIdeNetwork_Work(void* instance, int32_t, double) {
  auto* b = static_cast<LogicsdIdeNetworkBlock*>(instance);
  if (b->m_Error || !b->m_Net) return;
  if (LogicsNetworkLine* in = LogicsSlot_NETWORK_LINE(b->m_NetworkIn)) {
    dIdeNetwork_BindBelow(b->m_Net, &in->m_Upper);
    b->m_Net->m_FuncIn = in->m_Lower;
  }
  b->m_Net->m_FuncOut = b->m_Network.m_Upper;
  ComMessage_FuncIn_Bind(&b->m_Network.m_Lower, b->m_Net, dIdeNetwork_GetMaxSize);
}

void Logics_dIdeNetwork_Dispose(void* instance) {
  auto* b = static_cast<LogicsdIdeNetworkBlock*>(instance);
  if (b->m_Net) {
    dIdeNetwork_Dispose(b->m_Net);  // logs "dIdeNetwork_Dispose: %p"
    delete b->m_Net;
  }
  delete b;
}
