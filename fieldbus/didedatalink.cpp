#include "fieldbus/didedatalink.hpp"

#include <iterator>

#include "logic/blocks/blockutil.hpp"
#include "runtime/scheduler.hpp"

namespace {

const LogicsPort kInputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsdIdeDataLink, m_CarrierIn)},
    {LOGICS_KIND_BOOL, "DisableRX", offsetof(LogicsdIdeDataLink, m_DisableRX)},
    {LOGICS_KIND_BOOL, "DisableTX", offsetof(LogicsdIdeDataLink, m_DisableTX)},
};
const LogicsPort kOutputs[] = {
    {LOGICS_KIND_NETWORK_LINE, "Network", offsetof(LogicsdIdeDataLink, m_Network)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsdIdeDataLink, m_Error)},
};

}  // namespace

int Logics_dIdeDataLink_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsdIdeDataLink>(block);
  if (!b) return -1;
  *instance = b;
  return 0;
}

int Logics_dIdeDataLink_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kInputs, std::size(kInputs), instance, kind, name, slot);
}

int Logics_dIdeDataLink_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_dIdeDataLink_Work(void* instance, int32_t, double) {
  auto* b = static_cast<LogicsdIdeDataLink*>(instance);
  if (b->m_Error) return;
  if (!b->m_Started) {
    const LogicsCarrierLine* c = LogicsSlot_CARRIER_LINE(b->m_CarrierIn);
    if (!c) return;
    if (dIdeLink_Initialize(&b->m_Link, c->m_Context, c->open, c->read, c->write, c->close) != 0) {
      b->m_Error = 1;
      return;
    }
    b->m_Task = StateMachineWorker_CreatePrio(b, Logics_dIdeDataLink_TaskWork);
    if (!b->m_Task) {
      b->m_Error = 1;
      return;
    }
    b->m_Started = 1;
  }
  b->m_Link.m_FuncOut = b->m_Network.m_Upper;
  ComMessage_FuncIn_Bind(&b->m_Network.m_Lower, &b->m_Link, dIdeLink_GetMaxSize);
  if (b->m_DisableRX) b->m_Link.m_RxEnabled = LogicsSlot_BOOL(b->m_DisableRX) ? 0 : 1;
  if (b->m_DisableTX) b->m_Link.m_TxEnabled = LogicsSlot_BOOL(b->m_DisableTX) ? 0 : 1;
}

void Logics_dIdeDataLink_Dispose(void* instance) {
  auto* b = static_cast<LogicsdIdeDataLink*>(instance);
  // The carrier closes its own stream when it is disposed.
  if (b->m_Task) b->m_Task->m_Dispose = 1;
  delete b;
}

void Logics_dIdeDataLink_TaskWork(StateMachineTask* task, uint64_t nowMs) {
  auto* b = static_cast<LogicsdIdeDataLink*>(task->m_Context);
  if (b->m_Started) dIdeLink_Work(&b->m_Link, nowMs);
}
