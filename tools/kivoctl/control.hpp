#pragma once
// The control socket of a running serve: a Unix stream socket, one JSON object per line
// each way. A request names its verb ({"verb":"list"}, {"verb":"call",...},
// {"verb":"watch",...}); every request gets one answer line, except watch, which streams
// event lines until the client goes. Bad input gets one {"error":...} line and the
// service goes on.
#include <jansson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <poll.h>

namespace kivoctl {

// Longest request line; a longer one is answered with an error and skipped.
inline constexpr size_t kControlLineLimit = 1u << 20;
// Clients connected at once.
inline constexpr size_t kControlClients = 64;
// Largest binary request body a "call" may carry ("body_hex", as hex twice as long).
inline constexpr size_t kControlBodyLimit = 256u << 10;
// Output held for one client that does not read (a stalled watcher is dropped past it).
inline constexpr size_t kControlOutputLimit = 8u << 20;

// Exit statuses of the commands that go through a serve.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusCode = 1;          // the controller answered with another code
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusNotConnected = 3;  // no such controller connected, or no answer in time
inline constexpr int kStatusNoServe = 4;       // no serve answers on the control socket

// The socket beside the keys: DIR/kivoctl.sock.
std::string Control_DefaultPath(const std::string& keysFolder);

class ControlServer {
 public:
  struct Client {
    uint64_t m_Id = 0;
    int m_Fd = -1;
    std::string m_In;
    std::string m_Out;
    bool m_Discarding = false;  // inside a line that is too long
    bool m_Closing = false;     // close once the output is written
    bool m_Watching = false;
    std::string m_WatchTo;      // empty: every controller
  };
  // A verb's handler; it answers through Send (now or later, by the client's id).
  using Verb = std::function<void(Client& client, json_t* request)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `path` (mode 0600). A stale socket file is replaced; a live one (another
  // serve) or a path that is not a socket is refused. False with a message on stderr.
  bool Listen(const std::string& path);
  void AddVerb(const std::string& name, Verb verb) { m_Verbs[name] = std::move(verb); }

  // The descriptors to poll, and one round of accepting, reading, dispatching, writing.
  void PollSet(std::vector<pollfd>& fds) const;
  void Work();

  // One line to a client (gone clients are skipped); takes the value.
  void Send(uint64_t clientId, json_t* line);
  void SendTo(Client& client, json_t* line);
  template <typename F>
  void ForEachClient(F f) {
    for (auto& c : m_Clients) f(c.second);
  }

 private:
  void Accept();
  void Read(Client& c);
  void Line(Client& c, const std::string& line);
  void Write(Client& c);
  void Error(Client& c, const char* error, const char* key = nullptr, const char* value = nullptr);

  int m_Fd = -1;
  std::string m_Path;
  uint64_t m_NextId = 1;
  std::map<uint64_t, Client> m_Clients;
  std::map<std::string, Verb> m_Verbs;
};

// ---- the client side -------------------------------------------------------------------------

// A connection to a running serve; -1 when none answers on `path`.
int Control_Connect(const std::string& path);
// Writes one request line. False when the serve went away.
bool Control_Send(int fd, json_t* request);
// Reads one answer line within timeoutMs (-1: no limit); null on time-out or end.
json_t* Control_ReadLine(int fd, std::string& pending, int timeoutMs);

// One request of a "call": a JSON argument or a binary body, signed with the service key
// or not.
struct ControlCall {
  std::string m_To;  // name, network or device identifier; empty with one controller
  std::string m_Session;
  std::string m_Method;
  std::string m_Argument = "{}";  // JSON text, when not binary
  bool m_Binary = false;          // m_Body as it is; the answer comes as {"body_hex"}
  std::vector<uint8_t> m_Body;
  bool m_Sign = false;
  int m_Timeout = 60;  // s
  int m_RequestId = -1;  // < 0: a fresh id
};

// The request line of a call (the caller releases it); null when the argument is not JSON.
json_t* Control_CallRequest(const ControlCall& call, std::string* error);

// Makes one call through the serve on `path`: the controller's {"code","data"} answer, or
// for a binary call {"body_hex":...} with the answer's body. The result is an exit status
// (kStatus...); on failure `error` says why and *answer is null.
int Control_Call(const std::string& path, const ControlCall& call, json_t** answer, std::string* error);

// Control_Call of a JSON argument.
int Control_CallMethod(const std::string& path, const std::string& to, const std::string& session,
                       const std::string& method, const std::string& argument, int timeoutSeconds, int requestId,
                       json_t** answer, std::string* error);

}  // namespace kivoctl
