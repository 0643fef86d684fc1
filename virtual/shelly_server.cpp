// The callback server: the listening socket, its connections and the callback parser.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dide/message.hpp"
#include "foundation/files.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "net/socket.hpp"
#include "net/tcpserver.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "virtual/shelly.hpp"
#include "virtual/virtual.hpp"

namespace {

constexpr char kPrefix[] = "GET /shelly/";
constexpr uint32_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kVersion[] = " HTTP/1.1";
constexpr uint32_t kVersionLength = sizeof kVersion - 1;

// Offset of "\r\n\r\n" ending a head in data[0..length), or -1.
int64_t FindHeadEnd(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i + 4 <= length; ++i)
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i;
  return -1;
}

// Printable ASCII without blanks: what a reference or query may hold.
bool Printable(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] <= 0x20 || p[i] >= 0x7f) return false;
  return true;
}

void Answer(Shelly2Connection* c, int status) {
  const char* reason = status == 200 ? "OK" : "Bad Request";
  int n = std::snprintf(c->m_Answer, sizeof c->m_Answer,
                        "HTTP/1.1 %u %s\r\nServer: KivoCore\r\nContent-Length: 0\r\nConnection: Closed\r\n\r\n",
                        static_cast<unsigned>(status), reason);
  c->m_AnswerLength = n > 0 ? static_cast<uint32_t>(n) : 0;
  c->m_Position = 0;
  c->m_State = Shelly2Connection_Writing;
}

// The callback as a message of the SHELLY protocol, printed for the log.
void PrintAsMessage(const Shelly2Callback& cb, uint32_t peer, const char* title) {
  ComMessage* m = nullptr;
  uint32_t bodyLength = static_cast<uint32_t>(std::strlen(cb.m_Query)) + 1;
  if (ComMessage_InitializePtr(ComMessage_Type_UnAck, static_cast<int32_t>(bodyLength), &m) != 0) return;
  m->proto = ComMessage_ProtoType_SHELLY;
  m->content = ComMessage_Content_STRING;
  ComValue_SetIP(&m->src, (peer >> 24) & 0xFF, (peer >> 16) & 0xFF, (peer >> 8) & 0xFF, peer & 0xFF);
  uint8_t id[uuid_OutputSize];
  if (std::strlen(cb.m_Reference) == uuid_TextLength && uuid_Parse(id, cb.m_Reference) == 0)
    ComValue_SetUUID(&m->dst, id);
  else if (ComValue_Parse(cb.m_Reference, &m->dst) != 0)
    ComValue_SetString(&m->dst, cb.m_Reference, 1);
  ComValue_SetString(&m->function, "shelly", 0);
  ComValue_SetString(&m->channel, "server", 0);
  Buffer_AddBuffer(&m->body, reinterpret_cast<const uint8_t*>(cb.m_Query), bodyLength);
  ComMessage_Print(title, m);
  ComMessage_DisposePtr(m);
}

int Dispatch(Shelly2Server* s, uint32_t peer, const Shelly2Callback& cb) {
  Shelly2Device* d = Shelly2Server_FindDevice(s, cb.m_Reference);
  int rc = Shelly2Callback_Ok;
  if (!d)
    rc = Shelly2Callback_NoDevice;
  else if (d->m_Address != peer)
    rc = Shelly2Callback_WrongPeer;  // anyone on the network could claim to be the device
  else if (!d->m_Plugin->m_Callback)
    rc = Shelly2Callback_NotTaken;
  else
    rc = d->m_Plugin->m_Callback(d, cb.m_Query);
  wrintf("Shelly2Manager_HandleIncomming: %i\r\n", rc);
  PrintAsMessage(cb, peer, "Shelly2Manager_HandleIncomming");
  return rc;
}

void CloseConnection(Shelly2Connection* c) {
  Socket_DisposePtr(c->m_Socket);
  c->m_Socket = nullptr;
  c->m_State = Shelly2Connection_Disposed;
  wrintf("Shelly2Connection_Dispose\r");
}

void ReadStep(Shelly2Connection* c) {
  uint32_t room = Shelly2Connection_BufferSize - 1 - c->m_Count;
  if (room == 0) {
    // A head that does not fit is no callback of ours; answered, then closed.
    c->m_Server->m_Answered400++;
    Answer(c, 400);
    return;
  }
  int n = Socket_Read(c->m_Socket, c->m_Buffer + c->m_Count, static_cast<int>(room));
  if (n < 0) {
    c->m_State = Shelly2Connection_Close;
    return;
  }
  if (n == 0) return;
  // Search only the new bytes and the three before them.
  uint32_t from = c->m_Count > 3 ? c->m_Count - 3 : 0;
  c->m_Count += static_cast<uint32_t>(n);
  if (FindHeadEnd(c->m_Buffer + from, c->m_Count - from) < 0) return;
  Answer(c, Shelly2Connection_HandleIncomming(c->m_Server, c->m_Peer, c->m_Buffer, c->m_Count));
}

void WriteStep(Shelly2Connection* c) {
  int n = Socket_Write(c->m_Socket, reinterpret_cast<const uint8_t*>(c->m_Answer) + c->m_Position,
                       static_cast<int>(c->m_AnswerLength - c->m_Position));
  if (n < 0) {
    c->m_State = Shelly2Connection_Close;
    return;
  }
  c->m_Position += static_cast<uint32_t>(n);
  if (c->m_Position >= c->m_AnswerLength) {
    shutdown(c->m_Socket->m_Fd, SHUT_WR);
    c->m_State = Shelly2Connection_Draining;
    c->m_DrainUntil = 0;
  }
}

void DrainStep(Shelly2Connection* c, uint64_t now) {
  if (c->m_DrainUntil == 0) c->m_DrainUntil = now + Shelly2Connection_DrainMs;
  uint8_t sink[512];
  for (int i = 0; i < 16; ++i) {
    int n = Socket_Read(c->m_Socket, sink, sizeof sink);
    if (n < 0) {
      c->m_State = Shelly2Connection_Close;
      return;
    }
    if (n == 0) break;
  }
  if (now >= c->m_DrainUntil) c->m_State = Shelly2Connection_Close;
}

void ConnectionStep(Shelly2Connection* c, uint64_t now) {
  if (c->m_State == Shelly2Connection_New) {
    c->m_Count = 0;
    c->m_Deadline = now + Shelly2Connection_LifetimeMs;
    c->m_State = Shelly2Connection_Reading;
  }
  if (now >= c->m_Deadline) c->m_State = Shelly2Connection_Close;
  if (c->m_State == Shelly2Connection_Reading) ReadStep(c);
  if (c->m_State == Shelly2Connection_Writing) WriteStep(c);
  if (c->m_State == Shelly2Connection_Draining) DrainStep(c, now);
  if (c->m_State == Shelly2Connection_Close) CloseConnection(c);
}

void AcceptOne(Shelly2Server* s) {
  uint32_t peer = 0;
  int fd = TCPServer_Accept(s->m_Server, &peer, nullptr);
  if (fd < 0) return;
  wrintf("newFd: %i\r\n", fd);
  Socket* socket = nullptr;
  int rc = Socket_InitializePtr(SOCK_STREAM, 0, peer, 0, fd, &socket);
  if (rc != 0) {
    wrintf("Socket_InitializePtr: %i\r\n", -1);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return;
  }
  if (Shelly2Server_TCPRequest(socket, peer, s) != 0) Socket_DisposePtr(socket);
}

}  // namespace

int Shelly2Callback_Parse(const uint8_t* data, uint32_t length, Shelly2Callback* out) {
  std::memset(out, 0, sizeof *out);
  int64_t end = FindHeadEnd(data, length);
  if (length < kPrefixLength || std::memcmp(data, kPrefix, kPrefixLength) != 0) return Shelly2Callback_NotShelly;
  if (end < 0) return Shelly2Callback_NoVersion;
  out->m_HeadLength = static_cast<uint32_t>(end) + 4;
  // The first line, by length: the head's first "\r\n" (the head end has one).
  uint32_t line = 0;
  while (!(data[line] == '\r' && data[line + 1] == '\n')) ++line;
  if (line < kPrefixLength + kVersionLength ||
      std::memcmp(data + line - kVersionLength, kVersion, kVersionLength) != 0)
    return Shelly2Callback_NoVersion;
  const uint8_t* target = data + kPrefixLength;
  uint32_t targetLength = line - kVersionLength - kPrefixLength;
  uint32_t refLength = 0;
  while (refLength < targetLength && target[refLength] != '?') ++refLength;
  if (refLength == 0) return Shelly2Callback_NoReference;
  if (refLength > Shelly2Callback_MaxReference || !Printable(target, refLength)) return Shelly2Callback_BadReference;
  const uint8_t* query = target + refLength + (refLength < targetLength ? 1 : 0);
  uint32_t queryLength = refLength < targetLength ? targetLength - refLength - 1 : 0;
  if (queryLength > Shelly2Callback_MaxQuery || !Printable(query, queryLength)) return Shelly2Callback_BadQuery;
  std::memcpy(out->m_Reference, target, refLength);
  std::memcpy(out->m_Query, query, queryLength);
  return Shelly2Callback_Ok;
}

int Shelly2Callback_QueryValue(const char* query, const char* key, char* out, uint32_t size) {
  size_t keyLength = std::strlen(key);
  for (const char* p = query; p && *p;) {
    const char* amp = std::strchr(p, '&');
    size_t n = amp ? static_cast<size_t>(amp - p) : std::strlen(p);
    if (n > keyLength && std::strncmp(p, key, keyLength) == 0 && p[keyLength] == '=') {
      size_t v = n - keyLength - 1;
      if (v + 1 > size) return -1;
      std::memcpy(out, p + keyLength + 1, v);
      out[v] = 0;
      return 0;
    }
    p = amp ? amp + 1 : nullptr;
  }
  return -1;
}

int Shelly2Connection_HandleIncomming(Shelly2Server* server, uint32_t peer, const uint8_t* data, uint32_t length) {
  // The head is logged as text up to its first NUL; parsing goes by length.
  wrintf("%.*s\r\n", static_cast<int>(length), reinterpret_cast<const char*>(data));
  Shelly2Callback cb;
  int rc = Shelly2Callback_Parse(data, length, &cb);
  if (rc == Shelly2Callback_NotShelly) wrintf("\"%.12s\" != \"%s\"\r\n", reinterpret_cast<const char*>(data), kPrefix);
  if (rc == Shelly2Callback_Ok) {
    PrintAsMessage(cb, peer, "Shelly2Server_HandleIncomming");
    rc = Dispatch(server, peer, cb);
  }
  if (rc != Shelly2Callback_Ok) {
    wrintf("Shelly2Connection_HandleIncomming: %i\r\n", rc);
    server->m_Answered400++;
    return 400;
  }
  server->m_Answered200++;
  return 200;
}

int Shelly2Server_TCPRequest(Socket* socket, uint32_t peer, Shelly2Server* server) {
  wrintf("Shelly2Server_TCPRequest\r");
  if (server->m_Connections.m_Count >= server->m_MaxConnections) {
    server->m_Refused++;
    return -1;
  }
  auto* c = static_cast<Shelly2Connection*>(calloc(1, sizeof(Shelly2Connection)));
  if (!c) {
    wrintf("Shelly2Connection_InitializePtr: %i", -1);
    return -2;
  }
  wrintf("Shelly2Connection_Initialize\r");
  c->m_Server = server;
  c->m_Socket = socket;
  c->m_Peer = peer;
  c->m_State = Shelly2Connection_New;
  LinkedList_AddLast(&server->m_Connections, c);
  return 0;
}

void Shelly2Server_Work(Shelly2Server* server, uint64_t now) {
  // A failed accept costs the kernel a socket made and thrown away: the listener is asked
  // only when the scheduler's wait did not find it quiet.
  if (!server->m_Server || !StateMachineWorker_FdQuiet(server->m_Server->m_Fd)) AcceptOne(server);
  for (LinkedList_Node* n = server->m_Connections.m_First; n;) {
    auto* c = static_cast<Shelly2Connection*>(n->m_Value);
    n = n->m_Next;
    ConnectionStep(c, now);
    if (c->m_State == Shelly2Connection_Disposed) {
      LinkedList_Remove(&server->m_Connections, c);
      free(c);
    }
  }
  for (LinkedList_Node* n = server->m_Devices.m_First; n; n = n->m_Next) {
    auto* d = static_cast<Shelly2Device*>(n->m_Value);
    if (d->m_Write) Shelly2Device_WriteData(d);
    if (d->m_Plugin->m_Work) d->m_Plugin->m_Work(d, now);
  }
}

void Shelly2Server_WorkTask(StateMachineTask* task, uint64_t now) {
  auto* server = static_cast<Shelly2Server*>(task->m_Context);
  Shelly2Server_Work(server, now);
  // A new connection wakes the task out of its turn.
  if (server->m_Server) StateMachineTask_WatchReadable(task, server->m_Server->m_Fd);
}

