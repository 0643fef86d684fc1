#include "fieldbus/serialcarrier.hpp"

#include <iterator>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kOutputs[] = {
    {LOGICS_KIND_CARRIER_LINE, "Carrier", offsetof(LogicsSerialCarrier, m_Carrier)},
};

// A line setting as the small integer termios wants; out-of-range constants saturate.
uint8_t SmallInt(double v) {
  // Clamping comes before the cast, which would otherwise wrap: 300 becomes 255, not 44.
  int32_t i = Logics_DoubleToInt32(v);
  return static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
}

}  // namespace

namespace {
int PortFd(void* port) {
  auto* p = static_cast<SerialPort*>(port);
  return p->m_Open ? p->m_Descriptor : -1;
}
}  // namespace

LogicsCarrierLine SerialCarrier_Line(SerialPort* port) {
  const SerialPortOperations& ops = g_SerialPortOperations;
  return LogicsCarrierLine{port, ops.m_Open, ops.m_FlushRX, ops.m_FlushTX, ops.m_Read,
                           ops.m_Write, ops.m_Close, ops.m_GetBaudRate, PortFd};
}

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** instance) {
  auto* b = LogicsBlocks_NewInstance<LogicsSerialCarrier>(block);
  if (!b) return -1;
  b->m_Port = LogicsBlocks_ConstSTRING(block, "Port", "");
  b->m_Baud = LogicsBlocks_ConstDEC(block, "Baud", 115200);
  b->m_Parity = LogicsBlocks_ConstBOOL(block, "Parity", 0);
  b->m_StopBits = LogicsBlocks_ConstDEC(block, "StopBits", 1);
  b->m_DataBits = LogicsBlocks_ConstDEC(block, "DataBits", 8);
  if (SerialPort_Initialize(&b->m_Serial, b->m_Port, Logics_DoubleToInt32(b->m_Baud), b->m_Parity ? 'y' : 'n',
                            SmallInt(b->m_DataBits), SmallInt(b->m_StopBits)) != 0) {
    // The block fails to initialize as a whole here, and the caller's instance pointer is left
    // unset.
    delete b;
    return -1;
  }
  // The line points at the port inside this instance, so it is usable only as long as the instance
  // lives.
  b->m_Carrier = SerialCarrier_Line(&b->m_Serial);
  *instance = b;
  return 0;
}

int Logics_SerialCarrier_GetInputPtr(void*, const char*, const char*, const void***) { return 0; }

int Logics_SerialCarrier_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kOutputs, std::size(kOutputs), instance, kind, name, value);
}

void Logics_SerialCarrier_Work(void*, int32_t, double) {}

void Logics_SerialCarrier_Dispose(void* instance) {
  auto* b = static_cast<LogicsSerialCarrier*>(instance);
  SerialPort_Dispose(&b->m_Serial);
  delete b;
}
