#pragma once

#include "dide/link.hpp"
#include "foundation/serialport.hpp"

// Runs a dIdeLink over a serial port: the port's open is the link's connect, its close the
// disconnect. The port record must outlive the link; the link opens it on its first step.
// 0 (as dIdeLink_Initialize).
int dIdeLink_InitializeSerial(dIdeLink* link, SerialPort* port);
int dIdeLink_Internal_InitializeSerial(dIdeLink* link, SerialPort* port, uint64_t now);
