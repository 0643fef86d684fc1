// kivoctl simulate: simulated controllers for a serve, as a load generator and a peer for
// the tests. Each one is the controller's side of the link on the project's dIde stack:
// it connects, asks for its identifiers, sends heartbeats (and its "Data" document when
// asked), answers "Test" (echo) and "Search" on the point sessions and "list" on
// "Services". One of them can ask another through the serve, broadcast a "Search", or
// flood the serve with bad frames and requests.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common.hpp"
#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/comid.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "net/tcpclient.hpp"

namespace kivoctl {
namespace {

constexpr uint64_t kRequestTimeoutMs = 2000;
constexpr int kPollMs = 2;
constexpr size_t kFloodJunkBytes = 256 * 1024;

const char kSimulateHelp[] =
    "usage: kivoctl simulate [--listen ADDRESS:PORT] [--controllers=N] [--first=K] [--prefix=NAME]\n"
    "                        [--heartbeat-ms=MS] [--duration=S] [JOB]\n"
    "\n"
    "Connects N simulated controllers (default 1) to the serve on --listen. Controller i\n"
    "(counting from K, default 0) is named NAME-i (default sim-i), has the device identifier\n"
    "5d000000-0000-4000-8000-<i as 12 hex digits> and the network identifier\n"
    "5e000000-0000-4000-8000-<same> (it keeps them, without asking). Each sends a \"Heartbeat\" every MS (default 60000, the\n"
    "first at once), its \"Data\" document when asked, answers \"Test\" (echo) and \"Search\"\n"
    "on the point sessions (Z2UR, channels 1 and 2) and \"list\" on \"Services\", and prints\n"
    "one JSON line per request it receives from another controller ({\"event\":\"received\"}).\n"
    "It runs for S seconds (default: until interrupted) and then prints a summary per\n"
    "controller: {\"event\":\"summary\",\"sim\",\"heartbeats\",\"heartbeat_max_ms\",...}.\n"
    "JOB (controller K does it, once all are connected and known):\n"
    "  --ask=INDEX --requests=R --window=W   R \"Test\" requests (W in flight) to controller\n"
    "        INDEX (or to the network identifier --ask-to=VALUE names); prints\n"
    "        {\"event\":\"asked\",\"answers\",\"per_second\",\"median_ms\",\"p99_ms\"}\n"
    "  --call-to=VALUE --session=S --method=M [--args=JSON]   one JSON request to the\n"
    "        session S (named as for call) of the controller whose network identifier is\n"
    "        VALUE; prints {\"event\":\"answer\",\"from\",\"hops\",\"answer\":{...} or null}\n"
    "  --broadcast   one \"Search\" Request without destination; prints\n"
    "        {\"event\":\"broadcast\",\"answers\":[network identifiers]} after 3 s\n"
    "  --flood=R     256 KiB of bad frames, then R \"Heartbeat\" requests as fast as the\n"
    "        stack sends them; prints {\"event\":\"flooded\",\"requests\",\"answers\"}\n"
    "--points=P [--change-ms=MS]   (every controller, beside any job) P DOUBLE points\n"
    "        5f000000-0000-4000-8000-<i * 4096 + p>, listed by \"GetList\" on Z2UR channel 1,\n"
    "        each announced every MS (100) as a point service announces a change (UnAck\n"
    "        \"Events\" without destination on channel 2) with the wall-clock ms of the\n"
    "        announcement as its value, so a subscriber measures the latency; the summary\n"
    "        counts them (\"point_changes\").\n";

struct SimOptions {
  std::string m_Host = "127.0.0.1";
  uint16_t m_Port = 8080;
  int m_Count = 1;
  int m_First = 0;
  std::string m_Prefix = "sim";
  uint64_t m_HeartbeatMs = 60000;
  int m_Duration = 0;
  int m_AskIndex = -1;
  std::string m_AskTo;     // value text; wins over m_AskIndex
  std::string m_CallTo, m_Session, m_Method, m_Args;
  int m_Requests = 1000;
  int m_Window = 8;
  bool m_Broadcast = false;
  int m_Flood = 0;
  int m_Points = 0;           // points announced as a point service does
  uint64_t m_ChangeMs = 100;  // each one changes this often
};

// Points a simulated controller holds at most (its point service's own table).
constexpr int kSimPointsMax = 1024;

std::string IdText(const char* head, int index) {
  char text[64];
  snprintf(text, sizeof(text), "%s-0000-4000-8000-%012x", head, index);
  return text;
}

class SimController {
 public:
  SimController(const SimOptions& o, int index) : m_Options(o), m_Index(index) {
    m_Name = o.m_Prefix + "-" + std::to_string(index);
    UuidValue(IdText("5d000000", index).c_str(), &m_ControllerId);
    UuidValue(IdText("5e000000", index).c_str(), &m_NetworkId);
    Build();
  }
  ~SimController() {
    for (dIdeSession* s : m_Sessions) dIdeSession_Dispose(s);
    dIdeTransport_Dispose(&m_Transport);
    dIdeNetwork_Dispose(&m_Network);
    TCPClient_DisposePtr(m_Tcp);
  }

  void Step(uint64_t now);
  int Fd() const { return m_Tcp && m_Tcp->m_Socket ? m_Tcp->m_Socket->m_Fd : -1; }
  bool Known() const { return m_Link.m_Connected && m_HeartbeatsAnswered > 0; }
  const ComValue& NetworkId() const { return m_NetworkId; }

  void Ask(const ComValue& target, uint64_t now);
  void BroadcastSearch();
  void CallJson(const ComValue& target);
  void Flood(uint64_t now);
  bool JobDone() const { return m_JobDone; }
  void Summary() const;
  void Report(uint64_t now) const;

 private:
  void Build();
  dIdeSession* Open(dIdeDevice* d, const char* function, const ComValue* channel, const ComValue* dst);
  void SendHeartbeat();
  void SendData();
  void SendTest(uint64_t now);
  void SendFloodRequest();
  static int HeartbeatCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int TestCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int SearchCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int CallCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int FloodCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  static int PointReceived(void* context, ComMessage* message, uint64_t now);
  static int ServicesJson(void* context, ComMessage* message, json_t* document, json_t** out);
  static int PointsJson(void* context, ComMessage* message, json_t* document, json_t** out);
  std::string PointId(int p) const { return IdText("5f000000", m_Index * 4096 + p); }
  void AnnouncePoints();
  void Reply(dIdeSession* s, ComMessage* request, const uint8_t* body, uint32_t n);

  const SimOptions& m_Options;
  int m_Index;
  std::string m_Name;
  ComValue m_ControllerId{}, m_NetworkId{};
  TCPClient* m_Tcp = nullptr;
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  dIdeDevice* m_Main = nullptr;
  dIdeDevice* m_HeartbeatDevice = nullptr;
  dIdeSession* m_Central = nullptr;
  dIdeSession* m_Point = nullptr;  // channel 2: searches and events
  std::vector<dIdeSession*> m_Sessions;
  std::string m_Document;
  uint8_t m_DocumentMD5[16] = {};
  uint64_t m_NextHeartbeat = 0;
  uint64_t m_HeartbeatSent = 0;  // µs; 0 while none is out
  std::vector<uint64_t> m_HeartbeatUs;
  int m_HeartbeatsAnswered = 0;
  // jobs
  ComValue m_Target{};
  int m_Asked = 0, m_InFlight = 0, m_Answers = 0;
  uint64_t m_AskStarted = 0;
  std::vector<uint64_t> m_TestUs;
  std::vector<std::string> m_SearchAnswers;
  uint64_t m_SearchEnds = 0;
  int m_FloodLeft = 0, m_FloodAnswers = 0;
  bool m_JobDone = false;
  bool m_CallReported = false;
  uint64_t m_Received = 0;
  uint64_t m_NextChange = 0;
  uint64_t m_PointChanges = 0;
};

dIdeSession* SimController::Open(dIdeDevice* d, const char* function, const ComValue* channel, const ComValue* dst) {
  ComValue f{};
  ComValue_SetString(&f, function, 0);
  dIdeSession* s = nullptr;
  if (dIdeDevice_CreateSession(d, nullptr, &f, channel, dst, &s) != 0) return nullptr;
  s->m_FuncOut.m_Context = this;
  m_Sessions.push_back(s);
  return s;
}

void SimController::Build() {
  TCPClient_InitializePtr(m_Options.m_Host.c_str(), m_Options.m_Port, &m_Tcp);
  dIdeTransport_Initialize(&m_Transport);
  dIdeNetwork_Initialize(&m_Network);
  m_Network.m_Network = m_NetworkId;
  // It keeps the identifiers it has instead of asking (a controller asks up to 6 times,
  // 1 s apart, and sends nothing else meanwhile).
  m_Network.m_RequestState = 0;
  ComID_Parse(IdText("5d000000", m_Index).c_str(), &m_Network.m_DeviceId);
  dIdeLink_Initialize(&m_Link, m_Tcp, TCPClient_PortConnect, TCPClient_PortRead, TCPClient_PortWrite,
                      TCPClient_PortDisconnect);
  dIdeNetwork_BindLink(&m_Network, &m_Link);
  dIdeTransport_BindNetwork(&m_Transport, &m_Network);

  ComValue heartbeatNet{}, central{};
  UuidValue(kHeartbeatNetworkId, &heartbeatNet);
  UuidValue(kCentralId, &central);
  dIdeTransport_CreateDevice(&m_Transport, &m_ControllerId, &m_NetworkId, &m_Main);
  dIdeTransport_CreateDevice(&m_Transport, &m_ControllerId, &heartbeatNet, &m_HeartbeatDevice);
  m_Central = Open(m_HeartbeatDevice, "Central", nullptr, &central);
  ComValue ch{};
  ComValue_SetUInt8(&ch, 1);
  dIdeSession* listing = Open(m_Main, "Z2UR", &ch, nullptr);
  listing->m_FuncOut.received = PointReceived;
  listing->m_FuncOut.json = PointsJson;
  ComValue_SetUInt8(&ch, 2);
  m_Point = Open(m_Main, "Z2UR", &ch, nullptr);
  m_Point->m_FuncOut.received = PointReceived;
  ComValue_SetUInt8(&ch, 0);
  Open(m_Main, "Services", &ch, nullptr)->m_FuncOut.json = ServicesJson;

  json_t* doc = json_pack("{s:i, s:s, s:s, s:s, s:s, s:s, s:i, s:i, s:s, s:i}", "version", 1, "device",
                          "50469327-b707-45bf-b54c-c5d8fd31c66c", "network", ValueText(&m_NetworkId).c_str(), "name",
                          m_Name.c_str(), "area", "simulated", "rights", "", "firmware", 132252, "boot", 0, "localIPs",
                          "", "publicIP", 0);
  m_Document = JsonText(doc);
  json_decref(doc);
  MD5_Hash(m_Document.data(), m_Document.size(), m_DocumentMD5);
}

void SimController::SendHeartbeat() {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(m_Central, nullptr, ComMessage_Type_Request, "Heartbeat", -1, &m) != 0) return;
  const uint8_t head[2] = {1, 1};
  Buffer_AddBuffer(&m->body, head, 2);
  Buffer_AddBuffer(&m->body, m_DocumentMD5, 16);
  if (dIdeSession_SendMessage(m_Central, m, 5000, 1, HeartbeatCallback, this) == 0) m_HeartbeatSent = NowUs();
}

void SimController::SendData() {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(m_Central, nullptr, ComMessage_Type_Ack, "Data", -1, &m) != 0) return;
  const uint8_t one = 1;
  Buffer_AddBuffer(&m->body, &one, 1);
  Buffer_AddBuffer(&m->body, m_Document.c_str(), static_cast<uint32_t>(m_Document.size() + 1));
  dIdeSession_SendMessage(m_Central, m, 10000, 1, nullptr, nullptr);
}

int SimController::HeartbeatCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* self = static_cast<SimController*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    if (self->m_HeartbeatSent != 0 && self->m_HeartbeatsAnswered > 0)
      self->m_HeartbeatUs.push_back(NowUs() - self->m_HeartbeatSent);  // the first one waits for the connection
    self->m_HeartbeatSent = 0;
    ++self->m_HeartbeatsAnswered;
    const Buffer* b = &related->body;
    if (b->m_BytesLeft >= 3 && b->m_ReadPtr[0] == 1 && b->m_ReadPtr[2] == 1) self->SendData();
    return 1;
  }
  if (event == ComMessage_Event_REMOVED) self->m_HeartbeatSent = 0;
  return 0;
}

void SimController::Reply(dIdeSession* s, ComMessage* request, const uint8_t* body, uint32_t n) {
  ComMessage* r = nullptr;
  if (dIdeSession_CreateResponseMessage(s, -1, request, &r) != 0 || r == nullptr) return;
  if (n > 0) Buffer_AddBuffer(&r->body, body, n);
  if (dIdeSession_SendMessage(s, r, kRequestTimeoutMs, 1, nullptr, nullptr) != 0) r->state = ComMessage_State_REMOVE;
}

int SimController::PointReceived(void* context, ComMessage* m, uint64_t) {
  auto* self = static_cast<SimController*>(context);
  if (m->type != ComMessage_Type_Request) return 0;
  dIdeSession* s = nullptr;
  for (dIdeSession* x : self->m_Sessions) {
    if (ComValue_Compare(&x->function, &m->function) == 0 && ComValue_Compare(&x->channel, &m->channel) == 0) s = x;
  }
  if (s == nullptr) return 0;
  ++self->m_Received;
  if (MethodIs(m, "Test")) {
    self->Reply(s, m, m->body.m_ReadPtr, m->body.m_BytesLeft);  // the body unchanged
    return 1;
  }
  if (MethodIs(m, "Search")) {
    Emit(json_pack("{s:s, s:i, s:s, s:s, s:s, s:i}", "event", "received", "sim", self->m_Index, "name",
                   self->m_Name.c_str(), "method", "Search", "src", ValueText(&m->src).c_str(), "hops", m->hops));
    const uint8_t answer[2] = {1, 0};
    self->Reply(s, m, answer, 2);
    return 1;
  }
  return 0;
}

int SimController::ServicesJson(void* context, ComMessage*, json_t*, json_t** out) {
  auto* self = static_cast<SimController*>(context);
  *out = json_pack("[{s:s, s:b}]", "name", self->m_Name.c_str(), "enabled", 1);
  return 0;
}

int SimController::PointsJson(void* context, ComMessage* m, json_t*, json_t** out) {
  auto* self = static_cast<SimController*>(context);
  *out = nullptr;
  if (MethodIs(m, "Highspeed")) return 0;
  if (!MethodIs(m, "GetList")) return 0;
  json_t* list = json_array();
  for (int p = 0; p < self->m_Options.m_Points; ++p) {
    json_array_append_new(list, json_pack("{s:s, s:s, s:i, s:s, s:s, s:b}", "id", self->PointId(p).c_str(), "path",
                                          ("sim/" + std::to_string(p)).c_str(), "dir", 0, "value", "DOUBLE(0.0000)",
                                          "unit", "ms", "writable", 0));
  }
  *out = json_pack("{s:i, s:o}", "version", 1, "list", list);
  return 0;
}

void SimController::AnnouncePoints() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const double wallMs = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec / 1000000);
  for (int p = 0; p < m_Options.m_Points; ++p) {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(m_Point, nullptr, ComMessage_Type_UnAck, "Events", 64, &m) != 0) return;
    ComValue id{}, value{};
    UuidValue(PointId(p).c_str(), &id);
    ComValue_SetDouble(&value, wallMs);
    const uint8_t version = 1, events = 2;  // value changed
    Buffer_AddUInt8(&m->body, version);
    Buffer_AddComValue(&m->body, &id);
    Buffer_AddUInt8(&m->body, events);
    Buffer_AddComValue(&m->body, &value);
    if (dIdeSession_SendMessage(m_Point, m, kRequestTimeoutMs, 1, nullptr, nullptr) != 0) {
      m->state = ComMessage_State_REMOVE;
      return;
    }
    ++m_PointChanges;
  }
}

// ---- jobs ----------------------------------------------------------------------------------

void SimController::Ask(const ComValue& target, uint64_t now) {
  m_Target = target;
  m_AskStarted = NowUs();
  SendTest(now);
}

void SimController::SendTest(uint64_t) {
  while (m_InFlight < m_Options.m_Window && m_Asked < m_Options.m_Requests) {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(m_Point, &m_Target, ComMessage_Type_Request, "Test", 16, &m) != 0) return;
    uint64_t sent = NowUs();
    Buffer_AddBuffer(&m->body, &sent, sizeof(sent));
    if (dIdeSession_SendMessage(m_Point, m, kRequestTimeoutMs, 1, TestCallback, this) != 0) {
      m->state = ComMessage_State_REMOVE;
      return;
    }
    ++m_Asked;
    ++m_InFlight;
  }
}

int SimController::TestCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t now) {
  auto* self = static_cast<SimController*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    uint64_t sent = 0;
    if (related->body.m_BytesLeft >= sizeof(sent)) {
      std::memcpy(&sent, related->body.m_ReadPtr, sizeof(sent));
      self->m_TestUs.push_back(NowUs() - sent);
    }
    ++self->m_Answers;
    return 1;
  }
  if (event == ComMessage_Event_REMOVED) {
    --self->m_InFlight;
    if (self->m_Asked >= self->m_Options.m_Requests && self->m_InFlight == 0) self->m_JobDone = true;
    self->SendTest(now);
  }
  return 0;
}

void SimController::BroadcastSearch() {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(m_Point, nullptr, ComMessage_Type_Request, "Search", 32, &m) != 0) return;
  const uint8_t version = 1;
  Buffer_AddBuffer(&m->body, &version, 1);
  // Answers come from several controllers: the request waits for all of them.
  if (dIdeSession_SendMessage(m_Point, m, 3000, 1, SearchCallback, this) != 0) m->state = ComMessage_State_REMOVE;
  m_SearchEnds = NowMs() + 3000;
}

int SimController::SearchCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* self = static_cast<SimController*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    self->m_SearchAnswers.push_back(ValueText(&related->src));
    return 3;  // keep waiting for the other controllers' answers
  }
  return 0;
}

void SimController::CallJson(const ComValue& target) {
  ComValue f{}, ch{};
  ParseSession(m_Options.m_Session, &f, &ch);
  dIdeSession* s = nullptr;
  ComMessage* m = nullptr;
  if (dIdeDevice_CreateSession(m_Main, nullptr, &f, &ch, &target, &s) != 0 ||
      dIdeSession_CreateMessage(s, nullptr, ComMessage_Type_Request, m_Options.m_Method.c_str(), -1, &m) != 0) {
    m_JobDone = true;
    return;
  }
  m_Sessions.push_back(s);
  m->content = ComMessage_Content_JSON;
  Buffer_AddBuffer(&m->body, m_Options.m_Args.c_str(), static_cast<uint32_t>(m_Options.m_Args.size() + 1));
  if (dIdeSession_SendMessage(s, m, 5000, 3, CallCallback, this) != 0) {
    m->state = ComMessage_State_REMOVE;
    m_JobDone = true;
  }
}

int SimController::CallCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* self = static_cast<SimController*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    json_t* doc = ComMessage_ReadJSON(related);
    Emit(json_pack("{s:s, s:s, s:i, s:o}", "event", "answer", "from", ValueText(&related->src).c_str(), "hops",
                   related->hops, "answer", doc ? doc : json_null()));
    self->m_CallReported = true;
    self->m_JobDone = true;
    return 1;
  }
  if (event == ComMessage_Event_REMOVED) {
    if (!self->m_CallReported) Emit(json_pack("{s:s, s:n}", "event", "answer", "answer"));
    self->m_CallReported = true;
    self->m_JobDone = true;
  }
  return 0;
}

void SimController::Flood(uint64_t) {
  // Bad frames first: bytes the link must throw away, frame starts with broken checks.
  std::vector<uint8_t> junk(kFloodJunkBytes);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (size_t i = 0; i + 8 < junk.size(); i += 97) {
    junk[i] = 0xFF;
    junk[i + 1] = 0x01;
    junk[i + 2] = 0xF0;
  }
  size_t done = 0;
  while (done < junk.size() && Fd() >= 0) {
    pollfd p{Fd(), POLLOUT, 0};
    poll(&p, 1, 100);
    ssize_t n = write(Fd(), junk.data() + done, junk.size() - done);
    if (n <= 0) continue;
    done += static_cast<size_t>(n);
  }
  m_FloodLeft = m_Options.m_Flood;
}

void SimController::SendFloodRequest() {
  while (m_FloodLeft > 0 && dIdeTransport_HasRoom(&m_Transport)) {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(m_Central, nullptr, ComMessage_Type_Request, "Heartbeat", 4, &m) != 0) return;
    const uint8_t body[2] = {1, 0};
    Buffer_AddBuffer(&m->body, body, 2);
    if (dIdeSession_SendMessage(m_Central, m, kRequestTimeoutMs, 1, FloodCallback, this) != 0) {
      m->state = ComMessage_State_REMOVE;
      return;
    }
    --m_FloodLeft;
    if (m_FloodLeft == 0) m_SearchEnds = NowMs() + kRequestTimeoutMs + 500;
  }
}

int SimController::FloodCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    ++static_cast<SimController*>(context)->m_FloodAnswers;
    return 1;
  }
  return 0;
}

void SimController::Step(uint64_t now) {
  for (int i = 0; i < 4; ++i) dIdeLink_Work(&m_Link, now);
  dIdeTransport_Work(&m_Transport, now);
  dIdeLink_Work(&m_Link, now);
  if (m_Link.m_Connected && now >= m_NextHeartbeat && m_HeartbeatSent == 0) {
    m_NextHeartbeat = now + m_Options.m_HeartbeatMs;
    SendHeartbeat();
  }
  if (m_FloodLeft > 0) SendFloodRequest();
  if (m_Options.m_Points > 0 && Known() && now >= m_NextChange) {
    m_NextChange = now + m_Options.m_ChangeMs;
    AnnouncePoints();
  }
  if (m_SearchEnds != 0 && now >= m_SearchEnds) {
    m_SearchEnds = 0;
    m_JobDone = true;
  }
}

void SimController::Report(uint64_t) const {
  if (!m_Options.m_CallTo.empty()) return;  // the answer line was printed
  if (m_Options.m_AskIndex >= 0 || !m_Options.m_AskTo.empty()) {
    std::vector<uint64_t> s = m_TestUs;
    std::sort(s.begin(), s.end());
    const double seconds = static_cast<double>(NowUs() - m_AskStarted) / 1e6;
    Emit(json_pack("{s:s, s:i, s:i, s:f, s:f, s:f}", "event", "asked", "requests", m_Asked, "answers", m_Answers,
                   "per_second", seconds > 0 ? m_Answers / seconds : 0.0, "median_ms",
                   s.empty() ? 0.0 : static_cast<double>(s[s.size() / 2]) / 1000.0, "p99_ms",
                   s.empty() ? 0.0 : static_cast<double>(s[std::min(s.size() - 1, s.size() * 99 / 100)]) / 1000.0));
  } else if (m_Options.m_Broadcast) {
    json_t* answers = json_array();
    for (const std::string& a : m_SearchAnswers) json_array_append_new(answers, json_string(a.c_str()));
    Emit(json_pack("{s:s, s:s, s:o}", "event", "broadcast", "from", ValueText(&m_NetworkId).c_str(), "answers", answers));
  } else if (m_Options.m_Flood > 0) {
    Emit(json_pack("{s:s, s:i, s:i}", "event", "flooded", "requests", m_Options.m_Flood, "answers", m_FloodAnswers));
  }
}

void SimController::Summary() const {
  std::vector<uint64_t> s = m_HeartbeatUs;
  std::sort(s.begin(), s.end());
  Emit(json_pack("{s:s, s:i, s:s, s:s, s:i, s:f, s:f, s:I, s:I}", "event", "summary", "sim", m_Index, "name",
                 m_Name.c_str(), "network", ValueText(&m_NetworkId).c_str(), "heartbeats",
                 static_cast<int>(s.size()), "heartbeat_median_ms",
                 s.empty() ? 0.0 : static_cast<double>(s[s.size() / 2]) / 1000.0, "heartbeat_max_ms",
                 s.empty() ? 0.0 : static_cast<double>(s.back()) / 1000.0, "received",
                 static_cast<json_int_t>(m_Received), "point_changes", static_cast<json_int_t>(m_PointChanges)));
}

bool ParseSimOptions(const Options& o, SimOptions& s) {
  const size_t colon = o.m_Listen.rfind(':');
  if (colon == std::string::npos) return false;
  s.m_Host = o.m_Listen.substr(0, colon);
  s.m_Port = static_cast<uint16_t>(atoi(o.m_Listen.c_str() + colon + 1));
  s.m_Count = std::clamp(atoi(o.Extra("controllers", "1").c_str()), 1, 1000);
  s.m_First = std::max(0, atoi(o.Extra("first", "0").c_str()));
  s.m_Prefix = o.Extra("prefix", "sim");
  s.m_HeartbeatMs = static_cast<uint64_t>(std::max(50, atoi(o.Extra("heartbeat-ms", "60000").c_str())));
  s.m_Duration = atoi(o.Extra("duration", "0").c_str());
  s.m_AskIndex = atoi(o.Extra("ask", "-1").c_str());
  s.m_AskTo = o.Extra("ask-to", "");
  s.m_CallTo = o.Extra("call-to", "");
  s.m_Session = o.Extra("session", "Services");
  s.m_Method = o.Extra("method", "list");
  s.m_Args = o.Extra("args", "{}");
  s.m_Requests = std::max(1, atoi(o.Extra("requests", "1000").c_str()));
  s.m_Window = std::clamp(atoi(o.Extra("window", "8").c_str()), 1, 128);
  s.m_Broadcast = o.Extra("broadcast", "") == "1";
  s.m_Flood = std::max(0, atoi(o.Extra("flood", "0").c_str()));
  s.m_Points = std::clamp(atoi(o.Extra("points", "0").c_str()), 0, kSimPointsMax);
  s.m_ChangeMs = static_cast<uint64_t>(std::max(1, atoi(o.Extra("change-ms", "100").c_str())));
  return s.m_Port != 0 && o.m_Args.empty();
}

int RunSimulate(const Options& o) {
  SimOptions so;
  if (!ParseSimOptions(o, so)) {
    fputs(kSimulateHelp, stderr);
    return 2;
  }
  std::vector<std::unique_ptr<SimController>> sims;
  for (int i = 0; i < so.m_Count; ++i) sims.push_back(std::make_unique<SimController>(so, so.m_First + i));
  const bool hasJob =
      so.m_AskIndex >= 0 || !so.m_AskTo.empty() || !so.m_CallTo.empty() || so.m_Broadcast || so.m_Flood > 0;
  const uint64_t started = NowMs();
  bool jobStarted = false, reported = false;
  while (!g_Stop) {
    std::vector<pollfd> fds;
    for (auto& s : sims) fds.push_back({s->Fd(), POLLIN, 0});
    poll(fds.data(), fds.size(), kPollMs);
    const uint64_t now = NowMs();
    for (auto& s : sims) s->Step(now);
    if (hasJob && !jobStarted &&
        std::all_of(sims.begin(), sims.end(), [](const auto& s) { return s->Known(); })) {
      jobStarted = true;
      SimController& j = *sims[0];
      ComValue target{};
      if (!so.m_CallTo.empty()) {
        ComValue_Parse(so.m_CallTo.c_str(), &target);
        j.CallJson(target);
      } else if (!so.m_AskTo.empty() || so.m_AskIndex >= 0) {
        if (so.m_AskTo.empty()) {
          UuidValue(IdText("5e000000", so.m_AskIndex).c_str(), &target);
        } else {
          ComValue_Parse(so.m_AskTo.c_str(), &target);
        }
        j.Ask(target, now);
      } else if (so.m_Broadcast) {
        j.BroadcastSearch();
      } else {
        j.Flood(now);
      }
    }
    if (jobStarted && !reported && sims[0]->JobDone()) {
      sims[0]->Report(now);
      reported = true;
      if (so.m_Duration == 0) break;
    }
    if (so.m_Duration > 0 && now >= started + static_cast<uint64_t>(so.m_Duration) * 1000) break;
  }
  if (jobStarted && !reported) sims[0]->Report(NowMs());
  for (auto& s : sims) s->Summary();
  return hasJob && !jobStarted ? 3 : 0;
}

}  // namespace
}  // namespace kivoctl

KIVOCTL_COMMAND(simulate, "simulate", "simulated controllers for a serve: heartbeats, echo, relay and flood jobs",
                kivoctl::kSimulateHelp, kivoctl::RunSimulate);
