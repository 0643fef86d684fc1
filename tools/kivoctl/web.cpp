#include "web.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common.hpp"
#include "security/random.hpp"
#include "web_state.hpp"

namespace kivoctl {

namespace {

struct StaticFile {
  const char* m_Url;
  const char* m_Name;
  const char* m_Type;
};
// Every file the page is made of; nothing else on disk is ever served.
constexpr StaticFile kStaticFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/app.css", "app.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

// The page loads only its own files and talks only to its own origin.
constexpr const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// Equal texts, in time that depends on the length only.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// "host:port" or "[v6]:port" into the parts.
bool SplitAddress(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  char* end = nullptr;
  long p = strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535 || h.empty()) return false;
  *host = h;
  *port = static_cast<int>(p);
  return true;
}

std::string HostOnly(const std::string& hostHeader) {
  if (!hostHeader.empty() && hostHeader.front() == '[') {
    size_t close = hostHeader.find(']');
    return close == std::string::npos ? "" : hostHeader.substr(1, close - 1);
  }
  return hostHeader.substr(0, hostHeader.find(':'));
}

std::string Trimmed(std::string s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  if (key != nullptr && query->size() < 16) (*query)[key] = value != nullptr ? value : "";
  return MHD_YES;
}

}  // namespace

std::string Web_DefaultRoot() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "share/kivocore/www";
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/share/kivocore/www";
}

bool Web_IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// ---- the server ----------------------------------------------------------------------------

WebServer::WebServer(Site& site, WebOptions options) : m_State(std::make_unique<WebState>(site, std::move(options))) {}
WebServer::~WebServer() = default;
bool WebServer::Start(std::string* error) { return m_State->Start(error); }
const std::string& WebServer::Address() const { return m_State->m_Address; }
void WebServer::PollSet(std::vector<pollfd>& fds) { m_State->PollSet(fds); }
// Connections MHD holds ready (a resumed one) are not in its epoll set: no wait for them.
int WebServer::PollTimeout(int pollMs) {
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (m_State->m_Daemon == nullptr || MHD_get_timeout(m_State->m_Daemon, &ms) != MHD_YES) return pollMs;
  return ms < static_cast<MHD_UNSIGNED_LONG_LONG>(pollMs) ? static_cast<int>(ms) : pollMs;
}
void WebServer::Work(Site&, uint64_t nowMs) { m_State->Work(nowMs); }
void WebServer::OnEvent(CentralLink* link, json_t* event) { m_State->NoteEvent(link, event); }
void WebServer::OnMessage(CentralLink* link, const char* dir, const ComMessage* m) { m_State->CountMessage(link, dir, m); }

WebState::~WebState() {
  *m_Alive = false;
  if (m_Daemon == nullptr) return;
  // A suspended connection must be resumed before the daemon stops.
  for (auto& w : m_Suspended) {
    if (WebRequestPtr r = w.lock()) Error(r, 503, "the serve is stopping");
  }
  MHD_run(m_Daemon);
  MHD_stop_daemon(m_Daemon);
}

bool WebState::Start(std::string* error) {
  std::string host;
  int port = 0;
  if (!SplitAddress(m_Options.m_Listen, &host, &port)) {
    *error = "--http wants ADDRESS:PORT, not " + m_Options.m_Listen;
    return false;
  }
  sockaddr_storage address{};
  bool v6 = false;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    v6 = true;
  } else {
    *error = "--http wants a numeric address, not " + host;
    return false;
  }
  m_Loopback = Web_IsLoopbackHost(host);
  if (!m_Options.m_TokenFile.empty()) {
    std::string token;
    struct stat st {};
    if (stat(m_Options.m_TokenFile.c_str(), &st) != 0 || st.st_size > static_cast<off_t>(kWebTokenFileMax) ||
        !ReadFile(m_Options.m_TokenFile, &token) || (m_Bearer = Trimmed(token)).empty()) {
      *error = "--http-token-file " + m_Options.m_TokenFile + " is missing, empty or longer than 4096 bytes";
      return false;
    }
  } else if (!m_Loopback) {
    *error = "--http on " + host + " (not loopback) needs --http-token-file FILE";
    return false;
  }
  const std::string root = m_Options.m_Root.empty() ? Web_DefaultRoot() : m_Options.m_Root;
  for (const StaticFile& f : kStaticFiles) {
    File file{f.m_Type, ""};
    if (!ReadFile(root + "/" + f.m_Name, &file.m_Body)) {
      *error = "the page's file " + root + "/" + f.m_Name + " cannot be read (--www DIR)";
      return false;
    }
    m_Files[f.m_Url] = std::move(file);
  }
  uint8_t secret[24];
  if (Random_Bytes(secret, sizeof(secret)) != 0) {
    *error = "no random bytes for the page's token";
    return false;
  }
  m_Csrf = Hex(secret, sizeof(secret));
  const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (v6 ? MHD_USE_IPv6 : 0);
  m_Daemon = MHD_start_daemon(flags, static_cast<uint16_t>(port), nullptr, nullptr, &WebState::Access, this,
                              MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, kWebConnections,
                              MHD_OPTION_PER_IP_CONNECTION_LIMIT, kWebConnectionsPerPeer, MHD_OPTION_CONNECTION_TIMEOUT,
                              kWebIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kWebHeaderMemory,
                              MHD_OPTION_NOTIFY_COMPLETED, &WebState::Completed, this, MHD_OPTION_END);
  if (m_Daemon == nullptr) {
    *error = "cannot listen on " + m_Options.m_Listen + " for the page";
    return false;
  }
  m_Address = m_Options.m_Listen;
  return true;
}

void WebState::PollSet(std::vector<pollfd>& fds) {
  const MHD_DaemonInfo* info = m_Daemon ? MHD_get_daemon_info(m_Daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
  if (info != nullptr) fds.push_back({info->epoll_fd, POLLIN, 0});
}

void WebState::Work(uint64_t nowMs) {
  if (m_Daemon == nullptr) return;
  std::vector<std::function<void()>> ready;
  ready.swap(m_Deferred);
  for (auto& f : ready) f();
  if (nowMs >= m_NextRefresh) {
    Refresh(nowMs);
    AskAlarms(nowMs);
    m_NextRefresh = nowMs + 250;
  }
  m_Suspended.erase(std::remove_if(m_Suspended.begin(), m_Suspended.end(),
                                   [](const std::weak_ptr<WebRequest>& w) {
                                     WebRequestPtr r = w.lock();
                                     return !r || !r->m_Suspended;
                                   }),
                    m_Suspended.end());
  MHD_run(m_Daemon);
}

// ---- one request ---------------------------------------------------------------------------

MHD_Result WebState::Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                            const char* data, size_t* size, void** context) {
  auto* self = static_cast<WebState*>(cls);
  auto* holder = static_cast<WebRequestPtr*>(*context);
  if (holder == nullptr) {
    auto r = std::make_shared<WebRequest>();
    r->m_Connection = c;
    r->m_Method = method;
    r->m_Path = url;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CollectQuery, &r->m_Query);
    *context = new WebRequestPtr(r);
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // A body somewhat too large is read and dropped, so the client gets its 413 rather
    // than a reset connection; a huge one is refused before a byte of it is read.
    if (length == nullptr || strtoull(length, nullptr, 10) <= kWebBodyDiscardLimit) return MHD_YES;
    r->m_Started = true;
    self->Error(r, 413, "the request body is larger than 65536 bytes");
    return self->Queue(r);
  }
  WebRequestPtr r = *holder;
  if (*size > 0) {
    if (!r->m_TooLarge && r->m_Body.size() + *size > kWebBodyLimit) {
      r->m_TooLarge = true;
      r->m_Body.clear();
      r->m_Body.shrink_to_fit();
    }
    if (!r->m_TooLarge) r->m_Body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  if (!r->m_Started) {
    r->m_Started = true;
    self->Dispatch(r);
  }
  if (r->m_Answered) return self->Queue(r);
  if (!r->m_Suspended) {
    r->m_Suspended = true;
    self->m_Suspended.push_back(r);
    MHD_suspend_connection(c);
  }
  return MHD_YES;
}

void WebState::Completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* holder = static_cast<WebRequestPtr*>(*context);
  if (holder == nullptr) return;
  (*holder)->m_Connection = nullptr;
  delete holder;
  *context = nullptr;
}

MHD_Result WebState::Queue(const WebRequestPtr& r) {
  MHD_Response* response = MHD_create_response_from_buffer(r->m_Reply.size(), r->m_Reply.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r->m_Type.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& h : r->m_Headers) MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
  ++m_HttpAnswers[r->m_Status];
  MHD_Result rc = MHD_queue_response(r->m_Connection, static_cast<unsigned>(r->m_Status), response);
  MHD_destroy_response(response);
  return rc;
}

std::string WebState::Header(const WebRequestPtr& r, const char* name) const {
  const char* v = r->m_Connection ? MHD_lookup_connection_value(r->m_Connection, MHD_HEADER_KIND, name) : nullptr;
  return v != nullptr ? v : "";
}

// Host, bearer token, and for actions the page's token, its origin and a JSON body.
bool WebState::Allowed(const WebRequestPtr& r) {
  const std::string host = Header(r, MHD_HTTP_HEADER_HOST);
  // A page of another site whose name resolves to loopback must not read this one.
  if (m_Loopback && !Web_IsLoopbackHost(HostOnly(host))) {
    Error(r, 403, "the Host header names no loopback address");
    return false;
  }
  const bool api = r->m_Path.rfind("/api/", 0) == 0 || r->m_Path == "/metrics";
  if (api && !m_Bearer.empty()) {
    const std::string auth = Header(r, MHD_HTTP_HEADER_AUTHORIZATION);
    if (auth.rfind("Bearer ", 0) != 0 || !SameSecret(auth.substr(7), m_Bearer)) {
      r->m_Headers.push_back({MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"kivoctl\""});
      Error(r, 401, "a bearer token is needed");
      return false;
    }
  }
  if (r->m_Method != "POST") return true;
  const std::string origin = Header(r, "Origin");
  if (!SameSecret(Header(r, "X-Kivo-Token"), m_Csrf) || (!origin.empty() && origin != "http://" + host)) {
    Error(r, 403, "an action needs the page's token (X-Kivo-Token) from its own origin");
    return false;
  }
  if (Header(r, MHD_HTTP_HEADER_CONTENT_TYPE).rfind("application/json", 0) != 0) {
    Error(r, 415, "an action's body is application/json");
    return false;
  }
  return true;
}

void WebState::Dispatch(const WebRequestPtr& r) {
  if (r->m_Method != "GET" && r->m_Method != "POST" && r->m_Method != "HEAD") {
    r->m_Headers.push_back({MHD_HTTP_HEADER_ALLOW, "GET, POST"});
    Error(r, 405, "only GET and POST");
    return;
  }
  if (!Allowed(r)) return;
  if (r->m_TooLarge) {
    Error(r, 413, "the request body is larger than 65536 bytes");
    return;
  }
  auto file = m_Files.find(r->m_Path);
  if (file != m_Files.end() && r->m_Method != "POST") {
    r->m_Headers.push_back({"Content-Security-Policy", kPagePolicy});
    r->m_Headers.push_back({"X-Frame-Options", "DENY"});
    Text(r, 200, file->second.m_Type.c_str(), file->second.m_Body);
    return;
  }
  std::vector<std::string> parts;
  std::stringstream s(r->m_Path);
  std::string part;
  while (std::getline(s, part, '/')) {
    if (!part.empty()) parts.push_back(part);
  }
  Route(r, parts);
}

// ---- answers -------------------------------------------------------------------------------

void WebState::Text(const WebRequestPtr& r, int status, const char* type, std::string body) {
  if (r->m_Answered) return;
  r->m_Answered = true;
  r->m_Status = status;
  r->m_Type = type;
  r->m_Reply = std::move(body);
  if (r->m_Suspended && r->m_Connection != nullptr) {
    r->m_Suspended = false;
    MHD_resume_connection(r->m_Connection);
  }
}

void WebState::Json(const WebRequestPtr& r, int status, json_t* body) {
  char* text = json_dumps(body, JSON_COMPACT | JSON_ENCODE_ANY);
  json_decref(body);
  Text(r, status, "application/json", text != nullptr ? text : "null");
  free(text);
}

void WebState::Error(const WebRequestPtr& r, int status, const std::string& text) {
  Json(r, status, json_pack("{s:s, s:i}", "error", text.c_str(), "status", status));
}

// ---- calls to controllers ------------------------------------------------------------------

CentralLink* WebState::Link(const WebRequestPtr& r, const std::string& controller) {
  int status = 0;
  std::string error;
  CentralLink* link = m_Site.Find(controller, &status, &error);
  if (link == nullptr && r) Error(r, status == kStatusNotConnected ? 404 : 400, error);
  return link;
}

void WebState::Call(const std::string& controller, const std::string& session, const std::string& method,
                    json_t* argument, WebAnswer then) {
  const std::string text = argument ? JsonText(argument) : "{}";
  json_decref(argument);
  CentralLink* link = Link(nullptr, controller);
  std::weak_ptr<bool> alive = m_Alive;
  auto done = [this, alive, then](json_t* answer, const std::string& error) {
    if (alive.expired() || !*alive.lock()) return;
    json_incref(answer);
    m_Deferred.push_back([then, answer, error] {
      then(answer, error);
      json_decref(answer);
    });
  };
  if (link == nullptr || !link->Call(session, method, text, kWebCallTimeoutMs, -1, done)) {
    then(nullptr, link == nullptr ? "controller " + controller + " is not connected" : "the controller's queue is full");
  }
}

void WebState::CallRaw(const std::string& controller, const std::string& session, const std::string& method,
                       std::vector<uint8_t> body, WebRawAnswer then) {
  CentralLink* link = Link(nullptr, controller);
  std::weak_ptr<bool> alive = m_Alive;
  auto done = [this, alive, then](const uint8_t* bytes, size_t size, const std::string& error) {
    if (alive.expired() || !*alive.lock()) return;
    auto copy = bytes ? std::make_shared<std::vector<uint8_t>>(bytes, bytes + size) : nullptr;
    m_Deferred.push_back([then, copy, error] { then(copy.get(), error); });
  };
  if (link == nullptr || !link->CallRaw(session, method, body, false, kWebCallTimeoutMs, done)) {
    then(nullptr, link == nullptr ? "controller " + controller + " is not connected" : "the controller's queue is full");
  }
}

}  // namespace kivoctl
