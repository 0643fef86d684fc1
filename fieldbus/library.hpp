#pragma once
#include <cstdint>

#include "logic/engine/block.hpp"

// Factory entries of the field-bus blocks: 1101 SerialCarrier, 1102 TCPCarrier, 1111 MSTPDataLink,
// 1112 dIdeDataLink, 1113 ASCIIDataLink, 1114 UDPDataLink, 1115 ModbusRTU, 1121 dIdeNetwork,
// and this project's own 9001 ModbusMaster.

// The entries, sorted by type number; *count receives their number (may be null).
const LogicsBlockType* LogicsFieldbus_GetTypes(uint32_t* count);
// Hands them to the engine's factory. Idempotent.
void LogicsFieldbus_Register();
