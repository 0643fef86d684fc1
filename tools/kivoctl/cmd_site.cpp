// serve, call, list and watch: the site's central service and the commands that reach its
// controllers through the running serve (or, for call and watch, through a service of
// their own when no serve runs).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.hpp"
#include "common.hpp"
#include "control.hpp"
#include "keys.hpp"
#include "mqtt_bridge.hpp"
#include "site.hpp"
#include "web.hpp"

namespace kivoctl {
namespace {

constexpr int kServePollMs = 10;
constexpr int kClientPollMs = 2;

const char kServeHelp[] =
    "usage: kivoctl serve [--listen ADDRESS:PORT] [--keys DIR] [--control PATH] [--no-message-log]\n"
    "                     [--files=DIR [--files-listen=ADDRESS:PORT] [--files-cert=PEM --files-key=PEM]]\n"
    "                     [--http ADDRESS:PORT [--http-token-file FILE] [--www DIR]] [--verbose]\n"
    "                     [--mqtt HOST:PORT [--mqtt-prefix kivo] [--mqtt-user NAME]\n"
    "                     [--mqtt-password-file FILE] [--mqtt-tls-ca FILE] [--mqtt-discovery[=PREFIX]]]\n"
    "\n"
    "The central service of a site: accepts any number of controllers, each on its own\n"
    "dIde stack with its own keys, heartbeat and \"Data\" state, and answers:\n"
    "  - the network identifier request: with the controller's own configured identifiers\n"
    "    (learned from its first messages), so it keeps them\n"
    "  - \"Heartbeat\": asks for the information document (\"Data\") whenever the digest\n"
    "    differs from the last document received; the document's MD5 is checked\n"
    "  - \"Encrypt\" on the session \"Auth\" with the service key in DIR (made on first use:\n"
    "    DIR/53455256-0000-0000-0000-ff2a05746b16.private and .public; give the .public\n"
    "    file to each controller as certs/53455256-0000-0000-0000-ff2a05746b16.public or\n"
    "    serve it from its cert_url)\n"
    "  - \"SetPublicKey\", \"SetKey\" (stored as DIR/<uuid>.public, DIR/<uuid>.private, byte\n"
    "    for byte), \"GetKey\" (unchanged, the stored copy, or \"none\" so the controller uploads)\n"
    "  - \"SendNotification\", and UnAck \"Update\" messages (printed)\n"
    "Relaying: a message whose dst is another connected controller's network identifier\n"
    "(or one of its devices) is forwarded to it unchanged (its hop count grows by one); a\n"
    "Request without a destination on the point sessions (Z2UR, channels 1 and 2) goes to\n"
    "every other controller; an unknown destination is dropped with one \"dropped\" line.\n"
    "The control socket PATH (mode 0600, default DIR/kivoctl.sock) serves call, list, watch.\n"
    "File transfer (--files=DIR): \"Encrypt\" and \"req\" on the session \"Global\" of the\n"
    "file-transfer service 53455256-0000-0000-0000-444152540a01 (its key pair is made in DIR\n"
    "beside the service key; the controller fetches the public half with \"GetKey\"): a request\n"
    "for a new file is answered with a URL on the upload server (--files-listen, default\n"
    "127.0.0.1:8443; HTTPS with --files-cert/--files-key, else HTTP) and a read and a write key;\n"
    "a PUT with the write key and exactly the announced length and MD5 is stored as\n"
    "DIR/<controller>/<name>, a GET with the read key hands it out; anything else is refused\n"
    "(403 wrong key, 400 other length, 409 other content) and nothing is kept.\n"
    "--http ADDRESS:PORT serves the site's web page there (http://ADDRESS:PORT/): the\n"
    "controllers, their applications' live values, schedules, alarms (sign, block) and\n"
    "points with history plots, a JSON API under /api/ and /metrics (Prometheus text).\n"
    "Off loopback it needs --http-token-file FILE: a bearer token every API request must\n"
    "carry (the page asks for it once). --www DIR: the page's files (default: beside the\n"
    "program, PREFIX/share/kivocore/www).\n"
    "\n"
    "Every message is one line {\"dir\":\"in\"|\"out\",\"type\",\"method\",\"function\",\n"
    "\"channel\",\"src\",\"dst\",\"id\",\"bytes\",\"hops\",\"controller\"} (not with\n"
    "--no-message-log); every event one line {\"event\":NAME,\"controller\":...}: listening,\n"
    "connected, disconnected, identifiers, heartbeat, data, encrypted, setpublickey, getkey,\n"
    "setkey, notification, update, point (a point's value as its controller announces it),\n"
    "dropped.\n"
    "\n"
    "--mqtt HOST:PORT bridges the site to an MQTT broker (README \"MQTT\"): retained JSON state\n"
    "under PREFIX/<network identifier>/ (status with a last will, points/<uuid>, alarms/<uuid>,\n"
    "apps/<uuid>) and the commands points/<uuid>/set and alarms/<uuid>/sign|block|unblock,\n"
    "each answered on its topic + /result. --mqtt-tls-ca FILE: TLS, the broker's certificate\n"
    "checked against FILE and its name; --mqtt-user and --mqtt-password-file: the broker's\n"
    "login (the file's first line); --mqtt-discovery: discovery documents for home-automation\n"
    "hubs under PREFIX (homeassistant). Lines: {\"event\":\"mqtt\"} (link up/down),\n"
    "{\"event\":\"mqtt_refused\"}, {\"event\":\"mqtt_command\"}.\n";

const char kCallHelp[] =
    "usage: kivoctl call [--to ID|NAME] [--timeout S] [--id N] [--repeat N] [--sign] SESSION METHOD [JSON]\n"
    "\n"
    "Sends one JSON request to a service session of a controller and prints the answer as\n"
    "one JSON line {\"code\":N,\"data\":...}.\n"
    "With a serve running (its control socket, --control PATH or DIR/kivoctl.sock beside\n"
    "--keys DIR) the request goes through it at once: --to names the controller by its name,\n"
    "its network identifier or its device identifier; with one controller it may be left out.\n"
    "Without one, call runs the service itself on --listen until the controller has connected\n"
    "(the controller reconnects some 6 s after the last kivoctl ended), then sends.\n"
    "  SESSION  Services | WLOG | Alarms | Displays | Z2UR | APP-UUID (an application's own session)\n"
    "           | FUNCTION/CHANNEL as value texts, e.g. 'STRING(WLOG)/STRING(HNDL)'\n"
    "  METHOD   the command name, e.g. list, GetOverviewData, SetFileData, Commit, Delete\n"
    "  JSON     the argument ({} when left out)\n"
    "  --timeout S   give up after S seconds (60)\n"
    "  --id N        the request's message id (0-65535): the same command repeated with the\n"
    "                same id and argument is answered from the controller's kept answer and\n"
    "                runs once\n"
    "  --dst VALUE   (without a serve) the controller's network identifier, when it cannot be\n"
    "                learnt from its messages\n"
    "  --sign        sign the request with the service key in DIR (a point \"write\" on Z2UR\n"
    "                wants it)\n"
    "  --repeat N    send the request N times, one after the other's answer, and print\n"
    "                {\"round_trips\",\"per_second\",\"median_ms\",\"p99_ms\",\"max_ms\"} instead\n"
    "Exit status: 0 the answer's code is 0; 1 any other code; 2 usage; 3 the controller is not\n"
    "connected or gave no answer in time.\n"
    "Examples:\n"
    "  kivoctl call --to boiler-room Services list\n"
    "  kivoctl call WLOG GetOverviewData\n"
    "  kivoctl call --to roof-unit --sign Z2UR write '{\"id\":\"...\",\"value\":\"DOUBLE(12.5)\"}'\n"
    "  kivoctl call --to UUID(...) WLOG Commit '{\"version\":1,\"uuid\":\"...\"}'\n";

const char kListHelp[] =
    "usage: kivoctl list [--keys DIR | --control PATH]\n"
    "\n"
    "Prints one JSON object per controller connected to the running serve:\n"
    "{\"network\",\"device\",\"name\",\"area\",\"address\",\"version\",\"connected_since\",\n"
    "\"last_heartbeat\" (Unix seconds),\"messages_in\",\"messages_out\",\"relayed_to\",\n"
    "\"relay_dropped\"}. Exit status 4 when no serve answers on the control socket.\n";

const char kWatchHelp[] =
    "usage: kivoctl watch [--to ID|NAME] [--keys DIR | --control PATH]\n"
    "\n"
    "Streams the events of all controllers (or of the one --to names) from the running\n"
    "serve, one JSON line each with its \"controller\": heartbeat, data, notification,\n"
    "update, and the connection and key events. Without a serve it runs the service itself\n"
    "on --listen and prints the same events.\n";

// ---- serve ----------------------------------------------------------------------------------

int RunServe(const Options& o) {
  if (!o.m_Args.empty()) {
    fputs(kServeHelp, stderr);
    return 2;
  }
  ServiceKeys keys(o.m_Keys);
  if (!keys.Prepare()) return 2;
  SiteOptions so;
  so.m_Listen = o.m_Listen;
  so.m_Control = o.ControlPath();
  so.m_ForcedNetwork = o.m_Dst;
  so.m_LogMessages = o.Extra("no-message-log", "") != "1";
  so.m_Files.m_Folder = o.Extra("files", "");
  so.m_Files.m_Listen = o.Extra("files-listen", so.m_Files.m_Listen);
  so.m_Files.m_Cert = o.Extra("files-cert", "");
  so.m_Files.m_Key = o.Extra("files-key", "");
  if (so.m_Files.m_Cert.empty() != so.m_Files.m_Key.empty()) {
    fputs("kivoctl serve: --files-cert and --files-key go together\n", stderr);
    return kStatusUsage;
  }
  MqttBridgeOptions mqtt;
  bool withMqtt = false;
  if (!MqttBridge_Options(o, &mqtt, &withMqtt)) return 2;
  Site site(keys, so);
  if (!site.Start()) return 2;
  WebServer web(site, WebOptions{o.Extra("http", ""), o.Extra("http-token-file", ""), o.Extra("www", "")});
  std::string webError;
  if (!o.Extra("http", "").empty() && !web.Start(&webError)) {
    fprintf(stderr, "kivoctl: %s\n", webError.c_str());
    return 2;
  }
  if (!web.Address().empty()) site.AddObserver(&web);
  // Declared after the site: it goes first, and its controllers go offline on the broker.
  std::unique_ptr<MqttBridge> bridge;
  if (withMqtt) {
    bridge = std::make_unique<MqttBridge>(site, mqtt);
    if (!bridge->Start()) return 2;
  }
  json_t* listening =
      json_pack("{s:s, s:s, s:s}", "event", "listening", "listen", so.m_Listen.c_str(), "control", so.m_Control.c_str());
  if (!web.Address().empty()) json_object_set_new(listening, "http", json_string(web.Address().c_str()));
  Emit(listening);
  while (!g_Stop) site.Work(kServePollMs);
  return 0;
}

// ---- call -------------------------------------------------------------------------------------

struct Rounds {
  std::vector<uint64_t> m_Latencies;
  uint64_t m_First = 0;
  int m_Status = kStatusOk;

  void Report() const {
    if (m_Latencies.empty()) return;
    std::vector<uint64_t> sorted = m_Latencies;
    std::sort(sorted.begin(), sorted.end());
    const double seconds = static_cast<double>(NowUs() - m_First) / 1e6;
    const size_t p99 = std::min(sorted.size() - 1, (sorted.size() * 99) / 100);
    Emit(json_pack("{s:i, s:f, s:f, s:f, s:f, s:i}", "round_trips", static_cast<int>(sorted.size()), "per_second",
                   seconds > 0 ? static_cast<double>(sorted.size()) / seconds : 0.0, "median_ms",
                   static_cast<double>(sorted[sorted.size() / 2]) / 1000.0, "p99_ms",
                   static_cast<double>(sorted[p99]) / 1000.0, "max_ms", static_cast<double>(sorted.back()) / 1000.0,
                   "code_nonzero", m_Status));
  }
};

bool CheckCallArgs(const Options& o) {
  if (o.m_Args.size() < 2 || o.m_Args.size() > 3) {
    fputs(kCallHelp, stderr);
    return false;
  }
  ComValue f{}, c{};
  if (!ParseSession(o.m_Args[0], &f, &c)) {
    fprintf(stderr, "kivoctl: unknown session %s (see kivoctl help call)\n", o.m_Args[0].c_str());
    return false;
  }
  json_error_t error;
  json_t* arg = o.m_Args.size() > 2 ? json_loads(o.m_Args[2].c_str(), JSON_DECODE_ANY, &error) : json_object();
  if (arg == nullptr) {
    fprintf(stderr, "kivoctl: the argument is not JSON: %s\n", error.text);
    return false;
  }
  json_decref(arg);
  return true;
}

std::string Argument(const Options& o) { return o.m_Args.size() > 2 ? o.m_Args[2] : "{}"; }
bool Signed(const Options& o) { return o.Extra("sign", "") == "1"; }

ControlCall CallOf(const Options& o) {
  ControlCall call;
  call.m_To = o.m_To;
  call.m_Session = o.m_Args[0];
  call.m_Method = o.m_Args[1];
  call.m_Argument = Argument(o);
  call.m_Sign = Signed(o);
  call.m_Timeout = o.m_Timeout;
  // A fixed id with --repeat would make every round the same request.
  call.m_RequestId = o.m_Repeat == 1 ? o.m_Id : -1;
  return call;
}

int Failed(int status, const std::string& error) {
  fprintf(stderr, "kivoctl: %s\n", error.c_str());
  Emit(json_pack("{s:s, s:i}", "error", error.c_str(), "status", status));
  return status;
}

// Through the serve: every round trip on one connection of the control socket.
int CallThroughServe(const Options& o, int fd) {
  Rounds rounds;
  std::string pending;
  for (int i = 0; i < o.m_Repeat && !g_Stop; ++i) {
    std::string error;
    json_t* request = Control_CallRequest(CallOf(o), &error);
    if (request == nullptr) return Failed(kStatusUsage, error);
    const uint64_t start = NowUs();
    if (rounds.m_First == 0) rounds.m_First = start;
    const bool sent = Control_Send(fd, request);
    json_decref(request);
    json_t* line = sent ? Control_ReadLine(fd, pending, (o.m_Timeout + 5) * 1000) : nullptr;
    if (line == nullptr) return Failed(kStatusNotConnected, "the serve gave no answer");
    json_t* e = json_object_get(line, "error");
    if (json_is_string(e)) {
      json_t* s = json_object_get(line, "status");
      const int status = json_is_integer(s) ? static_cast<int>(json_integer_value(s)) : kStatusUsage;
      const std::string text = json_string_value(e);
      json_decref(line);
      return Failed(status, text);
    }
    rounds.m_Latencies.push_back(NowUs() - start);
    json_t* code = json_object_get(line, "code");
    rounds.m_Status = json_is_integer(code) && json_integer_value(code) == 0 ? kStatusOk : kStatusCode;
    if (o.m_Repeat == 1 || rounds.m_Status != kStatusOk) {
      Emit(line);
    } else {
      json_decref(line);
    }
    if (rounds.m_Status != kStatusOk) return rounds.m_Status;
  }
  if (o.m_Repeat > 1) rounds.Report();
  return rounds.m_Status;
}

// The service of call or watch itself, when no serve runs: no control socket, no message lines.
SiteOptions InProcessOptions(const Options& o) {
  SiteOptions so;
  so.m_Listen = o.m_Listen;
  so.m_ForcedNetwork = o.m_Dst;
  so.m_LogMessages = false;
  return so;
}

// Without a serve: the service of our own, until the controller is there and has answered.
int CallInProcess(const Options& o) {
  ServiceKeys keys(o.m_Keys);
  if (!keys.Prepare()) return 2;
  SiteOptions so = InProcessOptions(o);
  so.m_PrintEvents = o.m_Verbose;
  Site site(keys, so);
  if (!site.Start()) return 2;
  Rounds rounds;
  bool sent = false, done = false;
  int id = o.m_Id;  // a request sent again on a new connection keeps its id
  uint64_t started = 0;
  auto answered = [&](json_t* answer, const std::string& why) {
    if (answer == nullptr) {
      // Lost with its connection, or unanswered: the next connection tries again.
      sent = false;
      (void)why;
      return;
    }
    json_t* code = json_object_get(answer, "code");
    rounds.m_Status = json_is_integer(code) && json_integer_value(code) == 0 ? kStatusOk : kStatusCode;
    if (o.m_Repeat == 1) Emit(json_incref(answer));
    rounds.m_Latencies.push_back(NowUs() - started);
    done = static_cast<int>(rounds.m_Latencies.size()) >= o.m_Repeat || rounds.m_Status != kStatusOk;
    sent = false;
    id = -1;  // the next round trip is a new request
  };
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(o.m_Timeout) * 1000;
  bool justSent = false;
  while (!g_Stop && !done) {
    // A request made in the last round goes out in this round's steps without a wait
    // first: a timed round trip holds no poll time of ours.
    site.Work(justSent ? 0 : kClientPollMs);
    justSent = false;
    if (done) break;
    if (NowMs() >= deadline) return Failed(kStatusNotConnected, "no answer in time");
    if (sent) continue;
    int status = 0;
    std::string error;
    CentralLink* link = site.Find(o.m_To, &status, &error);
    if (link == nullptr) continue;  // not there yet
    started = NowUs();
    if (rounds.m_First == 0) rounds.m_First = started;
    CallRequest request;
    request.m_Session = o.m_Args[0];
    request.m_Method = o.m_Args[1];
    request.m_Argument = Argument(o);
    request.m_Sign = Signed(o);
    request.m_RequestId = id;
    sent = link->Call(request, answered, &id);
    justSent = sent;
  }
  if (o.m_Repeat > 1) rounds.Report();
  return done ? rounds.m_Status : kStatusNotConnected;
}

int RunCall(const Options& o) {
  if (!CheckCallArgs(o)) return 2;
  int fd = Control_Connect(o.ControlPath());
  if (fd < 0) return CallInProcess(o);
  const int rc = CallThroughServe(o, fd);
  close(fd);
  return rc;
}

// ---- list and watch ------------------------------------------------------------------------

int RunList(const Options& o) {
  if (!o.m_Args.empty()) {
    fputs(kListHelp, stderr);
    return 2;
  }
  int fd = Control_Connect(o.ControlPath());
  if (fd < 0) return Failed(kStatusNoServe, "no kivoctl serve answers on " + o.ControlPath());
  json_t* request = json_pack("{s:s}", "verb", "list");
  std::string pending;
  json_t* line = Control_Send(fd, request) ? Control_ReadLine(fd, pending, o.m_Timeout * 1000) : nullptr;
  json_decref(request);
  close(fd);
  json_t* list = json_object_get(line, "controllers");
  if (!json_is_array(list)) {
    json_decref(line);
    return Failed(kStatusNoServe, "the serve gave no list");
  }
  size_t i;
  json_t* c;
  json_array_foreach(list, i, c) Emit(json_incref(c));
  json_decref(line);
  return 0;
}

int WatchInProcess(const Options& o) {
  ServiceKeys keys(o.m_Keys);
  if (!keys.Prepare()) return 2;
  SiteOptions so = InProcessOptions(o);
  so.m_WatchedOnly = true;
  Site site(keys, so);
  if (!site.Start()) return 2;
  while (!g_Stop) site.Work(kServePollMs);
  return 0;
}

int RunWatch(const Options& o) {
  if (!o.m_Args.empty()) {
    fputs(kWatchHelp, stderr);
    return 2;
  }
  int fd = Control_Connect(o.ControlPath());
  if (fd < 0) return WatchInProcess(o);
  json_t* request = json_pack("{s:s}", "verb", "watch");
  if (!o.m_To.empty()) json_object_set_new(request, "to", json_string(o.m_To.c_str()));
  const bool sent = Control_Send(fd, request);
  json_decref(request);
  std::string pending;
  json_t* first = sent ? Control_ReadLine(fd, pending, o.m_Timeout * 1000) : nullptr;
  json_t* e = json_object_get(first, "error");
  if (first == nullptr || json_is_string(e)) {
    json_t* s = json_object_get(first, "status");
    const int status = json_is_integer(s) ? static_cast<int>(json_integer_value(s)) : kStatusNoServe;
    const std::string text = json_is_string(e) ? json_string_value(e) : "the serve gave no answer";
    json_decref(first);
    close(fd);
    return Failed(status, text);
  }
  json_decref(first);
  while (!g_Stop) {
    json_t* line = Control_ReadLine(fd, pending, 1000);
    if (line != nullptr) {
      Emit(line);
      continue;
    }
    // A time-out only; the end of the stream ends the watch.
    char probe;
    if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
  }
  close(fd);
  return 0;
}

}  // namespace
}  // namespace kivoctl

KIVOCTL_COMMAND(serve, "serve", "the site's central service: any number of controllers, relaying, control socket",
                kivoctl::kServeHelp, kivoctl::RunServe);
KIVOCTL_COMMAND(call, "call", "SESSION METHOD [JSON]: one JSON request to a controller, its answer {\"code\",\"data\"}",
                kivoctl::kCallHelp, kivoctl::RunCall);
KIVOCTL_COMMAND(list, "list", "the controllers connected to the running serve, one JSON line each",
                kivoctl::kListHelp, kivoctl::RunList);
KIVOCTL_COMMAND(watch, "watch", "the events of all controllers (or --to one): heartbeats, data, updates, ...",
                kivoctl::kWatchHelp, kivoctl::RunWatch);
