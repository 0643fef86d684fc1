#include "control.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common.hpp"

namespace kivoctl {

namespace {

constexpr size_t kReadChunk = 65536;

bool MakeAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof(*a));
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a->sun_path)) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

std::string Control_DefaultPath(const std::string& keysFolder) { return keysFolder + "/kivoctl.sock"; }

ControlServer::~ControlServer() {
  for (auto& c : m_Clients) close(c.second.m_Fd);
  if (m_Fd >= 0) {
    close(m_Fd);
    unlink(m_Path.c_str());
  }
}

bool ControlServer::Listen(const std::string& path) {
  sockaddr_un a;
  if (!MakeAddress(path, &a)) {
    fprintf(stderr, "kivoctl: the control socket path %s is empty or too long\n", path.c_str());
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "kivoctl: %s exists and is not a socket\n", path.c_str());
      return false;
    }
    int probe = Control_Connect(path);
    if (probe >= 0) {
      close(probe);
      fprintf(stderr, "kivoctl: another serve answers on %s\n", path.c_str());
      return false;
    }
    unlink(path.c_str());  // left behind by a serve that ended without cleaning up
  }
  m_Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Only the operator: the socket reaches every controller's services.
  const mode_t old = umask(0077);
  const bool bound = m_Fd >= 0 && bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  umask(old);
  if (!bound || chmod(path.c_str(), 0600) != 0 || listen(m_Fd, 16) != 0) {
    fprintf(stderr, "kivoctl: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    return false;
  }
  m_Path = path;
  return true;
}

void ControlServer::PollSet(std::vector<pollfd>& fds) const {
  if (m_Fd < 0) return;
  fds.push_back({m_Fd, POLLIN, 0});
  for (const auto& c : m_Clients) {
    fds.push_back({c.second.m_Fd, static_cast<short>(POLLIN | (c.second.m_Out.empty() ? 0 : POLLOUT)), 0});
  }
}

void ControlServer::Accept() {
  for (;;) {
    int fd = accept4(m_Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (m_Clients.size() >= kControlClients) {
      static const char busy[] = "{\"error\":\"too many control clients\"}\n";
      (void)!write(fd, busy, sizeof(busy) - 1);
      close(fd);
      continue;
    }
    Client c;
    c.m_Id = m_NextId++;
    c.m_Fd = fd;
    m_Clients.emplace(c.m_Id, std::move(c));
  }
}

void ControlServer::Error(Client& c, const char* error, const char* key, const char* value) {
  json_t* e = json_pack("{s:s}", "error", error);
  if (key != nullptr) json_object_set_new(e, key, json_string(value ? value : ""));
  SendTo(c, e);
}

void ControlServer::Line(Client& c, const std::string& line) {
  if (line.empty()) return;
  json_error_t error;
  json_t* request = json_loadb(line.data(), line.size(), 0, &error);
  if (!json_is_object(request)) {
    json_decref(request);
    Error(c, "not a JSON object", "detail", error.text);
    return;
  }
  json_t* verb = json_object_get(request, "verb");
  if (!json_is_string(verb)) {
    Error(c, "missing field", "field", "verb");
  } else {
    auto it = m_Verbs.find(json_string_value(verb));
    if (it == m_Verbs.end()) {
      Error(c, "unknown verb", "verb", json_string_value(verb));
    } else {
      it->second(c, request);
    }
  }
  json_decref(request);
}

void ControlServer::Read(Client& c) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = read(c.m_Fd, chunk, sizeof(chunk));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      c.m_Closing = true;
      c.m_Out.clear();
      return;
    }
    if (n < 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      const char ch = chunk[i];
      if (ch == '\n') {
        if (!c.m_Discarding) Line(c, c.m_In);
        c.m_In.clear();
        c.m_Discarding = false;
      } else if (!c.m_Discarding) {
        c.m_In.push_back(ch);
        if (c.m_In.size() > kControlLineLimit) {
          // Answered once; the rest of the line is skipped as it comes.
          c.m_In.clear();
          c.m_In.shrink_to_fit();
          c.m_Discarding = true;
          SendTo(c, json_pack("{s:s, s:I}", "error", "line too long", "limit", static_cast<json_int_t>(kControlLineLimit)));
        }
      }
    }
  }
}

void ControlServer::SendTo(Client& c, json_t* line) {
  std::string text = JsonText(line);
  json_decref(line);
  if (c.m_Closing) return;
  if (c.m_Out.size() + text.size() > kControlOutputLimit) {
    // A client that reads nothing loses its place rather than grow the service.
    c.m_Closing = true;
    c.m_Out.clear();
    return;
  }
  c.m_Out += text;
  c.m_Out += '\n';
  Write(c);
}

void ControlServer::Send(uint64_t clientId, json_t* line) {
  auto it = m_Clients.find(clientId);
  if (it == m_Clients.end()) {
    json_decref(line);
    return;
  }
  SendTo(it->second, line);
}

void ControlServer::Write(Client& c) {
  while (!c.m_Out.empty()) {
    ssize_t n = send(c.m_Fd, c.m_Out.data(), c.m_Out.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        c.m_Closing = true;
        c.m_Out.clear();
      }
      return;
    }
    c.m_Out.erase(0, static_cast<size_t>(n));
  }
}

void ControlServer::Work() {
  if (m_Fd < 0) return;
  Accept();
  for (auto it = m_Clients.begin(); it != m_Clients.end();) {
    Client& c = it->second;
    if (!c.m_Closing) Read(c);
    Write(c);
    if (c.m_Closing && c.m_Out.empty()) {
      close(c.m_Fd);
      it = m_Clients.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- client side --------------------------------------------------------------------------

int Control_Connect(const std::string& path) {
  sockaddr_un a;
  if (!MakeAddress(path, &a)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Control_Send(int fd, json_t* request) {
  std::string text = JsonText(request) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

json_t* Control_ReadLine(int fd, std::string& pending, int timeoutMs) {
  const uint64_t deadline = timeoutMs < 0 ? 0 : NowMs() + static_cast<uint64_t>(timeoutMs);
  for (;;) {
    const size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      json_error_t error;
      json_t* line = json_loadb(pending.data(), nl, 0, &error);
      pending.erase(0, nl + 1);
      if (line != nullptr) return line;
      continue;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const uint64_t now = NowMs();
      if (now >= deadline) return nullptr;
      wait = static_cast<int>(deadline - now);
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) return nullptr;  // a signal: the caller decides
    if (r <= 0) continue;
    char chunk[kReadChunk];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return nullptr;
    pending.append(chunk, static_cast<size_t>(n));
  }
}

json_t* Control_CallRequest(const ControlCall& call, std::string* error) {
  json_t* request = json_pack("{s:s, s:s, s:s, s:i}", "verb", "call", "session", call.m_Session.c_str(), "method",
                              call.m_Method.c_str(), "timeout", call.m_Timeout);
  if (call.m_Binary) {
    json_object_set_new(request, "body_hex", json_string(Hex(call.m_Body.data(), call.m_Body.size()).c_str()));
  } else {
    json_error_t jerror;
    json_t* args = json_loads(call.m_Argument.c_str(), JSON_DECODE_ANY, &jerror);
    if (args == nullptr) {
      json_decref(request);
      *error = std::string("the argument is not JSON: ") + jerror.text;
      return nullptr;
    }
    json_object_set_new(request, "args", args);
  }
  if (call.m_Sign) json_object_set_new(request, "sign", json_true());
  if (!call.m_To.empty()) json_object_set_new(request, "to", json_string(call.m_To.c_str()));
  if (call.m_RequestId >= 0) json_object_set_new(request, "id", json_integer(call.m_RequestId));
  return request;
}

int Control_Call(const std::string& path, const ControlCall& call, json_t** answer, std::string* error) {
  *answer = nullptr;
  json_t* request = Control_CallRequest(call, error);
  if (request == nullptr) return kStatusUsage;
  int fd = Control_Connect(path);
  if (fd < 0) {
    json_decref(request);
    *error = "no kivoctl serve answers on " + path;
    return kStatusNoServe;
  }
  const bool sent = Control_Send(fd, request);
  json_decref(request);
  std::string pending;
  // The serve answers within the call's own time-out; a little more for the socket.
  json_t* line = sent ? Control_ReadLine(fd, pending, (call.m_Timeout + 5) * 1000) : nullptr;
  close(fd);
  if (line == nullptr) {
    *error = "the serve gave no answer";
    return kStatusNotConnected;
  }
  json_t* e = json_object_get(line, "error");
  if (json_is_string(e)) {
    *error = json_string_value(e);
    json_t* status = json_object_get(line, "status");
    const int rc = json_is_integer(status) ? static_cast<int>(json_integer_value(status)) : kStatusUsage;
    json_decref(line);
    return rc;
  }
  *answer = line;
  if (call.m_Binary) return json_is_string(json_object_get(line, "body_hex")) ? kStatusOk : kStatusCode;
  json_t* code = json_object_get(line, "code");
  return json_is_integer(code) && json_integer_value(code) == 0 ? kStatusOk : kStatusCode;
}

int Control_CallMethod(const std::string& path, const std::string& to, const std::string& session,
                       const std::string& method, const std::string& argument, int timeoutSeconds, int requestId,
                       json_t** answer, std::string* error) {
  ControlCall call;
  call.m_To = to;
  call.m_Session = session;
  call.m_Method = method;
  call.m_Argument = argument;
  call.m_Timeout = timeoutSeconds;
  call.m_RequestId = requestId;
  return Control_Call(path, call, answer, error);
}

}  // namespace kivoctl
