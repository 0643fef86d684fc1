/*
 * Resolves host names to IPv4 addresses over UDP through one configured resolver, without blocking
 * the caller. Resolve answers literals and live cache entries at once; otherwise it sends a query,
 * wakes the task and returns, and the caller asks again later. The task's Work function drains the
 * socket, matches replies to entries by id and question, then ages the entries. An entry goes from
 * New to Pending when its query is sent, then to Resolved, or to Error when no answer comes and it
 * has no earlier address. Everything works on the single g_Kivo_DNSClient, so Initialize must come
 * before any lookup that needs the resolver.
 */
#include "net/dnsclient.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "net/socket.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"

// Null before Initialize and after Dispose. Work returns at once on null, so a task run that comes
// after Dispose touches no freed memory.
Kivo_DNSClient* g_Kivo_DNSClient = nullptr;

namespace {

using namespace KivoDNS;

// DNS numbers are big-endian on the wire: the bytes 0x01 0x2C read as 300.
uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadBE32(const uint8_t* p) {
  // Each high byte is widened before its shift; as a plain int, a first byte of 0x80 or more
  // shifted by 24 would not fit the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The name pointer doubles as the in-use mark of a slot, so zeroing an entry frees it and an entry
// must have its name before it counts.
bool Occupied(const Kivo_DNSClient_Entry& e) { return e.name != nullptr; }

// An unpredictable identifier, so that an off-path sender cannot guess the reply it must
// forge; it also differs from every other entry's, so a reply matches one entry only.
uint16_t FreshQueryId(const Kivo_DNSClient* g, const Kivo_DNSClient_Entry* self) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint16_t id = 0;
    if (getrandom(&id, sizeof(id), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(id)))
      id = static_cast<uint16_t>(rand() ^ static_cast<int>(time(nullptr)));
    bool clash = false;
    for (const auto& e : g->entries)
      if (&e != self && Occupied(e) && e.queryId == id) clash = true;
    if (!clash) return id;
  }
  return static_cast<uint16_t>(rand());
}

bool Expired(const Kivo_DNSClient_Entry& e, uint64_t now) {
  // The time to live is in seconds and the clock in milliseconds, so the product is taken in 64
  // bits. With time 5000 and ttl 60 the entry lives until 65000 and counts as expired at exactly
  // 65000.
  const int64_t until = static_cast<int64_t>(e.time) + static_cast<int64_t>(e.ttl) * 1000;
  return static_cast<int64_t>(now) >= until;
}

// Undoes the endless sleep Work sets when nothing is outstanding; without it a query just sent
// would have no pass to collect its reply.
void Wake(Kivo_DNSClient* g) {
  if (g->task) {
    g->task->m_WakeMono = 0;
    g->task->m_WakeWall = 0;
  }
}

// A slot for a new name: the first free one, else the least recently used resolved entry
// whose time to live has run out. Null when every slot is live.
Kivo_DNSClient_Entry* TakeSlot(Kivo_DNSClient* g, uint64_t now) {
  for (auto& e : g->entries)
    if (!Occupied(e)) return &e;
  Kivo_DNSClient_Entry* oldest = nullptr;
  for (auto& e : g->entries)
    if (e.state == Kivo_DNSClient_Resolved && Expired(e, now) && (!oldest || e.lastUsed < oldest->lastUsed))
      oldest = &e;
  // Disposing zeroes the slot, so the new name inherits no address or stale mark from the old one.
  // Pointers to the evicted entry now refer to the new name's slot.
  if (oldest) Kivo_DNSClient_DisposeItem(oldest);
  return oldest;
}

// The asked name compared with a reply's question: case-insensitive, a trailing dot of
// the asked name ignored (the wire form has none).
bool SameName(const char* asked, const char* question) {
  // "Example.com." asked and "example.com" in the reply match: the dot is dropped, both lengths
  // are 11 and case is ignored. The length test also stops a mere prefix from matching.
  size_t n = strlen(asked);
  if (n > 0 && asked[n - 1] == '.') --n;
  return strlen(question) == n && strncasecmp(asked, question, n) == 0;
}

}  // namespace

const char* Kivo_DNSClient_StateName(uint32_t state) {
  switch (state) {
    case Kivo_DNSClient_New: return "New";
    case Kivo_DNSClient_Pending: return "Pending";
    case Kivo_DNSClient_Resolved: return "Resolved";
    case Kivo_DNSClient_Error: return "Error";
    default: return "Unknown";
  }
}

int Kivo_DNSClient_Initialize(uint32_t resolverIPv4, uint16_t resolverPort) {
  if (g_Kivo_DNSClient) return 0;
  auto* g = static_cast<Kivo_DNSClient*>(calloc(1, sizeof(Kivo_DNSClient)));
  wrintf("Kivo_DNSClient_Initialize: %p\r\n", static_cast<void*>(g));
  if (!g) return -1;
  // Zero is a valid descriptor, so the zeroed memory from calloc cannot stand for "no socket";
  // Send, Recv and Dispose test for a negative value.
  g->socket = -1;
  g->resolver.sin_family = AF_INET;
  g->resolver.sin_port = htons(resolverPort);
  g->resolver.sin_addr.s_addr = htonl(resolverIPv4);
  // The client is published before the socket and the task exist. After -2 or -3 it therefore
  // stays in place, and Dispose is still needed to free it.
  g_Kivo_DNSClient = g;
  g->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (g->socket < 0) {
    wrintf("Kivo_DNSClient socket: %i\r\n", errno);
    return -2;
  }
  g->task = StateMachineWorker_CreateTask(g, Kivo_DNSClient_Work, "Kivo_DNSClient", nullptr);
  return g->task ? 0 : -3;
}

int Kivo_DNSClient_InitializeFromSettings() {
  char host[64];
  uint16_t port = 53;
  Args_GetHostPort("dns", "127.0.0.1", 53, host, sizeof(host), &port);
  uint32_t ipv4 = 0;
  if (Socket_ParseIPv4(host, &ipv4) != 0) {
    // The resolver is given by address: it cannot itself be looked up.
    wrintf("Invalid setting %s=%s\r\n", "dns", Args_GetString("dns", ""));
    Socket_ParseIPv4("127.0.0.1", &ipv4);
    // The port was given together with the rejected host, so both fall back as a pair.
    port = 53;
  }
  return Kivo_DNSClient_Initialize(ipv4, port);
}

void Kivo_DNSClient_Dispose() {
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g) return;
  for (auto& e : g->entries)
    if (Occupied(e)) Kivo_DNSClient_DisposeItem(&e);
  if (g->socket >= 0) close(g->socket);
  if (g->task) {
    // The task is only flagged here and may outlive this call, so its pointer to the client is
    // cleared before the client is freed.
    g->task->m_Context = nullptr;
    g->task->m_Dispose = 1;
  }
  free(g);
  g_Kivo_DNSClient = nullptr;
}

void Kivo_DNSClient_DisposeItem(Kivo_DNSClient_Entry* entry) {
  if (!entry) return;
  wrintf("\r\nKivo_DNSClient dispose entry \"%s\"\r\n", entry->name ? entry->name : "");
  free(entry->name);
  // Besides freeing the slot, this resets the address to 0, which Work reads as "never resolved"
  // when a query goes unanswered.
  memset(entry, 0, sizeof(*entry));
}

// The match is exact, unlike the comparison with replies: "Example.com", "example.com" and
// "example.com." each take a slot of their own. The result points into the table and holds only
// until the entry is disposed.
Kivo_DNSClient_Entry* Kivo_DNSClient_Find(const char* name) {
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g || !name) return nullptr;
  for (auto& e : g->entries)
    if (Occupied(e) && strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

// Turns dotted text into length-prefixed labels and returns the bytes written: "a.bc" becomes 1
// 'a' 2 'b' 'c' 0, which is 6. Gives -2 when the name is too long for the limit or the room, and
// -3 for an empty name or a bad label, as in "a..b".
int Kivo_DNSClient_WriteName(const char* name, uint8_t* out, uint32_t room) {
  const size_t len = strlen(name);
  if (len > 254) return -2;
  uint32_t pos = 0;
  const char* p = name;
  while (*p) {
    const char* dot = strchr(p, '.');
    const size_t label = dot ? static_cast<size_t>(dot - p) : strlen(p);
    // An empty label inside the name would end it early on the wire.
    if (label > MaxLabel || label == 0) return -3;
    // Counts the length byte, the label and one byte kept back for the final zero, so the write
    // after the loop needs no check of its own.
    if (pos + 1 + label + 1 > room) return -2;
    out[pos++] = static_cast<uint8_t>(label);
    memcpy(out + pos, p, label);
    pos += static_cast<uint32_t>(label);
    if (!dot) break;
    p = dot + 1;  // a trailing dot ends the name
  }
  if (pos == 0) return -3;
  out[pos++] = 0;
  return static_cast<int>(pos);
}

int Kivo_DNSClient_Send(Kivo_DNSClient_Entry* entry, uint64_t now) {
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g || !entry || !entry->name) return -4;
  // Zeroed, so the answer, authority and additional counts are already 0; only the id, the flags
  // and the question count are filled in. A name of 254 characters takes at most 256 bytes on the
  // wire, which is the room set aside.
  uint8_t query[HeaderSize + 256 + 4] = {};
  if (strlen(entry->name) > 254) return -2;
  int n = Kivo_DNSClient_WriteName(entry->name, query + HeaderSize, 256);
  if (n < 0) {
    if (n == -3) wrintf("Kivo_DNSClient_WriteName: %i\r\n", n);
    return n;
  }
  // Each send draws a new id in place of the entry's former one, so a late reply to an earlier
  // query no longer finds the entry by its id.
  entry->queryId = FreshQueryId(g, entry);
  WriteBE16(query + 0, entry->queryId);
  WriteBE16(query + 2, FlagRecursionDesired);
  WriteBE16(query + 4, 1);
  uint32_t len = HeaderSize + static_cast<uint32_t>(n);
  WriteBE16(query + len, TypeA);
  WriteBE16(query + len + 2, ClassIN);
  len += 4;
  ssize_t sent = g->socket < 0 ? -1
                               : sendto(g->socket, query, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&g->resolver), sizeof(g->resolver));
  // On failure the state and time stay as they were, so a new entry remains New and an expired one
  // remains Resolved.
  if (sent < static_cast<ssize_t>(len)) {
    wrintf("sendto: %i\r\n", static_cast<int>(sent));
    return -4;
  }
  g->queryCounter++;
  // Work counts the query timeout from this time. A stale entry keeps its old time instead: it
  // stays expired, and its wait for an answer is measured from that old time too.
  if (!entry->stale) entry->time = now;
  entry->state = Kivo_DNSClient_Pending;
  return 0;
}

// Supplies the monotonic clock. The times stored in entries are compared with the "now" given to
// Work, so both must come from the same clock.
int Kivo_DNSClient_Resolve(const char* name, uint32_t* address) {
  return Kivo_DNSClient_Internal_Resolve(name, address, SystemMonotonicMS(nullptr));
}

// Never waits: Done comes with an address, InProgress means ask again, and Stale comes with the
// last known address while a new query is attempted. The address is left untouched on InProgress
// and Failed.
int Kivo_DNSClient_Internal_Resolve(const char* name, uint32_t* address, uint64_t now) {
  if (!name) return Kivo_DNSClient_Failed;
  if (strcmp(name, "localhost") == 0) {
    if (address) *address = 0x7F000001u;
    return Kivo_DNSClient_Done;
  }
  uint32_t literal = 0;
  if (Socket_ParseIPv4(name, &literal) == 0) {
    if (address) *address = literal;
    return Kivo_DNSClient_Done;
  }
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g) return Kivo_DNSClient_Failed;

  // Remembers a failure across the new send, which overwrites the Error state. After a timeout the
  // next call sends again and reports Failed; the call after that finds the entry Pending and
  // reports InProgress.
  bool failedBefore = false;
  Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find(name);
  if (e) {
    e->lastUsed = now;
    switch (e->state) {
      case Kivo_DNSClient_Resolved:
        if (!Expired(*e, now)) {
          wrintf("Found cache entry \"%s\". Entry is in state: %s\r\n", e->name, "Resolved");
          if (address) *address = e->address;
          return Kivo_DNSClient_Done;
        }
        // Only an entry whose re-query already went unanswered still gives out its expired
        // address. On the first expiry no address is given and the caller has to wait for the new
        // answer.
        if (e->stale) {
          wrintf("Found cache entry \"%s\". Entry is in state (STALE): %s\r\n", e->name, "Resolved");
          if (address) *address = e->address;
        }
        break;
      case Kivo_DNSClient_Pending:
        // Returning here keeps repeated calls from sending a second query, which would replace the
        // id the first reply is expected to carry.
        return Kivo_DNSClient_InProgress;
      case Kivo_DNSClient_Error:
        wrintf("Found cache entry \"%s\". Entry is in state: %s\r\n", e->name, "Error");
        failedBefore = true;
        break;
      default:
        break;  // New: its query was never sent; try again
    }
  } else {
    e = TakeSlot(g, now);
    if (!e) {
      wrintf("Kivo_DNSClient_NewItem: %i\r\n", -1);
      return Kivo_DNSClient_Failed;
    }
    // The entry owns this copy until it is disposed. If the copy fails the name stays null, so the
    // slot simply remains free.
    e->name = strdup(name);
    if (!e->name) {
      wrintf("Kivo_DNSClient_NewItem: %i\r\n", -2);
      return Kivo_DNSClient_Failed;
    }
    e->state = Kivo_DNSClient_New;
    e->time = now;
    e->lastUsed = now;
    e->queryId = FreshQueryId(g, e);
    wrintf("\r\nKivo_DNSClient allocated new entry \"%s\"\r\n\r\n", e->name);
  }

  int rc = Kivo_DNSClient_Send(e, now);
  if (rc != 0) {
    wrintf("Kivo_DNSClient_Send: %i\r\n", rc);
    return e->stale ? Kivo_DNSClient_Stale : Kivo_DNSClient_Failed;
  }
  Wake(g);
  if (e->stale) return Kivo_DNSClient_Stale;
  // The last attempt failed: say so, although a new query is already on its way.
  if (failedBefore) return Kivo_DNSClient_Failed;
  // Send has just set the state to Pending, so that is the number returned for a new name or a
  // first expiry.
  return static_cast<int>(e->state);
}

int Kivo_DNSClient_ParseName(const uint8_t* message, uint32_t length, uint32_t position, char* out, uint32_t room) {
  if (!message || !out || room == 0) return -1;
  out[0] = 0;
  uint32_t p = position;
  uint32_t segmentStart = position;  // a pointer must lead strictly before this: no loops
  int consumed = -1;
  uint32_t used = 0;
  bool jumped = false;
  for (;;) {
    if (p >= length) return -1;
    const uint8_t b = message[p];
    if (b == 0) {
      if (consumed < 0) consumed = static_cast<int>(p + 1 - position);
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= length) return -1;
      const uint32_t target = (static_cast<uint32_t>(b & 0x3F) << 8) | message[p + 1];
      // Set at the first pointer only: a pointer ends the name where it stands, and later ones lie
      // elsewhere in the message.
      if (consumed < 0) consumed = static_cast<int>(p + 2 - position);
      if (target >= segmentStart) {
        if (jumped) wrintf("Kivo_DNSClient_ParseName: %i\r\n", -1);
        return -1;
      }
      // Each jump lowers the bound for the next one. Even if the labels at the target run forward
      // into the same pointer again, that pointer no longer leads before the bound and is refused.
      segmentStart = target;
      p = target;
      jumped = true;
      continue;
    }
    if ((b & 0xC0) != 0) return -1;  // the two reserved label kinds
    if (p + 1 + b > length) return -1;
    // The length so far, a dot unless this is the first label, and the label itself; the extra
    // byte in the test below is for the terminating zero.
    const uint32_t need = used + (used ? 1u : 0u) + b;
    if (need > MaxName || need + 1 > room) {
      if (jumped) wrintf("Kivo_DNSClient_ParseName: %i\r\n", -1);
      return -1;
    }
    if (memchr(message + p + 1, 0, b) != nullptr) return -1;  // would cut the text form
    if (used) out[used++] = '.';
    memcpy(out + used, message + p + 1, b);
    used += b;
    p += 1u + b;
  }
  out[used] = 0;
  return consumed;
}

// Checks and copies a whole datagram into one block holding the header, the questions and the
// answers, so a single free releases it all. On any error *out stays null and nothing is left to
// free. The authority and additional sections are counted but not read.
int Kivo_DNSClient_ParseResponse(const uint8_t* message, uint32_t length, Kivo_DNSClient_Response** out) {
  *out = nullptr;
  if (!message || length < HeaderSize) {
    wrintf("Kivo_DNSClient_ParseHeader: %i\r\n", -1);
    wrintf("Kivo_DNSClient_ParseResponse: %i\r\n", -1);
    return -1;
  }
  Kivo_DNSClient_Response h{};
  h.id = ReadBE16(message);
  h.flags = ReadBE16(message + 2);
  h.qd = ReadBE16(message + 4);
  h.an = ReadBE16(message + 6);
  h.ns = ReadBE16(message + 8);
  h.ar = ReadBE16(message + 10);
  // Every question and answer takes some minimum room: counts the datagram cannot hold
  // are refused before anything is allocated for them.
  const uint64_t least = HeaderSize + static_cast<uint64_t>(h.qd) * MinQuestionSize +
                         static_cast<uint64_t>(h.an) * MinAnswerSize;
  if (least > length) {
    wrintf("Kivo_DNSClient_ParseHeader: %i\r\n", -1);
    wrintf("Kivo_DNSClient_ParseResponse: %i\r\n", -1);
    return -1;
  }
  const size_t size = sizeof(Kivo_DNSClient_Response) + h.qd * sizeof(Kivo_DNSClient_Question) +
                      h.an * sizeof(Kivo_DNSClient_Answer);
  auto* r = static_cast<Kivo_DNSClient_Response*>(calloc(1, size));
  if (!r) {
    wrintf("Kivo_DNSClient_ParseResponse: %i\r\n", -2);
    return -2;
  }
  *r = h;
  r->questions = reinterpret_cast<Kivo_DNSClient_Question*>(r + 1);
  r->answers = reinterpret_cast<Kivo_DNSClient_Answer*>(r->questions + h.qd);

  uint32_t pos = HeaderSize;
  for (uint32_t i = 0; i < h.qd; ++i) {
    Kivo_DNSClient_Question& q = r->questions[i];
    int n = Kivo_DNSClient_ParseName(message, length, pos, q.name, sizeof(q.name));
    // The four bytes after the name are its type and class; they must lie inside the datagram
    // before they are read.
    if (n < 0 || pos + static_cast<uint32_t>(n) + 4 > length) {
      wrintf("Kivo_DNSClient_ParseQuestion: %i\r\n", -1);
      wrintf("Kivo_DNSClient_ParseResponse: %i\r\n", -3);
      free(r);
      return -3;
    }
    pos += static_cast<uint32_t>(n);
    q.type = ReadBE16(message + pos);
    q.cls = ReadBE16(message + pos + 2);
    pos += 4;
  }
  Log_Printf("header.an: %u\r\n", static_cast<unsigned>(h.an));
  for (uint32_t i = 0; i < h.an; ++i) {
    Kivo_DNSClient_Answer& a = r->answers[i];
    int n = Kivo_DNSClient_ParseName(message, length, pos, a.name, sizeof(a.name));
    // Ten fixed bytes follow an answer's name: type 2, class 2, time to live 4 and data length 2.
    bool ok = n >= 0 && pos + static_cast<uint32_t>(n) + 10 <= length;
    if (ok) {
      pos += static_cast<uint32_t>(n);
      a.type = ReadBE16(message + pos);
      a.cls = ReadBE16(message + pos + 2);
      a.ttl = ReadBE32(message + pos + 4);
      a.length = ReadBE16(message + pos + 8);
      pos += 10;
      // The length comes from the sender, so it is held against both the answer's buffer and the
      // end of the datagram before the copy. One answer that is too long refuses the whole
      // message.
      ok = a.length <= MaxAnswerData && pos + a.length <= length;
    }
    if (!ok) {
      wrintf("Kivo_DNSClient_ParseAnswer: %i\r\n", -1);
      wrintf("Kivo_DNSClient_ParseResponse: %i\r\n", -4);
      free(r);
      return -4;
    }
    memcpy(a.data, message + pos, a.length);
    pos += a.length;
  }
  *out = r;
  return 0;
}

// Returns 1 with a response the caller must free, 0 when nothing is waiting, 2 for a datagram from
// another sender, -1 for one that cannot be parsed and -2 for a socket error.
int Kivo_DNSClient_Recv(Kivo_DNSClient_Response** response) {
  *response = nullptr;
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g || g->socket < 0) return 0;
  uint8_t data[MaxDatagram];
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  // MSG_TRUNC makes the call return the datagram's full length even when the buffer is smaller;
  // the size check further down relies on this.
  ssize_t n = recvfrom(g->socket, data, sizeof(data), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                       &fromLen);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    wrintf("Kivo_DNSClient recvfrom: %i\r\n", errno);
    return -2;
  }
  if (fromLen < sizeof(from) || from.sin_family != AF_INET || from.sin_addr.s_addr != g->resolver.sin_addr.s_addr ||
      from.sin_port != g->resolver.sin_port) {
    // One line per run: a flood from elsewhere must not flood the log as well.
    if (g->discarded++ == 0) {
      char text[16];
      wrintf("Kivo_DNSClient: datagram from %s:%u discarded\r\n", Socket_FormatIPv4(ntohl(from.sin_addr.s_addr), text),
             static_cast<unsigned>(ntohs(from.sin_port)));
    }
    return 2;
  }
  if (static_cast<size_t>(n) > sizeof(data)) {
    wrintf("Kivo_DNSClient_ParseResponse: %i\r\n", -1);  // cut short by the receive
    return -1;
  }
  return Kivo_DNSClient_ParseResponse(data, static_cast<uint32_t>(n), response) == 0 ? 1 : -1;
}

int Kivo_DNSClient_HandleResponse(const Kivo_DNSClient_Response* r, uint64_t now) {
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g || !r) return -1;
  if (!(r->flags & FlagResponse)) {
    wrintf("Kivo_DNSClient_HandleResponse: %i\r\n", -2);
    return -2;
  }
  Kivo_DNSClient_Entry* e = nullptr;
  // Resolved and Error entries are matched as well, so an answer that arrives after the timeout
  // still updates its entry. A New entry has no query on its way and is left out.
  for (auto& x : g->entries)
    if (Occupied(x) && x.state != Kivo_DNSClient_New && x.queryId == r->id) e = &x;
  if (!e) {
    wrintf("Kivo_DNSClient_HandleResponse: %i\r\n", -1);
    return -1;
  }
  if (r->qd != 1 || !SameName(e->name, r->questions[0].name) || r->questions[0].type != TypeA ||
      r->questions[0].cls != ClassIN) {
    wrintf("Kivo_DNSClient_HandleResponse: %i\r\n", -2);
    return -2;
  }
  // The first usable A record wins. Other types are passed over, so a CNAME followed by an A
  // record still resolves; the answer's own name is not compared, because there it is the alias
  // target's name.
  for (uint32_t i = 0; i < r->an; ++i) {
    const Kivo_DNSClient_Answer& a = r->answers[i];
    if (a.type != TypeA) {
      wrintf("Ignore answer type %u\r\n", static_cast<unsigned>(a.type));
      continue;
    }
    if (a.length != 4) {
      wrintf("Warning! Wrong A type answer data length! > %u\r\n", static_cast<unsigned>(a.length));
      continue;
    }
    // Read as signed, a value with the top bit set turns negative and is raised to the minimum:
    // 0xFFFFFFFF becomes -1. The log line shows the value before it is raised.
    const int32_t ttl = static_cast<int32_t>(a.ttl);
    e->time = now;
    e->ttl = ttl < Kivo_DNSClient_MinTTL ? Kivo_DNSClient_MinTTL : ttl;
    e->address = ReadBE32(a.data);
    e->stale = 0;
    e->state = Kivo_DNSClient_Resolved;
    char text[16];
    wrintf("%s resolved to %s (TTL: %i)\r\n\r\n\r\n", e->name, Socket_FormatIPv4(e->address, text), ttl);
    return 0;
  }
  // No usable address in the reply: the entry is left as it is, so a Pending one runs on to its
  // timeout.
  wrintf("Kivo_DNSClient_HandleResponse: %i\r\n", 1);
  return 1;
}

namespace {

// Every datagram waiting (up to the cap) goes through the same checks of source, id and
// question; none waits for a later run.
void DrainSocket(uint64_t now) {
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  g->discarded = 0;
  for (int i = 0; i < Kivo_DNSClient_MaxDatagramsPerRun; ++i) {
    Kivo_DNSClient_Response* response = nullptr;
    int rc = Kivo_DNSClient_Recv(&response);
    // Only an empty socket or a socket error ends the loop; a malformed or foreign datagram uses
    // up one turn and the next one is read.
    if (rc == 0 || rc == -2) {
      if (rc < 0) wrintf("Kivo_DNSClient_Recv: %i\r\n", rc);
      break;
    }
    if (rc == 1) {
      Kivo_DNSClient_HandleResponse(response, now);
      free(response);
    } else if (rc < 0) {
      wrintf("Kivo_DNSClient_Recv: %i\r\n", rc);
    }
  }
  // Recv has already logged the first one, so five discarded datagrams give that line and "4
  // more".
  if (g->discarded > 1) wrintf("Kivo_DNSClient: %u more datagrams discarded\r\n", g->discarded - 1);
}

}  // namespace

void Kivo_DNSClient_Work(StateMachineTask* task, uint64_t now) {
  Kivo_DNSClient* g = g_Kivo_DNSClient;
  if (!g) return;
  if (!task) task = g->task;
  // Runs that come before the period is over do nothing, however often the task is woken.
  if (now < g->nextRun) return;
  g->nextRun = now + Kivo_DNSClient_WorkPeriodMs;

  // Draining comes before the timeouts below, so a reply already waiting in the socket is taken
  // before its entry can be given up.
  DrainSocket(now);

  bool busy = false;
  for (auto& e : g->entries) {
    if (!Occupied(e)) continue;
    switch (e.state) {
      case Kivo_DNSClient_Pending:
        if (now < e.time + Kivo_DNSClient_QueryTimeoutMs) {
          busy = true;
        } else if (e.address != 0) {
          // Unanswered re-query: keep giving out the old address, marked stale.
          e.stale = 1;
          e.state = Kivo_DNSClient_Resolved;
        } else {
          e.time = now;
          e.state = Kivo_DNSClient_Error;
          // Keeps the task awake so that a later pass can end the hold and free the slot.
          busy = true;
        }
        break;
      case Kivo_DNSClient_Error:
        // The hold lets a caller that asks again learn of the failure. Once the entry is dropped,
        // the next Resolve starts from an empty slot and reports no earlier failure.
        if (now < e.time + Kivo_DNSClient_ErrorHoldMs)
          busy = true;
        else
          Kivo_DNSClient_DisposeItem(&e);
        break;
      case Kivo_DNSClient_New:
        // Still New here means that its query could not be sent, so no reply will ever come for
        // it.
        Kivo_DNSClient_DisposeItem(&e);
        break;
      default:
        break;
    }
  }
  // Nothing outstanding: sleep until the next query is sent.
  if (!busy && task) task->m_WakeMono = UINT64_MAX;
}
