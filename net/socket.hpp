#pragma once
#include <cstdint>

// Non-blocking IPv4 socket wrapper polled by the cooperative tasks. Addresses are kept in
// host byte order. Every send is MSG_NOSIGNAL: a vanished peer is an error code, never a
// signal that ends the process.

enum Socket_State : int {
  Socket_Failed = -1,
  Socket_Started = 1,   // connect started, nothing seen yet
  Socket_Active = 2,    // data seen, or an existing descriptor taken over
};

struct Socket {
  int m_Fd;             // -1 closed
  int m_State;          // Socket_State
  uint32_t m_Address;   // IPv4 peer, host byte order
  uint16_t m_Port;
  int m_Type;           // SOCK_STREAM or SOCK_DGRAM
  int m_LastError;      // errno of the last failure, 0 when none
};

// With existingFd >= 0: wraps that descriptor (state 2; the record owns it from now on).
// Otherwise a new non-blocking IPv4 socket of `type` and `protocol`, connected to
// ipv4:port without waiting (state 1; a connect that fails at once leaves state -1).
// 0; -1 without memory; -2 the socket could not be created (logged).
int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, int existingFd, Socket** out);
// Closes the descriptor and frees the record (null is ignored).
void Socket_DisposePtr(Socket* socket);
// Closes the descriptor; the record stays (m_Fd -1).
void Socket_Close(Socket* socket);

// One receive without waiting: bytes read, 0 when nothing is waiting, -1 when closed or
// failed (state -1). A stream whose peer closed reads 0 once and is then closed, so the
// next read gives -1. Any call sets state 2 first.
int Socket_Read(Socket* socket, uint8_t* buffer, int size);
// One send without waiting and without SIGPIPE: bytes sent, 0 when the socket takes
// nothing now (also while the connection is still being made), -1 on error (state -1) or
// when closed.
int Socket_Write(Socket* socket, const uint8_t* data, int length);
// The socket's pending error (SO_ERROR): 0 none, else an errno value; -1 without a socket.
int Socket_PendingError(const Socket* socket);
// Whether a started stream connection came up, without waiting: 1 connected, 0 still
// connecting, -1 failed (state -1) or no socket.
int Socket_ConnectResult(Socket* socket);

// "a.b.c.d" to a host-order address. 0, or -1 when the text is not a dotted IPv4 address.
int Socket_ParseIPv4(const char* text, uint32_t* out);
// Dotted text of a host-order address into `out` (at least 16 bytes).
const char* Socket_FormatIPv4(uint32_t ipv4, char* out);
