#pragma once
#include <cstdint>

#include "dide/link.hpp"

// A minimal non-blocking TCP client port for a dIdeLink, for numeric addresses only (no
// name resolution). It stands in until the full TCP client exists; its four functions
// have the link's port signatures and take the dIdeTcpPort as context.

enum dIdeTcpPort_State : int {
  dIdeTcpPort_Closed = 0,
  dIdeTcpPort_Connecting = 1,
  dIdeTcpPort_Connected = 2,
};

struct dIdeTcpPort {
  char m_Host[64];     // numeric IPv4 or IPv6 address
  uint16_t m_Port;
  int m_Socket;        // -1 while closed
  int m_State;         // dIdeTcpPort_State
  int m_LastError;     // errno of the last failure, 0 when none
};

// 0, or -1 when the host is not a numeric address (or too long).
int dIdeTcpPort_Initialize(dIdeTcpPort* port, const char* host, uint16_t portNumber);
// Wraps an already connected socket (for example one taken from accept()); the port owns
// it from now on. A link over such a port is given no connect function.
void dIdeTcpPort_Attach(dIdeTcpPort* port, int socket);
// Closes the socket when open (a zeroed record holds none).
void dIdeTcpPort_Dispose(dIdeTcpPort* port);

// 0 connected, 2 connection in progress, -1 failed (the socket is closed again).
int dIdeTcpPort_Connect(void* port);
// Bytes read; 0 when nothing is waiting; -1 on an error or when the peer closed (the
// socket is then closed and the next connect starts over).
int dIdeTcpPort_Read(void* port, uint8_t* buffer, int capacity);
// Bytes written; 0 when the socket takes nothing now; -1 on an error. Never raises SIGPIPE.
int dIdeTcpPort_Write(void* port, const uint8_t* data, int length);
// Closes the socket. 0.
int dIdeTcpPort_Disconnect(void* port);

// Sets up `link` over `port` with the four functions above.
int dIdeLink_InitializeTcp(dIdeLink* link, dIdeTcpPort* port, uint64_t now);
