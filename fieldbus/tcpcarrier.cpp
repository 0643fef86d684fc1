#include "fieldbus/tcpcarrier.hpp"

#include <iterator>

#include "foundation/comvalue.hpp"
#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kOutputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsTCPCarrier, m_Carrier)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsTCPCarrier, m_Error)},
};

int Read(void* c, uint8_t* b, int32_t n) { return TCPClient_PortRead(c, b, n); }
int Write(void* c, const uint8_t* d, int32_t n) { return TCPClient_PortWrite(c, d, n); }
int PortFd(void* c) { return TCPClient_Fd(static_cast<TCPClient*>(c)); }

}  // namespace

int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsTCPCarrier>(block);
  if (!b) return -1;
  b->m_Address = LogicsBlocks_ConstSTRING(block, "Address", "");
  b->m_Port = LogicsBlocks_ConstDEC(block, "Port", 80);
  const uint16_t port = static_cast<uint16_t>(ComValue_DoubleToUInt64(b->m_Port, 0, 65535, 0));
  if (TCPClient_InitializePtr(b->m_Address, port, &b->m_Client) != 0) {
    b->m_Client = nullptr;
    b->m_Error = 1;  // the line keeps only null operations
  } else {
    b->m_Carrier = LogicsCarrierLine{b->m_Client, TCPClient_PortConnect, nullptr, nullptr, Read, Write,
                                     TCPClient_PortDisconnect, nullptr, PortFd};
  }
  *instance = b;
  return 0;
}

int Logics_TCPCarrier_GetInputPtr(void*, const char*, const char*, const void***) { return 0; }

int Logics_TCPCarrier_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_TCPCarrier_Work(void*, int32_t, double) {}

void Logics_TCPCarrier_Dispose(void* instance) {
  auto* b = static_cast<LogicsTCPCarrier*>(instance);
  // The client is absent after a failed initialization.
  if (b->m_Client) TCPClient_DisposePtr(b->m_Client);
  delete b;
}
