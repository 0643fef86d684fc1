#include "net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"
#include "runtime/scheduler.hpp"

namespace {

// EINTR counts as "nothing now" too, so an interrupted call is simply repeated on the caller's
// next poll instead of failing the socket.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int Fail(Socket* s, int err) {
  s->m_LastError = err;
  s->m_State = Socket_Failed;
  return -1;
}

}  // namespace

int Socket_ParseIPv4(const char* text, uint32_t* out) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return -1;
  if (out) *out = ntohl(a.s_addr);
  return 0;
}

const char* Socket_FormatIPv4(uint32_t ipv4, char* out) {
  snprintf(out, 16, "%u.%u.%u.%u", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
  return out;
}

int Socket_InitializePtr(int type, int protocol, uint32_t ipv4, uint16_t port, int existingFd, Socket** out) {
  if (out) *out = nullptr;
  auto* s = static_cast<Socket*>(calloc(1, sizeof(Socket)));
  if (!s) return -1;
  s->m_Fd = -1;
  s->m_Address = ipv4;
  s->m_Port = port;
  s->m_Type = type;
  if (existingFd >= 0) {
    s->m_Fd = existingFd;
    s->m_State = Socket_Active;
    // Reads the current flags first so that adding O_NONBLOCK keeps the others.
    int flags = fcntl(existingFd, F_GETFL);
    if (flags >= 0) fcntl(existingFd, F_SETFL, flags | O_NONBLOCK);
    if (type == SOCK_STREAM) {
      int one = 1;
      setsockopt(existingFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // as for our own connections
    }
    *out = s;
    return 0;
  }
  s->m_Fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (s->m_Fd < 0) {
    wrintf("Socket_Initialize: %i\r\n", -1);
    free(s);
    return -2;
  }
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(s->m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // frames and requests are small
  }
  s->m_State = Socket_Started;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(ipv4);
  // EINPROGRESS is the normal result here. Another error still hands out the record and returns 0,
  // so the caller learns of it from m_State or the next call.
  if (connect(s->m_Fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 && errno != EINPROGRESS)
    Fail(s, errno);
  *out = s;
  return 0;
}

void Socket_Close(Socket* s) {
  if (!s) return;
  if (s->m_Fd >= 0) close(s->m_Fd);
  s->m_Fd = -1;
}

void Socket_DisposePtr(Socket* s) {
  if (!s) return;
  Socket_Close(s);
  free(s);
}

int Socket_Read(Socket* s, uint8_t* buffer, int size) {
  if (!s || s->m_Fd < 0) return -1;
  if (s->m_State == Socket_Failed) return -1;
  s->m_State = Socket_Active;
  if (size <= 0) return 0;
  // The running task watched this socket and the scheduler's wait found nothing: no call.
  if (StateMachineWorker_FdQuiet(s->m_Fd)) return 0;
  ssize_t n = recv(s->m_Fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    // An orderly close of a stream: nothing to hand up now, and nothing ever again.
    if (s->m_Type == SOCK_STREAM) Socket_Close(s);
    return 0;
  }
  if (WouldBlock(errno) || errno == ENOTCONN) return 0;  // ENOTCONN: still connecting
  return Fail(s, errno);
}

int Socket_Write(Socket* s, const uint8_t* data, int length) {
  if (!s || s->m_Fd < 0 || s->m_State == Socket_Failed) return -1;
  if (length <= 0) return 0;
  ssize_t n = send(s->m_Fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (WouldBlock(errno)) return 0;
  return Fail(s, errno);
}

int Socket_PendingError(const Socket* s) {
  if (!s || s->m_Fd < 0) return -1;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(s->m_Fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int Socket_ConnectResult(Socket* s) {
  if (!s || s->m_Fd < 0 || s->m_State == Socket_Failed) return -1;
  pollfd p{s->m_Fd, POLLOUT, 0};
  const int rc = poll(&p, 1, 0);
  if (rc < 0) return WouldBlock(errno) ? 0 : Fail(s, errno);
  if (rc == 0) return 0;
  // A refused connection also ends the poll, so only SO_ERROR tells success from failure. Reading
  // it clears it, which is why Fail keeps the value in m_LastError.
  const int err = Socket_PendingError(s);
  if (err != 0) return Fail(s, err);
  return 1;
}
