#pragma once
#include <netinet/in.h>

#include <cstdint>

struct StateMachineTask;

// Stub resolver for IPv4 addresses with a 16-entry cache, polled by its callers: the TCP,
// TLS and NTP clients call Kivo_DNSClient_Resolve on every pass of their connect step
// until it reports a result. One query per name, one resolver, UDP only.

// DNS wire constants (RFC 1035).
namespace KivoDNS {
inline constexpr uint16_t FlagResponse = 0x8000;        // QR: this is a response
inline constexpr uint16_t FlagRecursionDesired = 0x0100;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t ClassIN = 1;
inline constexpr uint32_t HeaderSize = 12;
inline constexpr uint32_t MinQuestionSize = 5;          // root name + type + class
inline constexpr uint32_t MinAnswerSize = 11;           // root name + type, class, TTL, length
inline constexpr uint32_t MaxDatagram = 2048;           // what one receive takes
inline constexpr uint32_t MaxName = 255;                // text form, without the terminator
inline constexpr uint32_t MaxLabel = 63;
inline constexpr uint32_t MaxAnswerData = 258;
}  // namespace KivoDNS

inline constexpr int Kivo_DNSClient_CacheSize = 16;
inline constexpr uint64_t Kivo_DNSClient_QueryTimeoutMs = 10000;  // Pending -> Error or stale
inline constexpr uint64_t Kivo_DNSClient_ErrorHoldMs = 10000;     // Error -> released
inline constexpr uint64_t Kivo_DNSClient_WorkPeriodMs = 100;      // between two runs of the task
// Datagrams taken in one run: the socket is drained, so junk from elsewhere cannot delay
// the resolver's answer behind it; the cap bounds one run's work under a flood.
inline constexpr int Kivo_DNSClient_MaxDatagramsPerRun = 256;
inline constexpr int32_t Kivo_DNSClient_MinTTL = 10;

enum Kivo_DNSClient_EntryState : uint32_t {
  Kivo_DNSClient_New = 0,
  Kivo_DNSClient_Pending = 1,
  Kivo_DNSClient_Resolved = 2,
  Kivo_DNSClient_Error = 4,
};

// Results of Kivo_DNSClient_Resolve.
enum Kivo_DNSClient_Result : int {
  Kivo_DNSClient_InProgress = 1,
  Kivo_DNSClient_Done = 2,        // resolved
  Kivo_DNSClient_Stale = 3,       // old address given out, a new query is on its way
  Kivo_DNSClient_Failed = 4,
};

struct Kivo_DNSClient_Entry {
  uint8_t stale;
  char* name;          // as asked; null = free slot
  uint32_t state;      // Kivo_DNSClient_EntryState
  uint16_t queryId;
  uint64_t time;       // monotonic ms: query sent (Pending), answer (Resolved), failure (Error)
  int32_t ttl;         // seconds, at least 10
  uint32_t address;    // host byte order; 0 = none yet
  uint64_t lastUsed;   // monotonic ms of the last lookup (picks the entry to reuse when full)
};

struct Kivo_DNSClient {
  int socket;                  // UDP, non-blocking, not connected; -1 none
  sockaddr_in resolver;
  uint16_t queryCounter;       // queries sent (identifiers are drawn at random)
  StateMachineTask* task;
  uint64_t nextRun;
  Kivo_DNSClient_Entry entries[Kivo_DNSClient_CacheSize];
  uint32_t discarded;          // datagrams from elsewhere in the current run (logged once)
};

// The global resolver; null until Kivo_DNSClient_Initialize.
extern Kivo_DNSClient* g_Kivo_DNSClient;

// Parsed response: one heap block, freed with free().
struct Kivo_DNSClient_Question {
  char name[256];
  uint16_t type;
  uint16_t cls;
};
struct Kivo_DNSClient_Answer {
  char name[256];
  uint16_t type;
  uint16_t cls;
  uint32_t ttl;
  uint16_t length;
  uint8_t data[KivoDNS::MaxAnswerData];
};
struct Kivo_DNSClient_Response {
  uint16_t id, flags, qd, an, ns, ar;
  Kivo_DNSClient_Question* questions;  // qd slots
  Kivo_DNSClient_Answer* answers;      // an slots
};

// Allocates g_Kivo_DNSClient (logged), sets the resolver to ipv4:port (host order), opens
// the socket and, when it opened, creates the task "Kivo_DNSClient". 0; -1 no memory;
// -2 no socket; -3 no task.
int Kivo_DNSClient_Initialize(uint32_t resolverIPv4, uint16_t resolverPort);
// From the "dns" setting ("address[:port]", default 127.0.0.1:53).
int Kivo_DNSClient_InitializeFromSettings();
// Releases every entry, the socket, the task and the record.
void Kivo_DNSClient_Dispose();

// 1 in progress; 2 resolved; 3 stale address (written) and a new query sent; 4 failed.
int Kivo_DNSClient_Resolve(const char* name, uint32_t* address);
int Kivo_DNSClient_Internal_Resolve(const char* name, uint32_t* address, uint64_t now);

void Kivo_DNSClient_Work(StateMachineTask* task, uint64_t now);

// Builds and sends one query for the entry. 0; -2 name too long; -3 label too long;
// -4 send failed.
int Kivo_DNSClient_Send(Kivo_DNSClient_Entry* entry, uint64_t now);
// Writes `name` as labels at `out` (room bytes). Bytes written, or -2 / -3 as above.
int Kivo_DNSClient_WriteName(const char* name, uint8_t* out, uint32_t room);
// Reads and parses one datagram from the resolver. 0 nothing waiting; 1 *response handed
// over; 2 a datagram from another source was discarded; -1 malformed; -2 receive error.
int Kivo_DNSClient_Recv(Kivo_DNSClient_Response** response);
// Parses a whole datagram. 0 with *out set (free() it), or -1 header, -2 no memory,
// -3 question, -4 answer.
int Kivo_DNSClient_ParseResponse(const uint8_t* message, uint32_t length, Kivo_DNSClient_Response** out);
// Reads one possibly compressed name at `position`; `out` gets the dotted text (room
// bytes, at least 1). The bytes the name occupies at `position`, or -1.
int Kivo_DNSClient_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* out, uint32_t room);
// Takes a parsed response: 0 an address was taken; 1 nothing usable; -1 no entry asked
// this; -2 refused (not a response, or the question is not the one asked).
int Kivo_DNSClient_HandleResponse(const Kivo_DNSClient_Response* response, uint64_t now);
// Logs, frees the name and zeroes the slot.
void Kivo_DNSClient_DisposeItem(Kivo_DNSClient_Entry* entry);
// The entry for exactly this name, or null.
Kivo_DNSClient_Entry* Kivo_DNSClient_Find(const char* name);
const char* Kivo_DNSClient_StateName(uint32_t state);
