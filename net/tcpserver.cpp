/*
 * Opens a non-blocking listening socket and hands out its pending connections one at a time.
 * Initialize marks the record closed, Listen opens the socket, and Accept is then polled for
 * descriptors, which belong to the caller. After Close the same record can listen again.
 */
#include "net/tcpserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

void TCPServer_Initialize(TCPServer* server) {
  // Needed before Listen, which closes any m_Fd of 0 or more: a merely zeroed record would make it
  // close descriptor 0.
  server->m_Fd = -1;
  server->m_Address = 0;
  server->m_Port = 0;
}

int TCPServer_InitializePtr(TCPServer** out) {
  *out = static_cast<TCPServer*>(calloc(1, sizeof(TCPServer)));
  if (!*out) return -1;
  TCPServer_Initialize(*out);
  return 0;
}

int TCPServer_Listen(TCPServer* server, uint32_t ipv4, uint16_t port, int backlog) {
  TCPServer_Close(server);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -2;
  }
  if (listen(fd, backlog) != 0) {
    close(fd);
    return -3;
  }
  socklen_t len = sizeof a;
  // For port 0 the kernel picks a free port at bind; reading the name back gives m_Port the real
  // one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  server->m_Fd = fd;
  server->m_Address = ipv4;
  server->m_Port = ntohs(a.sin_port);
  return 0;
}

int TCPServer_Accept(TCPServer* server, uint32_t* peerAddress, uint16_t* peerPort) {
  if (server->m_Fd < 0) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is asked
  // for here.
  int fd = accept4(server->m_Fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (peerAddress) *peerAddress = ntohl(a.sin_addr.s_addr);
  if (peerPort) *peerPort = ntohs(a.sin_port);
  return fd;
}

void TCPServer_Close(TCPServer* server) {
  if (server->m_Fd >= 0) close(server->m_Fd);
  server->m_Fd = -1;
}

void TCPServer_DisposePtr(TCPServer* server) {
  if (!server) return;
  TCPServer_Close(server);
  free(server);
}
