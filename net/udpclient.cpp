/*
 * Serves two uses of one UDP socket: UDPClient_Connect resolves a host and ties the socket to it
 * for UDPClient_Read and UDPClient_Write, while UDPClient_Bind opens a local port for
 * UDPClient_SendTo, UDPClient_ReceiveFrom and the multicast calls. Opening a new socket closes the
 * old one, and what was set on that is lost with it. The IPv4 addresses and ports that callers
 * pass are in host byte order and are converted just before the system calls.
 */
#include "net/udpclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/log.hpp"
#include "net/dnsclient.hpp"

namespace {

// An interrupted call counts as well, so callers get 0 and simply poll again.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Gives -1 for a null client or a missing socket, so callers need a single test.
int Fd(const UDPClient* c) { return c && c->m_Socket ? c->m_Socket->m_Fd : -1; }

void CloseSocket(UDPClient* c) {
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = nullptr;
  c->m_State = UDPClient_None;
}

int Membership(UDPClient* c, int option, uint32_t group, uint32_t iface) {
  if (Fd(c) < 0) return -1;
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(iface);
  return setsockopt(Fd(c), IPPROTO_IP, option, &m, sizeof(m)) == 0 ? 0 : -1;
}

}  // namespace

int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out) {
  if (out) *out = nullptr;
  auto* c = static_cast<UDPClient*>(calloc(1, sizeof(UDPClient)));
  if (!c) return -1;
  if (wString_Initialize(&c->m_Host, 8) != 0 || wString_Set(&c->m_Host, host ? host : "") != 0) {
    wrintf("UDPClient_Initialize: %i\r\n", -1);
    wString_Dispose(&c->m_Host);
    free(c);
    return -1;
  }
  c->m_Port = port;
  *out = c;
  return 0;
}

void UDPClient_DisposePtr(UDPClient* c) {
  if (!c) return;
  wrintf("UDPClient_Dispose(%p)", static_cast<void*>(c));
  wrintf("UDPClient_Disconnect(%s:%u);\r\n", c->m_Host.m_Str, static_cast<unsigned>(c->m_Port));
  CloseSocket(c);
  wString_Dispose(&c->m_Host);
  free(c);
}

int UDPClient_Connect(UDPClient* c) {
  if (!c) return 3;
  // A socket opened by UDPClient_Bind counts as open too and is left as it is.
  if (c->m_State == UDPClient_Open && Fd(c) >= 0) return 0;
  uint32_t address = 0;
  int rc = Kivo_DNSClient_Resolve(c->m_Host.m_Str, &address);
  if (rc == Kivo_DNSClient_InProgress) return 2;
  if (rc != Kivo_DNSClient_Done && rc != Kivo_DNSClient_Stale) return 3;
  wrintf("UDPClient_Connect(%s:%u);\r\n", c->m_Host.m_Str, static_cast<unsigned>(c->m_Port));
  CloseSocket(c);
  rc = Socket_InitializePtr(SOCK_DGRAM, IPPROTO_UDP, address, c->m_Port, -1, &c->m_Socket);
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", rc);
    return 3;
  }
  c->m_State = UDPClient_Open;
  return 0;
}

int UDPClient_Bind(UDPClient* c, uint32_t localIPv4, uint16_t localPort, int options) {
  if (!c) return -1;
  CloseSocket(c);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (Socket_InitializePtr(SOCK_DGRAM, IPPROTO_UDP, 0, 0, fd, &c->m_Socket) != 0) {
    // Without a wrapper nothing else would close the descriptor; once it exists, CloseSocket does.
    close(fd);
    return -1;
  }
  int one = 1;
  if ((options & UDPClient_OptBroadcast) && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
    c->m_Socket->m_LastError = errno;
    CloseSocket(c);
    return -2;
  }
  // Reuse has to be set before bind, which is where the kernel decides whether the port may be
  // shared.
  if ((options & UDPClient_OptReuseAddress) && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
                                                setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)) {
    CloseSocket(c);
    return -2;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Local port 0 lets the kernel choose a free port.
  local.sin_port = htons(localPort);
  local.sin_addr.s_addr = htonl(localIPv4);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    CloseSocket(c);
    return -3;
  }
  c->m_State = UDPClient_Open;
  return 0;
}

int UDPClient_JoinGroup(UDPClient* c, uint32_t group, uint32_t iface) {
  return Membership(c, IP_ADD_MEMBERSHIP, group, iface);
}

int UDPClient_LeaveGroup(UDPClient* c, uint32_t group, uint32_t iface) {
  return Membership(c, IP_DROP_MEMBERSHIP, group, iface);
}

int UDPClient_SetMulticast(UDPClient* c, uint32_t iface, int ttl, int loop) {
  const int fd = Fd(c);
  if (fd < 0) return -1;
  in_addr a{};
  a.s_addr = htonl(iface);
  // A negative value gives 1 and 300 gives 255, while 0 stays 0 and keeps the packets on this
  // host.
  unsigned char t = static_cast<unsigned char>(ttl < 0 ? 1 : (ttl > 255 ? 255 : ttl));
  unsigned char l = loop ? 1 : 0;
  // The options are set in turn; when one fails, those before it stay in force.
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t)) != 0) return -1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &l, sizeof(l)) != 0) return -1;
  return 0;
}

int UDPClient_Read(UDPClient* c, uint8_t* buffer, int size) {
  if (!c || !c->m_Socket) return -1;
  return Socket_Read(c->m_Socket, buffer, size);
}

int UDPClient_Write(UDPClient* c, const uint8_t* data, int length) {
  if (!c || !c->m_Socket) return -1;
  return Socket_Write(c->m_Socket, data, length);
}

int UDPClient_SendTo(UDPClient* c, uint32_t ipv4, uint16_t port, const uint8_t* data, int length) {
  const int fd = Fd(c);
  if (fd < 0 || length < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(ipv4);
  ssize_t n = sendto(fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (n >= 0) return static_cast<int>(n);
  // Would-block is no failure and leaves m_LastError alone.
  if (WouldBlock(errno)) return 0;
  c->m_Socket->m_LastError = errno;
  return -1;
}

int UDPClient_ReceiveFrom(UDPClient* c, uint8_t* buffer, int size, uint32_t* fromIPv4, uint16_t* fromPort) {
  const int fd = Fd(c);
  if (fd < 0 || size <= 0) return -1;
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    if (WouldBlock(errno)) return 0;
    c->m_Socket->m_LastError = errno;
    return -1;
  }
  // Reached only when a datagram arrived, so on 0 for nothing waiting or on -1 the outputs keep
  // their old values. An empty datagram also returns 0 but does fill them in.
  if (fromIPv4) *fromIPv4 = ntohl(from.sin_addr.s_addr);
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return static_cast<int>(n);
}
