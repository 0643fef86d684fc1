#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "net/socket.hpp"

// TCP client by host name, polled by its owner. The byte stream of the cloud link and of
// plain HTTP requests. Connect only starts the connection: it reports 0 at once, and a
// refused or lost connection shows up as a read or write of -1.

enum TCPClient_State : int {
  TCPClient_New = 0,
  TCPClient_Connected = 2,
  TCPClient_Disconnected = 3,
};

struct TCPClient {
  wString m_Host;
  uint16_t m_Port;
  int m_State;        // TCPClient_State
  Socket* m_Socket;   // null while disconnected
};

// 0; -1 without memory; -2 the host string failed (logged).
int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out);
// Takes over an already connected socket (one from accept()): state 2, nothing to resolve;
// the client owns the descriptor from now on. 0, or -1 without memory (fd left open).
int TCPClient_Attach(TCPClient* client, int fd);
// Logs, closes and frees.
void TCPClient_DisposePtr(TCPClient* client);
// The same for a client held through the HTTP client's connection holder.
void TCPClient_Interface_DisposePtr(void* client);

// 0 connection started (or already there); 2 the name is still being resolved; 3 failed.
int TCPClient_Connect(TCPClient* client);
// The connection's descriptor, for a scheduler watch; -1 while there is none or it failed.
int TCPClient_Fd(const TCPClient* client);
// Bytes read; 0 nothing waiting (also once when the peer closed); -1 closed or failed.
int TCPClient_Read(TCPClient* client, uint8_t* buffer, int size);
// Bytes sent; 0 the socket takes nothing now; -1 failed or no socket. Never SIGPIPE.
int TCPClient_Write(TCPClient* client, const uint8_t* data, int length);
// Logs, closes and frees the socket, state 3. 1.
int TCPClient_Disconnect(TCPClient* client);

// The same four with the byte-stream port signatures of the dIde link (context = the
// TCPClient): dIdeLink_Initialize(&link, client, TCPClient_PortConnect, TCPClient_PortRead,
// TCPClient_PortWrite, TCPClient_PortDisconnect).
int TCPClient_PortConnect(void* client);
int TCPClient_PortRead(void* client, uint8_t* buffer, int size);
int TCPClient_PortWrite(void* client, const uint8_t* data, int length);
int TCPClient_PortDisconnect(void* client);
