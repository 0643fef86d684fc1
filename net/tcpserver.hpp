#pragma once
#include <cstdint>

// Listening IPv4 stream socket polled by a cooperative task: never blocks, accepts one
// pending connection per call. Addresses are in host byte order.

struct TCPServer {
  int m_Fd;           // -1 closed
  uint32_t m_Address; // bound address (0: any)
  uint16_t m_Port;    // bound port (the kernel's choice when 0 was asked)
};

// Zeroed record with no socket.
void TCPServer_Initialize(TCPServer* server);
// 0; -1 memory.
int TCPServer_InitializePtr(TCPServer** out);
// Non-blocking socket with address reuse, bound to ipv4:port, listening with `backlog`.
// 0; -1 the socket; -2 bind; -3 listen (errno kept by the caller's log).
int TCPServer_Listen(TCPServer* server, uint32_t ipv4, uint16_t port, int backlog);
// One pending connection: its non-blocking descriptor (peer address and port filled), or
// -1 when none is waiting (or the server is closed).
int TCPServer_Accept(TCPServer* server, uint32_t* peerAddress, uint16_t* peerPort);
void TCPServer_Close(TCPServer* server);
void TCPServer_DisposePtr(TCPServer* server);
