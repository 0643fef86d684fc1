/*
 * Asks a time server for the time with one UDP packet and hands the outcome to a callback. A
 * request fills the shared record g_NTPClient and creates a scheduler task, whose passes call
 * NTPClient_Work to connect, send, wait and clean up. The state field keeps requests apart: a new
 * one is taken only in NTPClient_Idle. NTPClient_InitializeGlobal has to run before a request can
 * start.
 */
#include "net/ntpclient.hpp"

#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

NTPClient* g_NTPClient = nullptr;

namespace {

using namespace KivoNTP;

void TaskWork(StateMachineTask* task, uint64_t now) {
  if (task->m_Context) NTPClient_Work(static_cast<NTPClient*>(task->m_Context), now);
}

// Sets the finishing state before the callback, so a request started from inside the callback is
// turned away with 1. The UDP client and the task stay until the NTPClient_Finishing case of
// NTPClient_Work releases them.
void Finish(NTPClient* c, uint64_t now, int status, uint64_t timeMs) {
  NTPClient_Callback cb = c->callback;
  void* user = c->user;
  c->state = NTPClient_Finishing;
  if (cb) cb(c, now, status, user, timeMs);
}

}  // namespace

// May be called again: the record is kept and the server setting is read anew.
int NTPClient_InitializeGlobal() {
  if (!g_NTPClient) {
    g_NTPClient = static_cast<NTPClient*>(calloc(1, sizeof(NTPClient)));
    if (!g_NTPClient) return -1;
  }
  Args_GetHostPort("ntp", "127.0.0.1", 123, g_NTPClient->serverHost, sizeof(g_NTPClient->serverHost),
                   &g_NTPClient->serverPort);
  return 0;
}

void NTPClient_DisposeGlobal() {
  NTPClient* c = g_NTPClient;
  if (!c) return;
  UDPClient_DisposePtr(c->udp);
  if (c->task) {
    // TaskWork skips a null context, so a pass that still comes does not touch the freed record.
    c->task->m_Context = nullptr;
    c->task->m_Dispose = 1;
  }
  free(c);
  g_NTPClient = nullptr;
}

int NTPClient_Internal_Get(NTPClient* c, const char* host, uint16_t port, NTPClient_Callback callback, void* user) {
  if (!c) return -1;
  if (c->state != NTPClient_Idle) return 1;
  UDPClient* udp = nullptr;
  if (UDPClient_InitializePtr(host, port, &udp) != 0) return -1;
  c->udp = udp;
  c->user = user;
  c->callback = callback;
  c->deadline = 0;
  c->state = NTPClient_Connecting;
  if (!c->task) {
    c->task = StateMachineWorker_CreateTask(c, TaskWork, "NTPClient", nullptr);
    if (!c->task) {
      // Everything set above is undone; otherwise the state would stay NTPClient_Connecting with
      // no task to move it on, and later requests would get 1.
      UDPClient_DisposePtr(c->udp);
      c->udp = nullptr;
      c->user = nullptr;
      c->callback = nullptr;
      c->state = NTPClient_Idle;
      return -3;
    }
  }
  return 0;
}

int NTPClient_Get(const char* host, uint16_t port, NTPClient_Callback callback, void* user) {
  return NTPClient_Internal_Get(g_NTPClient, host, port, callback, user);
}

int NTPClient_GetConfigured(NTPClient_Callback callback, void* user) {
  if (!g_NTPClient) return -1;
  return NTPClient_Get(g_NTPClient->serverHost, g_NTPClient->serverPort, callback, user);
}

int NTPClient_ParseReply(const uint8_t* p, int length, uint64_t* timeMs) {
  if (!p || length != PacketSize) return -1;
  // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 is leap 0, version 4, mode
  // 4.
  const uint8_t leap = static_cast<uint8_t>(p[0] >> 6);
  const uint8_t mode = static_cast<uint8_t>(p[0] & 7);
  const uint8_t stratum = p[1];
  if (mode != ModeServer) return -2;
  if (stratum == StratumUnspecified || stratum >= StratumUnsynchronised) return -3;
  if (leap == LeapUnsynchronised) return -4;
  static const uint8_t zero[8] = {};
  if (memcmp(p + TransmitOffset, zero, sizeof(zero)) == 0) return -5;
  const uint32_t seconds = (static_cast<uint32_t>(p[TransmitOffset]) << 24) |
                           (static_cast<uint32_t>(p[TransmitOffset + 1]) << 16) |
                           (static_cast<uint32_t>(p[TransmitOffset + 2]) << 8) | p[TransmitOffset + 3];
  // 3913056000 gives 1704067200, the start of 2024. The wrap also carries past 2036: a count of 0
  // gives 2085978496. The fraction is dropped, so the result is a whole second.
  const uint32_t unix = seconds - Seconds1900To1970;  // modulo 2^32
  if (timeMs) *timeMs = static_cast<uint64_t>(unix) * 1000u;
  return 0;
}

void NTPClient_Work(NTPClient* c, uint64_t now) {
  if (!c) return;
  if (c->state >= NTPClient_Connecting && c->state <= NTPClient_Waiting) {
    // The deadline is set here because starting a request passes no clock value.
    if (c->deadline == 0) c->deadline = now + RequestTimeoutMs;
    if (now >= c->deadline) {
      wrintf("NTPClient: no reply from %s:%u\r\n", c->udp ? c->udp->m_Host.m_Str : "",
             static_cast<unsigned>(c->udp ? c->udp->m_Port : 0));
      // The switch below then sees the finishing state, so a request that timed out is released in
      // this same pass.
      Finish(c, now, 1, 0);
    }
  }
  switch (c->state) {
    case NTPClient_Connecting: {
      int rc = UDPClient_Connect(c->udp);
      if (rc == 2) return;
      if (rc != 0) {
        Finish(c, now, 1, 0);
        return;
      }
      c->state = NTPClient_Sending;
    }
      [[fallthrough]];
    case NTPClient_Sending: {
      memset(c->packet, 0, sizeof(c->packet));
      c->packet[0] = ClientRequest;
      // A send that would block or went out short is repeated whole on a later pass.
      if (UDPClient_Write(c->udp, c->packet, PacketSize) != PacketSize) return;
      c->state = NTPClient_Waiting;
      return;
    }
    case NTPClient_Waiting: {
      // One byte more than a reply, so a longer datagram is seen as such and ignored.
      uint8_t reply[PacketSize + 1];
      int n = UDPClient_Read(c->udp, reply, sizeof(reply));
      // Errors, empty reads and datagrams of another size are passed over, and the client waits on
      // until the deadline.
      if (n != PacketSize) return;
      memcpy(c->packet, reply, PacketSize);
      uint64_t timeMs = 0;
      int rc = NTPClient_ParseReply(c->packet, n, &timeMs);
      if (rc != 0) {
        wrintf("NTPClient: reply refused: %i\r\n", rc);
        Finish(c, now, 1, 0);
      } else {
        Finish(c, now, 0, timeMs);
      }
      return;
    }
    case NTPClient_Finishing:
      UDPClient_DisposePtr(c->udp);
      c->udp = nullptr;
      if (c->task) c->task->m_Dispose = 1;
      c->task = nullptr;
      c->user = nullptr;
      c->callback = nullptr;
      c->deadline = 0;
      c->state = NTPClient_Idle;
      return;
    default:
      return;
  }
}
