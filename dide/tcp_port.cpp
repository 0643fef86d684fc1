/*
 * Drives one TCP client socket for a dIdeLink without blocking: connect, read and write return at
 * once, and the link calls again on its next step. Connect leads from Closed through Connecting,
 * while the handshake runs, to Connected, the state that Read and Write require. A failure in any
 * of them goes through Fail, which closes the socket and returns the record to Closed, so a later
 * Connect starts with a new socket. Attach enters Connected directly with a ready socket.
 */
#include "dide/tcp_port.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Resolves the numeric host into a socket address. 0, or -1.
int MakeAddress(const dIdeTcpPort* p, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, p->m_Host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(p->m_Port);
    *len = sizeof(sockaddr_in);
    return 0;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, p->m_Host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(p->m_Port);
    *len = sizeof(sockaddr_in6);
    return 0;
  }
  return -1;
}

void CloseSocket(dIdeTcpPort* p) {
  // A zeroed record (state Closed, socket 0) must never close descriptor 0.
  if (p->m_State != dIdeTcpPort_Closed && p->m_Socket >= 0) close(p->m_Socket);
  p->m_Socket = -1;
  p->m_State = dIdeTcpPort_Closed;
}

int Fail(dIdeTcpPort* p, int err) {
  // The error arrives by value, so errno has been read before close() can overwrite it.
  p->m_LastError = err;
  CloseSocket(p);
  return -1;
}

}  // namespace

int dIdeTcpPort_Initialize(dIdeTcpPort* port, const char* host, uint16_t portNumber) {
  std::memset(port, 0, sizeof(*port));
  port->m_Socket = -1;
  port->m_State = dIdeTcpPort_Closed;
  port->m_Port = portNumber;
  // The test leaves room for the terminating NUL: 63 characters fit into the 64 bytes, 64 do not.
  if (host == nullptr || std::strlen(host) >= sizeof(port->m_Host)) return -1;
  std::strcpy(port->m_Host, host);
  sockaddr_storage addr;
  socklen_t len = 0;
  return MakeAddress(port, &addr, &len);
}

void dIdeTcpPort_Attach(dIdeTcpPort* port, int socket) {
  std::memset(port, 0, sizeof(*port));
  // m_Host stays empty here, so once this socket is closed, Connect on the port ends in EINVAL
  // instead of dialling again.
  port->m_Socket = socket;
  port->m_State = socket >= 0 ? dIdeTcpPort_Connected : dIdeTcpPort_Closed;
}

void dIdeTcpPort_Dispose(dIdeTcpPort* port) { CloseSocket(port); }

int dIdeTcpPort_Connect(void* context) {
  auto* p = static_cast<dIdeTcpPort*>(context);
  if (p->m_State == dIdeTcpPort_Connected) return 0;
  if (p->m_State == dIdeTcpPort_Closed) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (MakeAddress(p, &addr, &len) != 0) return Fail(p, EINVAL);
    p->m_Socket = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p->m_Socket < 0) return Fail(p, errno);
    int one = 1;
    setsockopt(p->m_Socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // frames are small
    if (connect(p->m_Socket, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      p->m_State = dIdeTcpPort_Connected;
      p->m_LastError = 0;
      return 0;
    }
    // EINPROGRESS is the normal result for a non-blocking socket: the handshake goes on and later
    // calls take the polling path below.
    if (errno != EINPROGRESS) return Fail(p, errno);
    p->m_State = dIdeTcpPort_Connecting;
    return 2;
  }
  // Connecting: poll without waiting; the link calls again on its next step.
  pollfd pfd{p->m_Socket, POLLOUT, 0};
  int r = poll(&pfd, 1, 0);
  // An interrupted poll says nothing about the handshake, so it counts as still in progress.
  if (r < 0) return errno == EINTR ? 2 : Fail(p, errno);
  if (r == 0) return 2;
  // Poll also reports a failed handshake as ready; SO_ERROR tells the two apart, with 0 for
  // connected or, for example, ECONNREFUSED.
  int err = 0;
  socklen_t elen = sizeof(err);
  if (getsockopt(p->m_Socket, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return Fail(p, errno);
  if (err != 0) return Fail(p, err);
  p->m_State = dIdeTcpPort_Connected;
  p->m_LastError = 0;
  return 0;
}

int dIdeTcpPort_Read(void* context, uint8_t* buffer, int capacity) {
  auto* p = static_cast<dIdeTcpPort*>(context);
  if (p->m_State != dIdeTcpPort_Connected || capacity <= 0) return -1;
  // MSG_DONTWAIT keeps the call from waiting even when an attached socket is in blocking mode.
  ssize_t n = recv(p->m_Socket, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return Fail(p, 0);  // orderly close by the peer
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return Fail(p, errno);
}

int dIdeTcpPort_Write(void* context, const uint8_t* data, int length) {
  auto* p = static_cast<dIdeTcpPort*>(context);
  if (p->m_State != dIdeTcpPort_Connected || length < 0) return -1;
  // The kernel may take fewer bytes than offered; the caller has to keep the rest and offer it
  // again.
  ssize_t n = send(p->m_Socket, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return Fail(p, errno);
}

int dIdeTcpPort_Disconnect(void* context) {
  CloseSocket(static_cast<dIdeTcpPort*>(context));
  return 0;
}

int dIdeLink_InitializeTcp(dIdeLink* link, dIdeTcpPort* port, uint64_t now) {
  return dIdeLink_Internal_Initialize(link, port, dIdeTcpPort_Connect, dIdeTcpPort_Read, dIdeTcpPort_Write,
                                      dIdeTcpPort_Disconnect, now);
}
