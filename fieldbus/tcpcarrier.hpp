#pragma once
#include <cstdint>

#include "fieldbus/lines.hpp"
#include "logic/engine/block.hpp"
#include "net/tcpclient.hpp"

// TCPCarrier (type 1102): a TCP connection offered as a carrier line. Like the serial
// carrier it is passive: the link block that uses it connects and disconnects it.
struct LogicsTCPCarrier {
  LogicsBlock* m_Block;
  const char* m_Address;        // "Address" (points into the block's document)
  double m_Port;                // "Port"
  TCPClient* m_Client;
  LogicsCarrierLine m_Carrier;  // output "Carrier"
  uint8_t m_Error;              // output "Error"
};

int Logics_TCPCarrier_Initialize(LogicsBlock* block, void** instance);
int Logics_TCPCarrier_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_TCPCarrier_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_TCPCarrier_Work(void* instance, int32_t pulse, double now);
void Logics_TCPCarrier_Dispose(void* instance);
