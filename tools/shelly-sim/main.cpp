// shelly-sim: a smart plug and a four-input switch on loopback addresses, for the bench and
// the tests. The plug answers the relay API the controller uses; the switch sends its
// button callbacks to the controller from its own address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "net/socket.hpp"
#include "net/tcpserver.hpp"
#include "virtual/shelly.hpp"

namespace {

// Plays both devices in one process with a single poll loop. main parses the options into a Sim,
// opens the plug's listener and hands over to Loop, which reads commands, accepts plug clients and
// gives each open connection one StepPending per round. Plug clients and outgoing callbacks share
// the Pending list and differ by m_Callback. Results leave through Emit. A signal, the quit
// command or the end of standard input sets g_Stop, which ends the loop.
const char kHelp[] =
    "usage: shelly-sim [options]\n"
    "A Plug S and a Plus i4 for a controller's smart-plug integration, on loopback addresses.\n"
    "  --plug ADDR[:PORT]     serve the plug's HTTP API on ADDR (port 80): GET /relay/0,\n"
    "                         GET /relay/0?turn=on|off|toggle, GET /shelly\n"
    "  --i4 ADDR              the switch's address: its callbacks are sent from ADDR\n"
    "  --controller ADDR:PORT where callbacks go (default 127.0.0.1:8181)\n"
    "  --ref REFERENCE        the switch's device id or name in the callback path (default i4)\n"
    "  --on                   the relay starts on\n"
    "commands on standard input, one JSON object per line:\n"
    "  {\"cmd\":\"press\",\"button\":1,\"event\":\"single_push\"}   a callback (event: btn_down, btn_up,\n"
    "                                                      single_push, double_push, long_push)\n"
    "  {\"cmd\":\"raw\",\"text\":\"GET /x HTTP/1.1\\r\\n\\r\\n\"}         any request to the controller\n"
    "  {\"cmd\":\"plug\",\"online\":false}                      the plug goes away (connections refused)\n"
    "  {\"cmd\":\"status\"}                                    the relay state\n"
    "  {\"cmd\":\"quit\"}\n"
    "events, one JSON object per line: ready, relay (a request to the plug), answer (the\n"
    "controller's status for a callback), status, error.\n";

volatile sig_atomic_t g_Stop = 0;
void OnSignal(int) { g_Stop = 1; }

// Takes over the caller's reference to event. The flush hands the line over at once even when
// stdout is a pipe, which is otherwise buffered in blocks. A null event, as json_pack gives on
// failure, prints nothing.
void Emit(json_t* event) {
  char* text = json_dumps(event, JSON_COMPACT);
  if (text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  free(text);
  json_decref(event);
}

void Error(const std::string& what) { Emit(json_pack("{s:s, s:s}", "event", "error", "error", what.c_str())); }

struct Pending {  // a callback to the controller, or a client of the plug
  int m_Fd;
  std::string m_Out;
  std::string m_In;
  uint64_t m_Deadline;  // monotonic ms
  bool m_Callback;      // ours to the controller
  bool m_Answered;      // a plug client that has its answer queued
};

struct Sim {
  uint32_t m_PlugAddress = 0;
  uint16_t m_PlugPort = Shelly2Device_RelayPort;
  bool m_HavePlug = false;
  bool m_Online = true;
  TCPServer m_Plug{};
  uint32_t m_I4Address = 0;
  bool m_HaveI4 = false;
  uint32_t m_Controller = 0x7f000001;
  uint16_t m_ControllerPort = Shelly2Server_DefaultPort;
  std::string m_Ref = "i4";
  bool m_On = false;
  uint32_t m_Requests = 0;
  std::vector<Pending> m_Pending;
  std::string m_Stdin;
};

// Without a colon *port keeps its value, so the defaults in Sim survive an option that gives only
// an address. An empty or non-numeric port parses as 0 and is refused by the range check.
bool ParseAddressPort(const std::string& text, uint32_t* address, uint16_t* port) {
  std::string host = text;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    long p = strtol(text.c_str() + colon + 1, nullptr, 10);
    if (p < 1 || p > 65535) return false;
    *port = static_cast<uint16_t>(p);
  }
  return Socket_ParseIPv4(host.c_str(), address) == 0;
}

bool OpenPlug(Sim& s) {
  TCPServer_Initialize(&s.m_Plug);
  if (TCPServer_Listen(&s.m_Plug, s.m_PlugAddress, s.m_PlugPort, 16) != 0) return false;
  s.m_PlugPort = s.m_Plug.m_Port;
  return true;
}

std::string QueryValue(const std::string& target, const char* key) {
  size_t q = target.find('?');
  char out[32];
  if (q == std::string::npos || Shelly2Callback_QueryValue(target.c_str() + q + 1, key, out, sizeof out) != 0) return "";
  return out;
}

// The plug's answer to one request line.
std::string PlugAnswer(Sim& s, const std::string& head, uint32_t peer) {
  std::string line = head.substr(0, head.find("\r\n"));
  char peerText[16];
  Socket_FormatIPv4(peer, peerText);
  // In "GET /shelly HTTP/1.1" the last space is at 11, so 11 - 4 = 7 characters from index 4 give
  // "/shelly". Any other method leaves the target empty and ends in 404.
  std::string target = line.size() > 4 && line.compare(0, 4, "GET ") == 0 ? line.substr(4, line.rfind(' ') - 4) : "";
  int status = 200;
  std::string body;
  if (target.compare(0, 8, "/relay/0") == 0) {
    std::string turn = QueryValue(target, "turn");
    if (turn == "on" || turn == "off" || turn == "toggle") {
      // Toggle takes the opposite of the present state; otherwise the comparison with "on" is the
      // new state. An unknown value leaves the relay alone and gives 400, and no turn at all is a
      // plain read.
      s.m_On = turn == "toggle" ? !s.m_On : turn == "on";
    } else if (!turn.empty()) {
      status = 400;
    }
    s.m_Requests++;
    Emit(json_pack("{s:s, s:s, s:s, s:b, s:s}", "event", "relay", "turn", turn.c_str(), "from", peerText, "ison",
                   s.m_On, "request", line.c_str()));
    body = std::string("{\"ison\":") + (s.m_On ? "true" : "false") + ",\"has_timer\":false,\"source\":\"http\"}";
  } else if (target == "/shelly") {
    body = "{\"type\":\"SHPLG-S\",\"auth\":false}";
  } else {
    status = 404;
  }
  if (status != 200) body = "";
  char headText[160];
  std::snprintf(headText, sizeof headText,
                "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                status, status == 200 ? "OK" : status == 400 ? "Bad Request" : "Not Found", body.size());
  return headText + body;
}

void SendToController(Sim& s, const std::string& request) {
  if (!s.m_HaveI4) return Error("no --i4 address");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(s.m_I4Address);
  // Port 0 from the zeroed struct lets the system choose the source port. Binding before connect
  // is what makes the callback come from the switch's address.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return Error("cannot bind the switch's address");
  }
  a.sin_addr.s_addr = htonl(s.m_Controller);
  a.sin_port = htons(s.m_ControllerPort);
  // The socket is non-blocking, so EINPROGRESS is a normal result and StepPending carries the
  // exchange on. Another error is reported here as an answer with status 0.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return Emit(json_pack("{s:s, s:i, s:s}", "event", "answer", "status", 0, "error", "connection refused"));
  }
  s.m_Pending.push_back({fd, request, "", SystemMonotonicMS(nullptr) + 5000, true, false});
}

void Command(Sim& s, const std::string& line) {
  json_error_t e;
  json_t* c = json_loads(line.c_str(), 0, &e);
  // A line that isn't valid JSON gives a null c, which jansson's getters accept, so it ends as an
  // unknown command.
  const char* cmd = json_string_value(json_object_get(c, "cmd"));
  std::string what = cmd ? cmd : "";
  if (what == "press") {
    json_int_t button = json_integer_value(json_object_get(c, "button"));
    const char* event = json_string_value(json_object_get(c, "event"));
    SendToController(s, "GET /shelly/" + s.m_Ref + "?button=" + std::to_string(button) +
                            "&event=" + (event ? event : "single_push") + " HTTP/1.1\r\nHost: controller\r\n\r\n");
  } else if (what == "raw") {
    const char* text = json_string_value(json_object_get(c, "text"));
    SendToController(s, text ? std::string(text, json_string_length(json_object_get(c, "text"))) : "");
  } else if (what == "plug") {
    // A missing "online" reads as false. The listener is opened again only if the plug was
    // offline, so repeating the online command doesn't listen twice.
    bool online = json_is_true(json_object_get(c, "online"));
    if (!online) TCPServer_Close(&s.m_Plug);
    if (online && !s.m_Online && s.m_HavePlug && !OpenPlug(s)) Error("cannot listen again");
    s.m_Online = online;
    Emit(json_pack("{s:s, s:b}", "event", "plug", "online", online));
  } else if (what == "status") {
    Emit(json_pack("{s:s, s:b, s:i, s:b}", "event", "status", "ison", s.m_On, "requests", s.m_Requests, "online",
                   s.m_Online));
  } else if (what == "quit") {
    g_Stop = 1;
  } else {
    Error("unknown command: " + line);
  }
  if (c) json_decref(c);
}

// One step of a connection: 1 while it is still open.
int StepPending(Sim& s, Pending& p, uint64_t now) {
  if (!p.m_Out.empty()) {
    // send may accept only part of the bytes; the rest stays in m_Out for the next round. EAGAIN
    // and ENOTCONN mean the socket isn't ready yet, for example while the connect is still
    // running.
    ssize_t n = send(p.m_Fd, p.m_Out.data(), p.m_Out.size(), MSG_NOSIGNAL);
    if (n > 0) p.m_Out.erase(0, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != ENOTCONN) return 0;
  }
  char b[2048];
  ssize_t n = recv(p.m_Fd, b, sizeof b, 0);
  if (n > 0) p.m_In.append(b, static_cast<size_t>(n));
  bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN && errno != EINPROGRESS);
  if (!p.m_Callback) {
    // The blank line ends the request head, which is all the plug needs. m_Answered keeps a later
    // round from finding the same blank line in m_In and switching the relay again. The answer
    // goes out in the next round, since this round's send is already past.
    if (!p.m_Answered && p.m_In.find("\r\n\r\n") != std::string::npos) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getpeername(p.m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
      p.m_Out = PlugAnswer(s, p.m_In, ntohl(a.sin_addr.s_addr));
      p.m_Answered = true;
    }
    // Closed once the answer is out (the client reads to the end of the stream).
    return !(ended || now >= p.m_Deadline || (p.m_Answered && p.m_Out.empty()));
  }
  if (!ended && now < p.m_Deadline) return 1;
  // "HTTP/1.1 404 Not Found" gives 404, read from offset 9; a reply that starts otherwise, or no
  // reply, gives 0. "closed" is false when only the deadline ended the wait.
  int status = p.m_In.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(p.m_In.c_str() + 9) : 0;
  Emit(json_pack("{s:s, s:i, s:b}", "event", "answer", "status", status, "closed", ended));
  return 0;
}

void Loop(Sim& s) {
  while (!g_Stop) {
    std::vector<pollfd> fds;
    fds.push_back({0, POLLIN, 0});
    if (s.m_Plug.m_Fd >= 0) fds.push_back({s.m_Plug.m_Fd, POLLIN, 0});
    for (Pending& p : s.m_Pending) fds.push_back({p.m_Fd, static_cast<short>(POLLIN | (p.m_Out.empty() ? 0 : POLLOUT)), 0});
    // The 50 ms limit bounds how long a quiet loop takes to notice a deadline or a stop.
    poll(fds.data(), fds.size(), 50);
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char b[4096];
      ssize_t n = read(0, b, sizeof b);
      // End of input or a read error stops the simulator, so it ends when the program feeding its
      // input goes away.
      if (n <= 0) g_Stop = 1;
      if (n > 0) s.m_Stdin.append(b, static_cast<size_t>(n));
      // One read may bring several lines or part of one: each full line is cut off and run, and a
      // tail without a line feed waits in m_Stdin.
      for (size_t nl; (nl = s.m_Stdin.find('\n')) != std::string::npos;) {
        std::string line = s.m_Stdin.substr(0, nl);
        s.m_Stdin.erase(0, nl + 1);
        if (!line.empty()) Command(s, line);
      }
    }
    uint64_t now = SystemMonotonicMS(nullptr);
    for (int fd; (fd = TCPServer_Accept(&s.m_Plug, nullptr, nullptr)) >= 0;)
      s.m_Pending.push_back({fd, "", "", now + 5000, false, false});
    // The index moves on only when the connection stays, because erase shifts the next one into
    // place i. The descriptor is closed first, while the reference p is still valid.
    for (size_t i = 0; i < s.m_Pending.size();) {
      Pending& p = s.m_Pending[i];
      if (StepPending(s, p, now)) {
        ++i;
        continue;
      }
      close(p.m_Fd);
      s.m_Pending.erase(s.m_Pending.begin() + static_cast<long>(i));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Sim s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--on") {
      s.m_On = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "shelly-sim: %s needs a value (see --help)\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    uint16_t unused = 0;
    bool ok = true;
    if (a == "--plug")
      ok = s.m_HavePlug = ParseAddressPort(v, &s.m_PlugAddress, &s.m_PlugPort);
    else if (a == "--i4")
      ok = s.m_HaveI4 = ParseAddressPort(v, &s.m_I4Address, &unused);
    else if (a == "--controller")
      ok = ParseAddressPort(v, &s.m_Controller, &s.m_ControllerPort);
    else if (a == "--ref")
      s.m_Ref = v;
    else
      ok = false;
    if (!ok) {
      fprintf(stderr, "shelly-sim: bad option %s %s (see --help)\n", a.c_str(), v.c_str());
      return 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  TCPServer_Initialize(&s.m_Plug);
  if (s.m_HavePlug && !OpenPlug(s)) {
    fprintf(stderr, "shelly-sim: cannot listen on the plug's address\n");
    return 1;
  }
  char plug[24] = "", i4[16] = "";
  // i4 is scratch space here and is filled or emptied just below. The longest address and port
  // take 15 + 1 + 5 characters and a terminator, 22 of the 24 in plug.
  if (s.m_HavePlug) std::snprintf(plug, sizeof plug, "%s:%u", Socket_FormatIPv4(s.m_PlugAddress, i4), s.m_PlugPort);
  if (s.m_HaveI4) Socket_FormatIPv4(s.m_I4Address, i4);
  else i4[0] = 0;
  // Sent after the listener is open, so a reader may connect to the plug as soon as it sees this
  // event.
  Emit(json_pack("{s:s, s:s, s:s, s:b}", "event", "ready", "plug", plug, "i4", i4, "ison", s.m_On));
  Loop(s);
  for (Pending& p : s.m_Pending) close(p.m_Fd);
  TCPServer_Close(&s.m_Plug);
  return 0;
}
