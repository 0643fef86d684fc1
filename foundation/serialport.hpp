#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/wstring.hpp"

// Serial port in raw mode on a non-blocking descriptor, so that a read with nothing waiting
// returns at once and the cooperative scheduler is never held up.
//
// The owner fills the first five fields and sets m_Descriptor to -1 and m_Open to 0 before
// the first open (SerialPort_Initialize does all of that). Opening always configures
// 8 data bits, no parity and one stop bit; parity, data and stop bits are carried for the
// owner only.

struct SerialPort {
  wString m_Path;        // device path, e.g. "/dev/ttyUSB0"
  int32_t m_BaudRate;
  char m_Parity;         // 'n' or 'y'
  uint8_t m_DataBits;
  uint8_t m_StopBits;
  int32_t m_Descriptor;  // -1 while closed
  uint8_t m_Open;        // 0 while closed
};

// Fills the record for a later Serial_Open. 0, or -1 when the path cannot be stored.
int SerialPort_Initialize(SerialPort* port, const char* path, int32_t baudRate, char parity, uint8_t dataBits,
                          uint8_t stopBits);
// Closes the port when open and releases the path.
void SerialPort_Dispose(SerialPort* port);

// Opens and configures the line (raw, 8N1, CLOCAL, VMIN 1 / VTIME 1) and discards whatever
// was waiting. 0; -1 the device cannot be opened (prints "Opening of the serialport \"%s\"
// failed!"); -2 the line settings cannot be read; -3 the speed cannot be set, or the baud
// rate is not one the line supports (logged). After a failure the port is closed and may
// simply be opened again.
int Serial_Open(SerialPort* port);

// Bytes read; 0 when nothing is waiting; -1 when the port is not open or on an error. A
// read that finds the far end gone (end of input, EIO) closes the port and returns -1, so
// the owner reopens it.
int Serial_Read(SerialPort* port, uint8_t* buffer, int32_t size);

// -1 not open; 0 when the descriptor is negative; otherwise the result of Serial_safe_write.
int Serial_Write(SerialPort* port, const uint8_t* data, int32_t length);

// One write(2) with SIGPIPE blocked, and a SIGPIPE raised by that write taken off the queue:
// a broken connection yields -1 (errno EPIPE), never a signal. -1 also when the signal
// mask cannot be changed or the pending signals cannot be read.
int Serial_safe_write(int descriptor, const void* data, int32_t length);

// -1 not open; otherwise discards both queues and drains input still arriving, then 0.
int Serial_FlushRX(SerialPort* port);
// -1 not open; otherwise discards both queues, then 0.
int Serial_FlushTX(SerialPort* port);
// 1 always; an open port is closed (descriptor -1, open flag 0).
int Serial_Close(SerialPort* port);
int Serial_GetBaudRate(SerialPort* port);

// The termios speed constant for a baud rate, or 0 when the line cannot run at that rate.
unsigned int Serial_SpeedFor(int32_t baudRate);

// The seven operations as a table for links and carriers; each takes the SerialPort record
// as its context. A link never touches the descriptor itself.
struct SerialPortOperations {
  int (*m_Open)(void* context);
  int (*m_Read)(void* context, uint8_t* buffer, int32_t size);
  int (*m_Write)(void* context, const uint8_t* data, int32_t length);
  int (*m_Close)(void* context);
  int (*m_FlushRX)(void* context);
  int (*m_FlushTX)(void* context);
  int (*m_GetBaudRate)(void* context);
};

extern const SerialPortOperations g_SerialPortOperations;

// A raw pseudo-terminal for simulated line peers: the master side, non-blocking, and the
// slave's path in `name`. The slave stays open here too, so the line survives the
// controller closing and reopening it. -1 when no terminal can be had.
int SerialPort_OpenPseudoTerminal(char* name, size_t size);
