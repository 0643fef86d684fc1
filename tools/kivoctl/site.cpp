#include "site.hpp"

#include "files.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common.hpp"

namespace kivoctl {

namespace {

constexpr int kAcceptsPerRound = 16;
constexpr int kCallTimeoutDefault = 60;  // s
constexpr int kCallTimeoutMax = 600;     // s
constexpr int kListenBacklog = 128;

struct BroadcastSession {
  const char* m_Function;
  uint8_t m_Channel;
};
// The point service's two sessions: "Search" and point events go out without a destination.
constexpr BroadcastSession kBroadcastSessions[] = {{"Z2UR", 1}, {"Z2UR", 2}};

bool IsOwnDevice(const ComValue* dst) {
  ComValue central{}, auth{}, files{};
  UuidValue(kCentralId, &central);
  UuidValue(kAuthServiceId, &auth);
  UuidValue(kFileServiceId, &files);
  return ComValue_Compare(dst, &central) == 0 || ComValue_Compare(dst, &auth) == 0 ||
         ComValue_Compare(dst, &files) == 0;
}

const char* OptionalString(json_t* request, const char* key) {
  json_t* v = json_object_get(request, key);
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

}  // namespace

bool Site_IsBroadcastSession(const ComValue* function, const ComValue* channel) {
  if (function->m_Type != ComValue_Type_STRING || channel->m_Type != ComValue_Type_UI8) return false;
  for (const BroadcastSession& b : kBroadcastSessions) {
    if (std::strcmp(function->m_Value.string, b.m_Function) == 0 && channel->m_Value.ui8 == b.m_Channel) return true;
  }
  return false;
}

bool Site::Start() {
  if (!m_Options.m_Files.m_Folder.empty()) {
    m_Files = std::make_unique<FileService>(m_Options.m_Files);
    if (!m_Files->Start()) return false;
  }
  if (!m_Options.m_ForcedNetwork.empty() && ComValue_Parse(m_Options.m_ForcedNetwork.c_str(), &m_Forced) <= 0) {
    fprintf(stderr, "kivoctl: --dst %s is not a value text\n", m_Options.m_ForcedNetwork.c_str());
    return false;
  }
  const std::string& l = m_Options.m_Listen;
  const size_t colon = l.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : l.substr(0, colon);
  const int port = atoi(colon == std::string::npos ? l.c_str() : l.c_str() + colon + 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    fprintf(stderr, "kivoctl: --listen wants ADDRESS:PORT, not %s\n", l.c_str());
    return false;
  }
  m_ListenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(m_ListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (m_ListenFd < 0 || bind(m_ListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(m_ListenFd, kListenBacklog) != 0) {
    fprintf(stderr, "kivoctl: cannot listen on %s: %s\n", l.c_str(), strerror(errno));
    return false;
  }
  if (!m_Options.m_Control.empty()) {
    if (!m_Control.Listen(m_Options.m_Control)) return false;
    AddVerbs();
  }
  return true;
}

void Site::Accept() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(m_ListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (m_Links.size() >= kSiteControllers) {
      close(fd);
      continue;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::string address = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    m_Links.push_back(std::make_unique<CentralLink>(m_Keys, *this, fd, address, NowMs()));
    if (m_Forced.m_Type != ComValue_Type_NONE) m_Links.back()->ForceNetwork(m_Forced);
    OnEvent(m_Links.back().get(), json_pack("{s:s, s:s, s:i}", "event", "connected", "peer", text, "port", ntohs(peer.sin_port)),
            true);
  }
}

void Site::Work(int pollMs) {
  std::vector<pollfd> fds;
  fds.push_back({m_ListenFd, POLLIN, 0});
  for (const auto& l : m_Links) fds.push_back({l->Fd(), POLLIN, 0});
  m_Control.PollSet(fds);
  for (SiteObserver* o : m_Observers) {
    o->PollSet(fds);
    pollMs = o->PollTimeout(pollMs);
  }
  poll(fds.data(), fds.size(), pollMs);
  Accept();
  // Control requests first, so a call goes out in this round's steps.
  m_Control.Work();
  const uint64_t now = NowMs();
  // Every controller gets its step in every round, whatever another one sends.
  for (size_t i = 0; i < m_Links.size(); ++i) m_Links[i]->Step(now);
  for (auto it = m_Links.begin(); it != m_Links.end();) {
    if ((*it)->Connected()) {
      ++it;
      continue;
    }
    const CentralLink* gone = it->get();
    m_DropBudgets.erase(std::remove_if(m_DropBudgets.begin(), m_DropBudgets.end(),
                                       [gone](const DropBudget& b) { return b.m_Link == gone; }),
                        m_DropBudgets.end());
    it = m_Links.erase(it);
  }
  for (SiteObserver* o : m_Observers) o->Work(*this, now);
}

CentralLink* Site::Find(const std::string& to, int* status, std::string* error) {
  std::vector<CentralLink*> found;
  for (const auto& l : m_Links) {
    if (!l->Connected() || !l->Identified()) continue;
    if (to.empty() || l->Matches(to)) found.push_back(l.get());
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    *status = kStatusNotConnected;
    *error = to.empty() ? "no controller is connected" : "controller " + to + " is not connected";
  } else {
    *status = kStatusUsage;
    *error = to.empty() ? "several controllers are connected: name one with --to"
                        : "several controllers match " + to + ": use a network or device identifier";
  }
  return nullptr;
}

// ---- events and message lines ------------------------------------------------------------

void Site::OnEvent(CentralLink* link, json_t* event, bool watched) {
  json_object_set_new(event, "controller", json_string(link->Label().c_str()));
  for (SiteObserver* o : m_Observers) o->OnEvent(link, event);
  if (m_Options.m_PrintEvents && (watched || !m_Options.m_WatchedOnly)) Emit(json_incref(event));
  if (watched) {
    m_Control.ForEachClient([&](ControlServer::Client& c) {
      if (c.m_Watching && (c.m_WatchTo.empty() || link->Matches(c.m_WatchTo))) m_Control.SendTo(c, json_incref(event));
    });
  }
  json_decref(event);
}

void Site::RemoveObserver(SiteObserver* observer) {
  m_Observers.erase(std::remove(m_Observers.begin(), m_Observers.end(), observer), m_Observers.end());
}

void Site::OnMessage(CentralLink* link, const char* dir, const ComMessage* m) {
  for (SiteObserver* o : m_Observers) o->OnMessage(link, dir, m);
  // A point's value as its service announces it: an event watch and the bridge show.
  json_t* point = std::strcmp(dir, "in") == 0 ? PointEvent_FromMessage(m) : nullptr;
  if (point != nullptr) OnEvent(link, point, true);
  if (!m_Options.m_LogMessages) return;
  json_t* line = json_pack("{s:s, s:s}", "dir", dir, "type", ComMessage_TypeName(m->type));
  auto put = [&](const char* key, const ComValue* v) {
    if (v->m_Type != ComValue_Type_NONE) json_object_set_new(line, key, json_string(ValueText(v).c_str()));
  };
  if (m->method.m_Type == ComValue_Type_STRING) json_object_set_new(line, "method", json_string(m->method.m_Value.string));
  put("function", &m->function);
  put("channel", &m->channel);
  put("src", &m->src);
  put("dst", &m->dst);
  put("id", &m->id);
  json_object_set_new(line, "content", json_string(ComMessage_ContentName(m->content)));
  json_object_set_new(line, "bytes", json_integer(m->body.m_Buffer != nullptr ? m->body.m_BytesLeft : 0));
  if (m->cryptography.AES_Encrypted || m->cryptography.RSA_Encrypted) json_object_set_new(line, "encrypted", json_true());
  if (m->cryptography.RSA_Signed) json_object_set_new(line, "signed", json_true());
  json_object_set_new(line, "hops", json_integer(m->hops));
  json_object_set_new(line, "controller", json_string(link->Label().c_str()));
  Emit(line);
}

// ---- relaying ---------------------------------------------------------------------------------

Route Site::Decide(CentralLink* from, const ComMessage* m, CentralLink** target) const {
  *target = nullptr;
  if (m->dst.m_Type == ComValue_Type_NONE) {
    const bool broadcast = m->type == ComMessage_Type_Request && Site_IsBroadcastSession(&m->function, &m->channel);
    return broadcast ? Route::Broadcast : Route::Local;
  }
  // Heartbeats, identifiers, keys and notifications: the service's own devices answer.
  if (IsOwnDevice(&m->dst)) return Route::Local;
  for (const auto& l : m_Links) {
    if (l->Connected() && l->Owns(&m->dst)) {
      *target = l.get();
      return l.get() == from ? Route::Drop : Route::Forward;
    }
  }
  return Route::Drop;
}

void Site::Drop(CentralLink* from, const ComMessage* m, const char* reason, uint64_t now) {
  auto it = std::find_if(m_DropBudgets.begin(), m_DropBudgets.end(), [from](const DropBudget& b) { return b.m_Link == from; });
  if (it == m_DropBudgets.end()) {
    m_DropBudgets.push_back({from, 0, 0, 0});
    it = m_DropBudgets.end() - 1;
  }
  const uint64_t second = now / 1000;
  if (it->m_Second != second) {
    it->m_Second = second;
    it->m_Lines = 0;
  }
  if (it->m_Lines >= kDropLinesPerSecond) {
    ++it->m_Suppressed;
    return;
  }
  ++it->m_Lines;
  json_t* e = json_pack("{s:s, s:s, s:s, s:s, s:s}", "event", "dropped", "reason", reason, "type",
                        ComMessage_TypeName(m->type), "src", ValueText(&m->src).c_str(), "dst", ValueText(&m->dst).c_str());
  if (m->method.m_Type == ComValue_Type_STRING) json_object_set_new(e, "method", json_string(m->method.m_Value.string));
  if (it->m_Suppressed > 0) {
    json_object_set_new(e, "suppressed_before", json_integer(static_cast<json_int_t>(it->m_Suppressed)));
    it->m_Suppressed = 0;
  }
  OnEvent(from, e, false);
}

void Site::Broadcast(CentralLink* from, const ComMessage* m) {
  for (const auto& l : m_Links) {
    if (l.get() != from && l->Connected() && l->Identified()) l->Relay(m);
  }
}

bool Site::OnRoute(CentralLink* from, ComMessage* m, uint64_t now) {
  CentralLink* target = nullptr;
  const Route route = Decide(from, m, &target);
  if (route == Route::Local) return false;
  if (route != Route::Drop && m->hops >= kRelayMaxHops) {
    Drop(from, m, "too many hops", now);
    return true;
  }
  switch (route) {
    case Route::Broadcast:
      Broadcast(from, m);
      break;
    case Route::Forward:
      if (!target->Relay(m)) Drop(from, m, "relay queue full", now);
      break;
    default:
      Drop(from, m, target == from ? "addressed to its own connection" : "unknown destination", now);
      break;
  }
  return true;
}

// ---- control verbs ------------------------------------------------------------------------------

void Site::AddVerbs() {
  m_Control.AddVerb("list", [this](ControlServer::Client& c, json_t* r) { VerbList(c, r); });
  m_Control.AddVerb("call", [this](ControlServer::Client& c, json_t* r) { VerbCall(c, r); });
  m_Control.AddVerb("watch", [this](ControlServer::Client& c, json_t* r) { VerbWatch(c, r); });
}

void Site::VerbList(ControlServer::Client& client, json_t*) {
  json_t* list = json_array();
  for (const auto& l : m_Links) {
    if (l->Connected()) json_array_append_new(list, l->Describe());
  }
  m_Control.SendTo(client, json_pack("{s:o}", "controllers", list));
}

namespace {

json_t* BadCall(const char* error, const char* key = nullptr, json_t* value = nullptr) {
  json_t* e = json_pack("{s:s, s:i}", "error", error, "status", kStatusUsage);
  if (key != nullptr) json_object_set_new(e, key, value);
  return e;
}

// The body of a call: a JSON argument ("args", {} when absent) or binary bytes as hex
// ("body_hex"), not both. Null, or the error line to answer with.
json_t* ReadBody(json_t* request, CallRequest* call) {
  json_t* args = json_object_get(request, "args");
  json_t* hex = json_object_get(request, "body_hex");
  if (args != nullptr && hex != nullptr) return BadCall("args and body_hex exclude each other");
  if (hex == nullptr) {
    call->m_Argument = args ? JsonText(args) : "{}";
    return nullptr;
  }
  if (!json_is_string(hex)) return BadCall("body_hex is not a string");
  const size_t n = json_string_length(hex);
  if (n > 2 * kControlBodyLimit)
    return BadCall("body too large", "limit", json_integer(static_cast<json_int_t>(kControlBodyLimit)));
  if (!FromHex(json_string_value(hex), n, &call->m_Body)) return BadCall("body_hex is not hex");
  call->m_Binary = true;
  return nullptr;
}

// The call's request from a control line. Null, or the error line to answer with.
json_t* ReadCall(json_t* request, CallRequest* call) {
  const char* session = OptionalString(request, "session");
  const char* method = OptionalString(request, "method");
  if (session == nullptr || method == nullptr)
    return BadCall("missing field", "field", json_string(session == nullptr ? "session" : "method"));
  ComValue f{}, ch{};
  if (!ParseSession(session, &f, &ch)) return BadCall("unknown session", "session", json_string(session));
  call->m_Session = session;
  call->m_Method = method;
  json_t* sign = json_object_get(request, "sign");
  if (sign != nullptr && !json_is_boolean(sign)) return BadCall("sign is not true or false");
  call->m_Sign = json_is_true(sign);
  json_t* t = json_object_get(request, "timeout");
  const int timeout = json_is_integer(t) ? std::clamp(static_cast<int>(json_integer_value(t)), 1, kCallTimeoutMax)
                                         : kCallTimeoutDefault;
  call->m_TimeoutMs = static_cast<uint64_t>(timeout) * 1000;
  json_t* id = json_object_get(request, "id");
  const bool fixed = json_is_integer(id) && json_integer_value(id) >= 0 && json_integer_value(id) <= 65535;
  call->m_RequestId = fixed ? static_cast<int>(json_integer_value(id)) : -1;
  return ReadBody(request, call);
}

}  // namespace

void Site::VerbCall(ControlServer::Client& client, json_t* request) {
  CallRequest call;
  if (json_t* bad = ReadCall(request, &call)) {
    m_Control.SendTo(client, bad);
    return;
  }
  const char* to = OptionalString(request, "to");
  int status = 0;
  std::string error;
  CentralLink* link = Find(to ? to : "", &status, &error);
  if (link == nullptr) {
    m_Control.SendTo(client, json_pack("{s:s, s:i}", "error", error.c_str(), "status", status));
    return;
  }
  const uint64_t clientId = client.m_Id;
  ControlServer* control = &m_Control;
  auto done = [control, clientId](json_t* answer, const std::string& why) {
    if (answer != nullptr) {
      control->Send(clientId, json_incref(answer));
    } else {
      control->Send(clientId, json_pack("{s:s, s:i}", "error", why.c_str(), "status", kStatusNotConnected));
    }
  };
  if (!link->Call(call, done)) {
    const char* why = call.m_Sign ? "the request cannot be sent or signed now" : "the request cannot be sent now (queue full)";
    m_Control.SendTo(client, json_pack("{s:s, s:i}", "error", why, "status", kStatusNotConnected));
  }
}

void Site::VerbWatch(ControlServer::Client& client, json_t* request) {
  const char* to = OptionalString(request, "to");
  if (to != nullptr && *to != '\0') {
    int status = 0;
    std::string error;
    if (Find(to, &status, &error) == nullptr) {
      m_Control.SendTo(client, json_pack("{s:s, s:i}", "error", error.c_str(), "status", status));
      return;
    }
  }
  client.m_Watching = true;
  client.m_WatchTo = to ? to : "";
  m_Control.SendTo(client, json_pack("{s:s}", "watching", to && *to ? to : "all"));
}

}  // namespace kivoctl
