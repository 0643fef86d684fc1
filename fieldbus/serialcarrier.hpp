#pragma once
#include <cstdint>

#include "fieldbus/lines.hpp"
#include "foundation/serialport.hpp"
#include "logic/engine/block.hpp"

// SerialCarrier (type 1101): a serial port offered as a carrier line. The block itself
// never opens the port; the link block that uses the carrier drives it.
struct LogicsSerialCarrier {
  LogicsBlock* m_Block;
  const char* m_Port;        // "Port" (points into the block's document)
  double m_Baud;             // "Baud" as read
  uint8_t m_Parity;          // "Parity"
  double m_StopBits;
  double m_DataBits;
  SerialPort m_Serial;
  LogicsCarrierLine m_Carrier;  // output "Carrier"
};

// The carrier line of a serial port: its seven operations with the port as context.
LogicsCarrierLine SerialCarrier_Line(SerialPort* port);

int Logics_SerialCarrier_Initialize(LogicsBlock* block, void** instance);
int Logics_SerialCarrier_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_SerialCarrier_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_SerialCarrier_Work(void* instance, int32_t pulse, double now);
void Logics_SerialCarrier_Dispose(void* instance);
