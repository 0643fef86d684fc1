#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "net/socket.hpp"

// UDP client: either connected to one peer by host name (the NTP client), or bound to a
// local port for datagrams to and from any peer, with broadcast, address reuse and
// multicast group membership (the UDP data links).

enum UDPClient_State : int {
  UDPClient_None = 0,
  UDPClient_Open = 2,
};

// Options of UDPClient_Bind.
enum UDPClient_Option : int {
  UDPClient_OptBroadcast = 1,      // SO_BROADCAST: may send to broadcast addresses
  UDPClient_OptReuseAddress = 2,   // SO_REUSEADDR (and SO_REUSEPORT): several listeners per port
};

struct UDPClient {
  wString m_Host;     // initial capacity 8
  uint16_t m_Port;
  int m_State;        // UDPClient_State
  Socket* m_Socket;
};

// 0; -1 without memory or when the host string failed ("UDPClient_Initialize: %i").
int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out);
// Logs, closes the socket and frees the client.
void UDPClient_DisposePtr(UDPClient* client);

// Resolves the host and opens a socket connected to it. 0 open; 2 still resolving; 3 failed.
int UDPClient_Connect(UDPClient* client);
// Opens an unconnected socket bound to localIPv4:localPort (0 = any) with the options.
// 0; -1 socket; -2 option; -3 bind (errno kept in the socket's m_LastError).
int UDPClient_Bind(UDPClient* client, uint32_t localIPv4, uint16_t localPort, int options);
// Joins the multicast group on the interface with address ifaceIPv4 (0 = the kernel's
// choice). 0, or -1.
int UDPClient_JoinGroup(UDPClient* client, uint32_t groupIPv4, uint32_t ifaceIPv4);
// Leaves it again. 0, or -1.
int UDPClient_LeaveGroup(UDPClient* client, uint32_t groupIPv4, uint32_t ifaceIPv4);
// Sends multicast through the interface with this address, with `ttl` hops (1 stays on
// the link) and, when loop is 0, without a copy to this host. 0, or -1.
int UDPClient_SetMulticast(UDPClient* client, uint32_t ifaceIPv4, int ttl, int loop);

// Connected socket: one datagram. Read: bytes, 0 nothing waiting, -1 failed or closed.
int UDPClient_Read(UDPClient* client, uint8_t* buffer, int size);
// Write: bytes, 0 would block, -1 failed or closed.
int UDPClient_Write(UDPClient* client, const uint8_t* data, int length);
// Bound socket: one datagram to ipv4:port: bytes sent, 0 would block, -1 failed.
int UDPClient_SendTo(UDPClient* client, uint32_t ipv4, uint16_t port, const uint8_t* data, int length);
// One datagram with its sender: bytes (a datagram larger than `size` is cut), 0 nothing
// waiting, -1 failed.
int UDPClient_ReceiveFrom(UDPClient* client, uint8_t* buffer, int size, uint32_t* fromIPv4, uint16_t* fromPort);
