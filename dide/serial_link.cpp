/*
 * Connects a link to a serial port by passing the port's four operations from the global table,
 * with the monotonic clock as start time.
 */
#include "dide/serial_link.hpp"

#include "foundation/clock.hpp"

int dIdeLink_Internal_InitializeSerial(dIdeLink* link, SerialPort* port, uint64_t now) {
  const SerialPortOperations& ops = g_SerialPortOperations;
  return dIdeLink_Internal_Initialize(link, port, ops.m_Open, ops.m_Read, ops.m_Write, ops.m_Close, now);
}

int dIdeLink_InitializeSerial(dIdeLink* link, SerialPort* port) {
  return dIdeLink_Internal_InitializeSerial(link, port, SystemMonotonicMS(nullptr));
}
