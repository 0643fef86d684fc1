/*
 * Carries a byte stream over TCP to a host known by name, without blocking. Connect asks the
 * resolver and then starts a socket; reads and writes go straight to that socket, so a refused
 * connection first shows there. Attach skips the resolver and wraps a descriptor that is already
 * connected. Disconnect drops the socket but keeps host and port, so a later Connect can open a
 * new one.
 */
#include "net/tcpclient.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

#include "foundation/log.hpp"
#include "net/dnsclient.hpp"

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out) {
  if (out) *out = nullptr;
  auto* c = static_cast<TCPClient*>(calloc(1, sizeof(TCPClient)));
  if (!c) return -1;
  if (wString_Initialize(&c->m_Host, 8) != 0 || wString_Set(&c->m_Host, host ? host : "") != 0) {
    wrintf("TCPClient_Initialize: %i\r\n", -1);
    wString_Dispose(&c->m_Host);
    free(c);
    return -2;
  }
  c->m_Port = port;
  c->m_State = TCPClient_New;
  *out = c;
  return 0;
}

int TCPClient_Attach(TCPClient* c, int fd) {
  if (!c || fd < 0) return -1;
  Socket* s = nullptr;
  // The new wrapper is made before the old socket is freed: if this fails, the client keeps its
  // former socket and state.
  if (Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, 0, 0, fd, &s) != 0) return -1;
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = s;
  c->m_State = TCPClient_Connected;
  return 0;
}

int TCPClient_Disconnect(TCPClient* c) {
  if (!c) return 1;
  wrintf("TCPClient_Disconnect(%s:%u);\r\n", c->m_Host.m_Str, static_cast<unsigned>(c->m_Port));
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = nullptr;
  c->m_State = TCPClient_Disconnected;
  return 1;
}

void TCPClient_DisposePtr(TCPClient* c) {
  if (!c) return;
  wrintf("TCPClient_Dispose(%p)", static_cast<void*>(c));
  // Must come before the string is disposed, since the log line in Disconnect prints m_Host.
  TCPClient_Disconnect(c);
  wString_Dispose(&c->m_Host);
  free(c);
}

void TCPClient_Interface_DisposePtr(void* c) { TCPClient_DisposePtr(static_cast<TCPClient*>(c)); }

int TCPClient_Connect(TCPClient* c) {
  if (!c) return 3;
  // A live connection makes the call a no-op, so the owner may repeat it at each poll. A socket in
  // state Socket_Failed does not count and is replaced below.
  if (c->m_State == TCPClient_Connected && c->m_Socket && c->m_Socket->m_Fd >= 0 &&
      c->m_Socket->m_State != Socket_Failed)
    return 0;
  uint32_t address = 0;
  int rc = Kivo_DNSClient_Resolve(c->m_Host.m_Str, &address);
  if (rc == Kivo_DNSClient_InProgress) return 2;
  if (rc != Kivo_DNSClient_Done) return 3;
  wrintf("TCPClient_Connect(%s:%u);\r\n", c->m_Host.m_Str, static_cast<unsigned>(c->m_Port));
  // The old socket goes only now that the name is resolved; while the lookup runs, or when it
  // fails, m_Socket and m_State stay as they were.
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = nullptr;
  rc = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, c->m_Port, -1, &c->m_Socket);
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    c->m_State = TCPClient_Disconnected;
    return 3;
  }
  c->m_State = TCPClient_Connected;
  return 0;
}

int TCPClient_Fd(const TCPClient* c) {
  // A failed socket stays readable (its error) until the owner drops it: not worth a watch.
  if (!c || !c->m_Socket || c->m_Socket->m_State == Socket_Failed) return -1;
  return c->m_Socket->m_Fd;
}

int TCPClient_Read(TCPClient* c, uint8_t* buffer, int size) {
  if (!c || !c->m_Socket) return -1;
  return Socket_Read(c->m_Socket, buffer, size);
}

int TCPClient_Write(TCPClient* c, const uint8_t* data, int length) {
  if (!c || !c->m_Socket) return -1;
  return Socket_Write(c->m_Socket, data, length);
}

int TCPClient_PortConnect(void* c) { return TCPClient_Connect(static_cast<TCPClient*>(c)); }
int TCPClient_PortRead(void* c, uint8_t* buffer, int size) {
  return TCPClient_Read(static_cast<TCPClient*>(c), buffer, size);
}
int TCPClient_PortWrite(void* c, const uint8_t* data, int length) {
  return TCPClient_Write(static_cast<TCPClient*>(c), data, length);
}
int TCPClient_PortDisconnect(void* c) { return TCPClient_Disconnect(static_cast<TCPClient*>(c)); }
