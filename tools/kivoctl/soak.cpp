#include "soak.hpp"

#include <sys/socket.h>

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dide/crc16.hpp"
#include "dide/device.hpp"
#include "dide/message.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "dide/wire.hpp"
#include "foundation/buffer.hpp"
#include "foundation/comvalue.hpp"
#include "security/random.hpp"

const char kSoakHelp[] =
    "usage: kivoctl soak [--listen ADDRESS:PORT] [--keys DIR] [--seconds S] [--limit-ms MS]\n"
    "                    [--json-bytes N] [--cases LIST]\n"
    "\n"
    "Serves the controller as serve does and, once it is there, plays a hostile central\n"
    "service for S seconds (600): rounds of 60 s of bad input, and a well-behaved command\n"
    "(\"Services\" \"list\") once a second whose answer must come within MS ms (1000).\n"
    "Cases (LIST: comma-separated, default all), at their second of each round:\n"
    "  json      0   a segmented request of N bytes (10485760) of JSON [[],[],...] to WLOG\n"
    "  frames    5   bytes that are no frames: noise, a bad header check, a length over 500,\n"
    "                a bad body check, a frame whose body is no network header (again at 40)\n"
    "  flood    10   100 requests at once (again at 45)\n"
    "  repeat   15   one request sent 50 times with the same id\n"
    "  keyids   20   200 messages a second for 5 s flagged as signed by random key ids\n"
    "  segments 30   20 segment announcements with a 49-day time-out, never continued\n"
    "Output: one JSON line per case run ({\"case\",\"round\",\"count\"}), one per late or lost\n"
    "answer, and a closing line {\"probes\",\"answered\",\"late\",\"lost\",\"worst_ms\",\"cases\"}.\n"
    "Exit status: 0 every probe was answered within the limit; 1 otherwise; 3 the\n"
    "controller never came.\n";

namespace {

constexpr uint64_t kRoundMs = 60000;
constexpr uint64_t kProbeTimeoutMs = 10000;
constexpr int kFloodCount = 100;
constexpr int kRepeatCount = 50;
constexpr int kKeyIdsPerSecond = 200;
constexpr int kAnnouncements = 20;
constexpr uint32_t kHugeTimeoutMs = 0xFFFFFFFFu;  // 49.7 days
// Our own queue keeps room for the probe whatever a case queued.
constexpr int kQueueReserve = 32;
constexpr int kJsonWindow = 64;  // transfer steps of the oversized request in flight
// A step lost to a bad frame of ours or to the load is sent again, as any sender would.
constexpr uint64_t kStepTimeoutMs = 10000;
constexpr int kStepRetries = 5;

struct CaseAt {
  uint64_t m_OffsetMs;
  const char* m_Name;
};
// Sorted by offset; keyids runs five times a second apart.
const CaseAt kSchedule[] = {
    {0, "json"},      {5000, "frames"},  {10000, "flood"},  {15000, "repeat"}, {20000, "keyids"},
    {21000, "keyids"}, {22000, "keyids"}, {23000, "keyids"}, {24000, "keyids"}, {30000, "segments"},
    {40000, "frames"}, {45000, "flood"},
};
const char* const kCaseNames[] = {"json", "frames", "flood", "repeat", "keyids", "segments"};

uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

FILE* g_SoakOut = stdout;

void Line(json_t* line) {
  char* text = json_dumps(line, JSON_COMPACT);
  if (text) {
    fprintf(g_SoakOut, "%s\n", text);
    fflush(g_SoakOut);
    free(text);
  }
  json_decref(line);
}

int QueueCount(const dIdeTransport* t) { return t->m_Queue.m_Count; }
bool HasRoom(const dIdeTransport* t) { return QueueCount(t) + kQueueReserve < t->m_QueueLimit; }

// A JSON request on `s`; `id` (when given) replaces the message's own.
ComMessage* JsonRequest(dIdeSession* s, uint32_t type, const char* method, const std::string& body, const ComValue* id) {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(s, nullptr, type, method, -1, &m) != 0 || m == nullptr) return nullptr;
  if (id) m->id = *id;
  m->content = ComMessage_Content_JSON;
  if (Buffer_AddBuffer(&m->body, body.c_str(), static_cast<uint32_t>(body.size() + 1)) != 0) {
    m->state = ComMessage_State_REMOVE;
    return nullptr;
  }
  return m;
}

// ---- cases --------------------------------------------------------------------------------

int SendRaw(int fd, const std::vector<uint8_t>& bytes) {
  ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<int>(n) : 0;
}

std::vector<uint8_t> FrameHead(uint8_t type, uint16_t length, bool goodCheck) {
  std::vector<uint8_t> f = {type, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  uint16_t crc = dIdeCRC16_Compute(f.data(), 3);
  if (!goodCheck) crc = static_cast<uint16_t>(crc ^ 0x5A5A);
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

// Noise, then frames broken in each place the link checks.
int BadFrames(int fd) {
  std::vector<uint8_t> noise(1024);
  Random_Bytes(noise.data(), noise.size());
  int sent = SendRaw(fd, noise);
  sent += SendRaw(fd, FrameHead(dIdeWire::FrameData, 40, false));
  sent += SendRaw(fd, FrameHead(dIdeWire::FrameData, 0xFFFF, true));
  std::vector<uint8_t> badBody = FrameHead(dIdeWire::FrameData, 100, true);
  badBody.resize(badBody.size() + 100 + 2, 0x55);
  sent += SendRaw(fd, badBody);
  // A frame whose checks hold but whose body is no network header.
  std::vector<uint8_t> junk(60);
  Random_Bytes(junk.data(), junk.size());
  junk[0] = 9;  // no such header version
  std::vector<uint8_t> frame = FrameHead(dIdeWire::FrameData, static_cast<uint16_t>(junk.size()), true);
  frame.insert(frame.end(), junk.begin(), junk.end());
  const uint16_t crc = dIdeCRC16_Compute(junk.data(), static_cast<uint32_t>(junk.size()));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  sent += SendRaw(fd, frame);
  return sent;
}

int Flood(const SoakLink& l) {
  int n = 0;
  for (; n < kFloodCount && HasRoom(l.m_Transport); ++n) {
    ComMessage* m = JsonRequest(l.m_Services, ComMessage_Type_Request, "Discover", "{}", nullptr);
    if (!m || dIdeSession_SendMessage(l.m_Services, m, 2000, 0, nullptr, nullptr) != 0) break;
  }
  return n;
}

int Repeat(const SoakLink& l) {
  ComValue id{};
  int n = 0;
  for (; n < kRepeatCount && HasRoom(l.m_Transport); ++n) {
    ComMessage* m = JsonRequest(l.m_Services, ComMessage_Type_Request, "list", "{}", n ? &id : nullptr);
    if (!m) break;
    if (n == 0) id = m->id;
    if (dIdeSession_SendMessage(l.m_Services, m, 2000, 0, nullptr, nullptr) != 0) break;
  }
  return n;
}

// Plain messages whose signature block names a random key id: the controller holds no
// such key and must create nothing for it.
int WireKeyIds(const SoakLink& l) {
  int n = 0;
  for (; n < kKeyIdsPerSecond && HasRoom(l.m_Transport); ++n) {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(l.m_Services, nullptr, ComMessage_Type_UnAck, "list", -1, &m) != 0 || !m) break;
    m->content = ComMessage_Content_JSON;
    uint8_t block[16 + 1 + 128];
    Random_Bytes(block, sizeof block);
    block[16] = 128;
    Buffer_AddBuffer(&m->body, block, sizeof block);
    Buffer_AddBuffer(&m->body, "{}", 3);
    m->cryptography.RSA_Signed = 1;
    if (dIdeDevice_SendMessage(l.m_Central, m, 1000, 0) != 0) {
      m->state = ComMessage_State_REMOVE;
      break;
    }
  }
  return n;
}

// Request steps of transfers that never come, each announcing the longest time-out.
int HoldReceivers(const SoakLink& l, uint32_t* nextSegment) {
  int n = 0;
  for (; n < kAnnouncements && HasRoom(l.m_Transport); ++n) {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(l.m_Services, nullptr, ComMessage_Type_SegmentRequest, "list", -1, &m) != 0 || !m)
      break;
    ComValue payload{};
    ComValue_SetUInt16(&payload, static_cast<uint16_t>(0x8000 + n));
    ComValue_SetUInt32(&m->segment.id, 0x50000000u + (*nextSegment)++);
    m->segment.address = 0;
    m->segment.size = 1000;
    m->content = ComMessage_Content_JSON;
    if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddUInt8(&m->body, ComMessage_Type_Request) != 0 ||
        Buffer_AddComValue(&m->body, &payload) != 0 || Buffer_AddUInt32(&m->body, kHugeTimeoutMs) != 0 ||
        dIdeDevice_SendMessage(l.m_Central, m, 1000, 0) != 0) {
      m->state = ComMessage_State_REMOVE;
      break;
    }
  }
  return n;
}

// "[[],[],...]" of at most `bytes` bytes with its terminating NUL (the largest body a
// receiver takes is 10 MiB, the NUL included).
std::string NestedArrays(uint32_t bytes) {
  std::string s;
  s.reserve(bytes);
  s += '[';
  while (s.size() + 3 + 3 + 1 <= bytes) s += "[],";
  s += "[]]";
  return s;
}

}  // namespace

Soak::Soak(const SoakOptions& options) : m_Options(options) {
  if (options.m_Out) g_SoakOut = options.m_Out;
}

Soak::~Soak() {
  for (Probe* p : m_Probes) delete p;
}

bool Soak::Valid(std::string* message) const {
  for (const std::string& c : m_Options.m_Cases) {
    if (std::find_if(std::begin(kCaseNames), std::end(kCaseNames), [&](const char* n) { return c == n; }) ==
        std::end(kCaseNames)) {
      *message = "kivoctl: unknown case " + c + " (see kivoctl help soak)";
      return false;
    }
  }
  return true;
}

bool Soak::Enabled(const char* name) const {
  if (m_Options.m_Cases.empty()) return true;
  return std::find(m_Options.m_Cases.begin(), m_Options.m_Cases.end(), name) != m_Options.m_Cases.end();
}

void Soak::Note(const char* name, int count) {
  auto it = std::find_if(m_Counts.begin(), m_Counts.end(), [&](const auto& p) { return p.first == name; });
  if (it == m_Counts.end()) {
    m_Counts.emplace_back(name, 0);
    it = m_Counts.end() - 1;
  }
  it->second += count;
  Line(json_pack("{s:s, s:i, s:i}", "case", name, "round", m_Round, "count", count));
}

int Soak::ProbeCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* p = static_cast<Probe*>(context);
  if (!p->m_Open) return 0;
  Soak* s = p->m_Soak;
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    p->m_Open = false;
    const uint64_t us = NowUs() - p->m_SentUs;
    s->m_Answered++;
    s->m_WorstUs = std::max(s->m_WorstUs, us);
    if (us > s->m_Options.m_LimitMs * 1000) {
      s->m_Late++;
      Line(json_pack("{s:s, s:f, s:f}", "late", "list", "ms", static_cast<double>(us) / 1000.0, "sent_at_s",
                     static_cast<double>(p->m_SentUs - s->m_StartUs) / 1e6));
    }
    return 1;
  }
  if (event == ComMessage_Event_REMOVED || event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
    p->m_Open = false;
    s->m_Lost++;
    Line(json_pack("{s:s, s:s}", "lost", "list", "event", event == ComMessage_Event_ERROR ? "error" : "no answer"));
  }
  return 0;
}

// Answers to the oversized request's steps: the first byte is the receiver's status.
int Soak::StepCallback(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* s = static_cast<Soak*>(context);
  JsonTransfer& j = s->m_Json;
  if (event == ComMessage_Event_RESPONSE) {
    j.m_InFlight--;
    uint8_t status = 0xFF;
    if (related != nullptr && related->body.m_BytesLeft > 0) status = related->body.m_ReadPtr[0];
    if (status == 0) {
      s->m_JsonChunks++;
    } else if (!j.m_Failed) {
      j.m_Failed = true;
      Line(json_pack("{s:s, s:s, s:i, s:i}", "case", "json", "ended", "refused", "status", status, "at",
                     static_cast<int>(j.m_Next)));
    }
    return 1;
  }
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR) {
    j.m_InFlight--;
    if (!j.m_Failed) Line(json_pack("{s:s, s:s}", "case", "json", "ended", "no answer"));
    j.m_Failed = true;
  }
  return 0;
}

ComMessage* Soak::JsonStep(const SoakLink& l, uint32_t address, uint32_t size) {
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(l.m_Logic, nullptr, ComMessage_Type_SegmentRequest, "GetOverviewData", -1, &m) != 0)
    return nullptr;
  m->content = ComMessage_Content_JSON;
  ComValue_SetUInt32(&m->segment.id, m_Json.m_SegmentId);
  m->segment.address = address;
  m->segment.size = size;
  return m;
}

// Straight into the queue: a full-size step must not be segmented once more by the device.
bool Soak::Queue(const SoakLink& l, ComMessage* m) {
  m->src = l.m_Central->id;
  if (ComMessage_AddCallback(m, this, StepCallback) != 0 ||
      dIdeTransport_Internal_Enqueue(l.m_Transport, m, kStepTimeoutMs, kStepRetries, dIdeTransport_Now(l.m_Transport)) != 0) {
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  m_Json.m_InFlight++;
  return true;
}

bool Soak::StartJson(const SoakLink& l) {
  if (m_Json.m_Active) return false;
  m_Json = JsonTransfer{};
  m_Json.m_Body = NestedArrays(m_Options.m_JsonBytes);
  m_Json.m_Body.push_back('\0');
  m_Json.m_SegmentId = 0x4A000000u + m_NextSegment++;
  ComMessage* m = JsonStep(l, 0, static_cast<uint32_t>(m_Json.m_Body.size()));
  if (!m) return false;
  ComValue payload{};
  ComValue_SetUInt16(&payload, static_cast<uint16_t>(0x4A00 + m_NextSegment));
  if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddUInt8(&m->body, ComMessage_Type_Request) != 0 ||
      Buffer_AddComValue(&m->body, &payload) != 0 || Buffer_AddUInt32(&m->body, 60000) != 0) {
    m->state = ComMessage_State_REMOVE;
    return false;
  }
  if (!Queue(l, m)) return false;
  m_Json.m_Active = true;
  return true;
}

void Soak::StepJson(const SoakLink& l) {
  JsonTransfer& j = m_Json;
  if (!j.m_Active) return;
  if (j.m_Failed || (j.m_Confirmed && j.m_InFlight <= 0)) {
    if (!j.m_Failed) Line(json_pack("{s:s, s:s, s:i}", "case", "json", "ended", "confirmed", "chunks", m_JsonChunks));
    j = JsonTransfer{};
    return;
  }
  const uint32_t total = static_cast<uint32_t>(j.m_Body.size());
  while (j.m_InFlight < kJsonWindow && j.m_Next < total && HasRoom(l.m_Transport)) {
    ComMessage* m = JsonStep(l, j.m_Next + 1, 0);
    if (!m) return;
    const int room = dIdeTransport_GetMaxSize(l.m_Transport, m) - 1;
    const uint32_t chunk = std::min<uint32_t>(total - j.m_Next, room > 1 ? static_cast<uint32_t>(room) : 1u);
    if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddBuffer(&m->body, j.m_Body.data() + j.m_Next, chunk) != 0) {
      m->state = ComMessage_State_REMOVE;
      return;
    }
    if (!Queue(l, m)) return;
    j.m_Next += chunk;
  }
  if (j.m_Next >= total && j.m_InFlight == 0 && !j.m_Confirmed) {
    ComMessage* m = JsonStep(l, 1, total);
    if (m && Buffer_AddUInt8(&m->body, 1) == 0 && Queue(l, m)) j.m_Confirmed = true;
  }
}

void Soak::SendProbe(const SoakLink& l, uint64_t now) {
  m_NextProbe = now + m_Options.m_ProbeMs;
  ComMessage* m = JsonRequest(l.m_Services, ComMessage_Type_Request, "list", "{}", nullptr);
  if (!m) return;
  auto* p = new Probe{this, NowUs(), true};
  m_Probes.push_back(p);
  m_Sent++;
  if (dIdeSession_SendMessage(l.m_Services, m, kProbeTimeoutMs, 0, ProbeCallback, p) != 0) {
    p->m_Open = false;
    m_Lost++;
    Line(json_pack("{s:s, s:s}", "lost", "list", "event", "not queued"));
  }
}

void Soak::RunCase(const SoakLink& l, int index, uint64_t) {
  const char* name = kSchedule[index].m_Name;
  if (!Enabled(name)) return;
  int count = 0;
  if (std::strcmp(name, "json") == 0) {
    if (!StartJson(l)) return;
    count = static_cast<int>(m_Json.m_Body.size());
  } else if (std::strcmp(name, "frames") == 0) {
    count = BadFrames(l.m_Fd);
  } else if (std::strcmp(name, "flood") == 0) {
    count = Flood(l);
  } else if (std::strcmp(name, "repeat") == 0) {
    count = Repeat(l);
  } else if (std::strcmp(name, "keyids") == 0) {
    count = WireKeyIds(l);
  } else if (std::strcmp(name, "segments") == 0) {
    count = HoldReceivers(l, &m_NextSegment);
  }
  Note(name, count);
}

void Soak::Step(const SoakLink& l, uint64_t now) {
  if (m_Start == 0) {
    m_Start = now;
    m_StartUs = NowUs();
    m_NextProbe = now;
  }
  if (Done(now)) return;
  const uint64_t inRound = (now - m_Start) % kRoundMs;
  const int round = static_cast<int>((now - m_Start) / kRoundMs);
  if (round != m_Round) {
    m_Round = round;
    m_CaseDone = 0;
  }
  while (m_CaseDone < std::size(kSchedule) && kSchedule[m_CaseDone].m_OffsetMs <= inRound) {
    RunCase(l, static_cast<int>(m_CaseDone), now);
    ++m_CaseDone;
  }
  if (now >= m_NextProbe) SendProbe(l, now);
  StepJson(l);
}

void Soak::Dropped() {
  m_Json = JsonTransfer{};
  for (Probe* p : m_Probes) {
    if (!p->m_Open) continue;
    p->m_Open = false;
    m_Lost++;
    Line(json_pack("{s:s, s:s}", "lost", "list", "event", "connection dropped"));
  }
}

int Soak::Finish() {
  const uint64_t now = NowUs();
  for (Probe* p : m_Probes) {
    // Still open at the end: lost when it has waited longer than the limit.
    if (p->m_Open && now - p->m_SentUs > m_Options.m_LimitMs * 1000) m_Lost++;
    p->m_Open = false;
  }
  json_t* cases = json_object();
  for (const auto& c : m_Counts) json_object_set_new(cases, c.first.c_str(), json_integer(c.second));
  Line(json_pack("{s:i, s:i, s:i, s:i, s:f, s:o, s:i}", "probes", m_Sent, "answered", m_Answered, "late", m_Late, "lost",
                 m_Lost, "worst_ms", static_cast<double>(m_WorstUs) / 1000.0, "cases", cases, "json_chunks",
                 m_JsonChunks));
  return m_Sent > 0 && m_Late == 0 && m_Lost == 0 ? 0 : 1;
}
