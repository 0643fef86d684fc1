#pragma once
#include <cstdint>

#include "net/udpclient.hpp"

struct StateMachineTask;

// NTP client: one request, one reply, no clock filtering. The server's transmit time, in
// milliseconds since 1970, goes to a callback. One request at a time; its task "NTPClient"
// lives from NTPClient_Get until the request is finished.

namespace KivoNTP {
inline constexpr int PacketSize = 48;
inline constexpr uint8_t ClientRequest = 0x1B;            // leap 0, version 3, mode 3 (client)
inline constexpr uint8_t ModeServer = 4;
inline constexpr uint8_t LeapUnsynchronised = 3;
inline constexpr uint8_t StratumUnspecified = 0;          // kiss-o'-death
inline constexpr uint8_t StratumUnsynchronised = 16;
inline constexpr int TransmitOffset = 40;                 // seconds, then fraction
inline constexpr uint32_t Seconds1900To1970 = 2208988800u;
// No reply (or no address) within this time of the first work pass ends the request
// with status 1, so a lost datagram never keeps the client busy.
inline constexpr uint64_t RequestTimeoutMs = 15000;
}  // namespace KivoNTP

enum NTPClient_State : uint32_t {
  NTPClient_Idle = 0,
  NTPClient_Connecting = 1,   // resolve and connect
  NTPClient_Sending = 2,
  NTPClient_Waiting = 3,
  NTPClient_Finishing = 4,
};

struct NTPClient;
// (client, monotonic now, status 0 success / 1 failure, user, server time in ms since
// 1970-01-01 UTC, 0 on failure)
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t now, int status, void* user, uint64_t timeMs);

struct NTPClient {
  UDPClient* udp;
  uint32_t state;              // NTPClient_State
  StateMachineTask* task;
  uint8_t packet[KivoNTP::PacketSize];
  void* user;
  NTPClient_Callback callback;
  uint64_t deadline;           // 0 until the first work pass of a request
  char serverHost[256];        // the configured server ("ntp" setting)
  uint16_t serverPort;
};

// Allocated zeroed by core initialisation; null before.
extern NTPClient* g_NTPClient;

// Allocates g_NTPClient when it does not exist and takes the server from the "ntp"
// setting (host[:port], default 127.0.0.1:123). 0, or -1 without memory.
int NTPClient_InitializeGlobal();
// Ends a running request (without a callback) and frees the record.
void NTPClient_DisposeGlobal();

// Starts a request on g_NTPClient. 0 started; 1 one is already running; -1 no memory;
// -3 the task was not created.
int NTPClient_Get(const char* host, uint16_t port, NTPClient_Callback callback, void* user);
// The same on the configured server.
int NTPClient_GetConfigured(NTPClient_Callback callback, void* user);
int NTPClient_Internal_Get(NTPClient* client, const char* host, uint16_t port, NTPClient_Callback callback,
                           void* user);

// One step of a request.
void NTPClient_Work(NTPClient* client, uint64_t now);

// Checks a reply and takes its transmit time. 0; -1 not 48 bytes; -2 mode is not server;
// -3 stratum 0 or 16 and above; -4 leap indicator "unsynchronised"; -5 zero transmit time.
int NTPClient_ParseReply(const uint8_t* packet, int length, uint64_t* timeMs);
