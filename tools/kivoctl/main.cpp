// kivoctl: a stand-in for the central service and the authentication service behind it,
// for the bench and for the process-level tests. It listens on a TCP port, accepts the
// controller's cloud connection and speaks the controller's own dIde stack (link, network
// layer, transport, devices, sessions, encryption) from the project's libraries.
//
//   serve  answers the identifier dialogue, heartbeats ("Data" when the digest is new),
//          "Encrypt", "GetKey", "SetKey", "SetPublicKey", "SendNotification"; logs every
//          message and every event as one JSON line
//   watch  the same service, printing only the events (heartbeats, information,
//          notifications, updates, keys)
//   call   the same service until the controller is there, then one JSON request; prints
//          the answer and exits with a status from its code
//   soak   the same service, playing a hostile central service against it (soak.cpp)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "foundation/buffer.hpp"
#include "foundation/clock.hpp"
#include "foundation/comid.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "net/tcpclient.hpp"
#include "runtime/eventhooks.hpp"
#include "security/keyfile.hpp"
#include "security/privatekey.hpp"
#include "security/random.hpp"
#include "security/publickey.hpp"
#include "soak.hpp"

namespace {

// Fixed identities of the services the controller talks to.
constexpr const char kCentralId[] = "c513baf4-063a-4786-b5d7-63859641fc44";
constexpr const char kAuthServiceId[] = "53455256-0000-0000-0000-ff2a05746b16";
// Networks of the controller's own devices that are not its configured one.
constexpr const char kHeartbeatNetworkId[] = "e783dbb2-759a-4c5d-8226-250fbb24cd88";
constexpr const char kAuthNetworkId[] = "d1a199ae-22d0-47fa-bcff-130f29a76cd4";

constexpr uint64_t kAnswerTimeoutMs = 2000;

const char kUsage[] =
    "usage: kivoctl COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Plays the central service and the authentication service for one controller on a TCP\n"
    "port (start the controller with cloud_host=ADDRESS cloud_port=PORT).\n"
    "\n"
    "commands:\n"
    "  serve    accept the controller and keep its connection; log every message and event\n"
    "  watch    as serve, but print only heartbeats, information, notifications, updates\n"
    "  call SESSION METHOD [JSON]   wait for the controller, send one JSON request, print\n"
    "           the answer {\"code\",\"data\"} and exit\n"
    "  soak     serve, and play a hostile central service for a while; time a well-behaved\n"
    "           command once a second\n"
    "  keys     make the service key pair in DIR when missing and print the public key file\n"
    "  help [COMMAND]   this text, or the details of one command\n"
    "\n"
    "common options:\n"
    "  --listen ADDRESS:PORT   where to listen (127.0.0.1:8080)\n"
    "  --keys DIR              the service key pair and the controllers' keys (./kivoctl-keys)\n"
    "  --verbose               the dIde layers' own log lines on standard error\n"
    "\n"
    "Output is one JSON object per line on standard output.\n";

const char kServeHelp[] =
    "usage: kivoctl serve [--listen ADDRESS:PORT] [--keys DIR] [--verbose]\n"
    "\n"
    "Accepts one controller at a time (a new connection replaces the old one) and answers:\n"
    "  - the network identifier request: with the controller's own configured identifiers\n"
    "    (learned from its first messages), so it keeps them\n"
    "  - \"Heartbeat\": asks for the information document (\"Data\") whenever the digest\n"
    "    differs from the last document received; the document's MD5 is checked\n"
    "  - \"Encrypt\" on the session \"Auth\" with the service key in DIR (made on first use:\n"
    "    DIR/" "53455256-0000-0000-0000-ff2a05746b16" ".private and .public; give the .public\n"
    "    file to the controller as certs/53455256-0000-0000-0000-ff2a05746b16.public or serve\n"
    "    it from its cert_url)\n"
    "  - \"SetPublicKey\", \"SetKey\" (stored as DIR/<uuid>.public, DIR/<uuid>.private, byte\n"
    "    for byte), \"GetKey\" (unchanged, the stored copy, or \"none\" so the controller uploads)\n"
    "  - \"SendNotification\", and UnAck \"Update\" messages (printed)\n"
    "\n"
    "Every message is one line {\"dir\":\"in\"|\"out\",\"type\",\"method\",\"function\",\n"
    "\"channel\",\"src\",\"dst\",\"id\",\"bytes\",\"encrypted\"}; every event one line\n"
    "{\"event\":NAME,...}: connected, disconnected, identifiers, heartbeat, data, encrypted,\n"
    "setpublickey, getkey, setkey, notification, update.\n";

const char kWatchHelp[] =
    "usage: kivoctl watch [--listen ADDRESS:PORT] [--keys DIR] [--verbose]\n"
    "\n"
    "Runs the same service as serve and prints only the events, one JSON line each:\n"
    "heartbeat, data, notification, update, and the connection and key events.\n";

const char kCallHelp[] =
    "usage: kivoctl call [--listen ADDRESS:PORT] [--keys DIR] [--timeout S] [--dst VALUE]\n"
    "                    SESSION METHOD [JSON]\n"
    "\n"
    "Runs the service until the controller has connected and its network identifier is\n"
    "known, then sends one request and prints the answer as one JSON line\n"
    "{\"code\":N,\"data\":...}.\n"
    "  SESSION  Services | WLOG | Alarms | Displays | APP-UUID (an application's own session)\n"
    "           | FUNCTION/CHANNEL as value texts, e.g. 'STRING(WLOG)/STRING(HNDL)'\n"
    "  METHOD   the command name, e.g. list, GetOverviewData, SetFileData, Commit, Delete\n"
    "  JSON     the argument ({} when left out)\n"
    "  --timeout S   give up after S seconds (60)\n"
    "  --dst VALUE   the controller's network identifier (default: learned from its messages)\n"
    "  --repeat N    send the request N times, one after the other's answer, and print\n"
    "                {\"round_trips\",\"per_second\",\"median_ms\",\"max_ms\"} instead of the answer\n"
    "Exit status: 0 the answer's code is 0; 1 any other code; 2 usage; 3 no answer in time.\n"
    "Examples:\n"
    "  kivoctl call --listen 127.0.0.1:8080 Services list\n"
    "  kivoctl call WLOG GetOverviewData\n"
    "  kivoctl call WLOG Commit '{\"version\":1,\"uuid\":\"...\"}'\n";

const char kKeysHelp[] =
    "usage: kivoctl keys [--keys DIR]\n"
    "\n"
    "Makes the service key pair (RSA-1024) in DIR when it is missing, and prints\n"
    "{\"public\":PATH,\"install_as\":...}: copy PATH to the controller's certs/ folder under that\n"
    "name, or serve it from the controller's cert_url.\n";

enum class Mode { Serve, Watch, Call, Soak };

FILE* g_Out = nullptr;  // our own lines; the libraries' log goes elsewhere
volatile sig_atomic_t g_Stop = 0;

void OnSignal(int) { g_Stop = 1; }

uint64_t Now() {
  uint64_t t = 0;
  SystemMonotonicMS(&t);
  return t;
}

// Round-trip times are measured finer than the stack's millisecond clock.
uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string Hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

std::string ValueText(const ComValue* v) {
  char text[256];
  if (ComValue_Format(v, text, sizeof(text)) < 0) return "?";
  return text;
}

bool UuidValue(const char* text, ComValue* out) {
  uint8_t bytes[uuid_OutputSize];
  if (uuid_Parse(bytes, text) != 0) return false;
  ComValue_SetUUID(out, bytes);
  return true;
}

void Emit(json_t* line) {
  char* text = json_dumps(line, JSON_COMPACT | JSON_ENCODE_ANY);
  json_decref(line);
  if (text == nullptr) return;
  fputs(text, g_Out);
  fputc('\n', g_Out);
  fflush(g_Out);
  std::free(text);
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  int err = 0;
  return KeyFile_ReadAll(path.c_str(), KEYFILE_MAX_READ, out, &err) == 0;
}

size_t ImageLength(const uint8_t* p, size_t left) { return KeyFile_ImageLength(p, left); }

struct Options {
  std::string m_Listen = "127.0.0.1:8080";
  std::string m_Keys = "kivoctl-keys";
  std::string m_Dst;
  int m_Timeout = 60;
  int m_Repeat = 1;
  bool m_Verbose = false;
  std::vector<std::string> m_Args;
  SoakOptions m_Soak;
};

class Service {
 public:
  Service(Mode mode, const Options& options) : m_Mode(mode), m_Options(options) {}
  ~Service() {
    Drop();
    dIdeSession_SetKeyLookup(nullptr, nullptr);
    for (auto& k : m_PeerKeys) ComPublicKey_DisposePtr(&k.second);
    ComPublicKey_DisposePtr(&m_OwnPublic);
    if (m_ListenFd >= 0) close(m_ListenFd);
  }

  int Run();
  int Keys() {
    if (!PrepareKeys()) return 2;
    Emit(json_pack("{s:s, s:s}", "public", KeyPath(kAuthServiceId, "public").c_str(), "install_as",
                   "certs/53455256-0000-0000-0000-ff2a05746b16.public"));
    return 0;
  }

 private:
  // ---- keys ----
  bool PrepareKeys();
  std::string KeyPath(const std::string& id, const char* kind) const { return m_Options.m_Keys + "/" + id + "." + kind; }
  ComPrivateKey* LoadOwnPrivate();
  static int LookupKey(void* context, const char* uuidText, int mode, ComPublicKey** out);

  // ---- connection ----
  bool Listen();
  void Accept();
  void Build(int fd);
  void Drop();
  void Step(uint64_t now);
  dIdeSession* OpenSession(dIdeDevice* device, const ComValue* function, const ComValue* channel, const ComValue* dst);

  // ---- messages ----
  static int NetReceived(void* context, ComMessage* message, uint64_t now);
  static int FilterNext(void* context, ComMessage* message, uint64_t now);
  static int FilterReceived(void* context, ComMessage* message, uint64_t now);
  static int CentralReceived(void* context, ComMessage* message, uint64_t now);
  static int AuthReceived(void* context, ComMessage* message, uint64_t now);
  static int CentralDeviceReceived(void* context, ComMessage* message, uint64_t now);
  void OnUpdate(ComMessage* m);
  static int SpawnHook(LinkedList* list, int32_t event, EventHook* hook, void* data);
  static int CallCallback(void* context, int event, ComMessage* message, ComMessage* related, uint64_t now);
  void LogMessage(const char* dir, const ComMessage* m);
  void Learn(const ComMessage* m);
  void Answer(dIdeDevice* device, ComMessage* request, const std::vector<uint8_t>& body);
  void OnHeartbeat(ComMessage* m);
  void OnData(ComMessage* m);
  void OnGetKey(dIdeDevice* device, ComMessage* m);
  void OnSetKey(dIdeDevice* device, ComMessage* m);
  void OnSetPublicKey(ComMessage* m);
  void OnNotification(dIdeDevice* device, ComMessage* m);
  void Event(json_t* e, bool watched) {
    if (m_Mode == Mode::Call && !m_Options.m_Verbose) {
      json_decref(e);
      return;
    }
    if ((m_Mode == Mode::Watch || m_Mode == Mode::Soak) && !watched) {
      json_decref(e);
      return;
    }
    Emit(e);
  }
  bool SendCall();
  int StepSoak(uint64_t now);

  Mode m_Mode;
  Options m_Options;
  int m_ListenFd = -1;

  TCPClient* m_Tcp = nullptr;
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  bool m_Up = false;
  dIdeDevice* m_Central = nullptr;
  dIdeDevice* m_Auth = nullptr;
  std::vector<dIdeSession*> m_Sessions;

  ComValue m_ControllerNetwork{};  // the controller's configured network identifier
  ComValue m_ControllerId{};       // UUID(<device id>)
  int m_PendingIds = 0;            // identifier request waiting for what we learn
  std::string m_LastDataMD5;       // digest of the last document received
  std::string m_HeartbeatMD5;

  std::map<std::string, ComPublicKey*> m_PeerKeys;
  ComPublicKey* m_OwnPublic = nullptr;

  // call
  bool m_CallSent = false;
  bool m_CallDone = false;
  bool m_CallIdSet = false;
  dIdeSession* m_CallSession = nullptr;
  uint64_t m_CallStarted = 0;
  uint64_t m_FirstCall = 0;
  std::vector<uint64_t> m_Latencies;
  ComValue m_CallId{};
  int m_CallStatus = 3;

  // soak
  std::unique_ptr<Soak> m_Soak;
  dIdeSession* m_SoakServices = nullptr;
  dIdeSession* m_SoakLogic = nullptr;
};

Service* g_Service = nullptr;

// ---- keys --------------------------------------------------------------------------------

bool Service::PrepareKeys() {
  mkdir(m_Options.m_Keys.c_str(), 0700);
  const std::string priv = KeyPath(kAuthServiceId, "private");
  const std::string pub = KeyPath(kAuthServiceId, "public");
  struct stat st;
  if (stat(priv.c_str(), &st) != 0) {
    // First use: a key pair of the size the controllers use. The private file stays
    // unlocked, mode 0600, in the operator's key folder.
    ComPrivateKey* key = nullptr;
    ComPrivateKey_InitializePtr(nullptr, &key);
    if (key == nullptr || ComPrivateKey_SetID(key, kAuthServiceId) != 0 ||
        ComPrivateKey_GenerateKey(key, ComKey_Size_1024) != 0 || ComPrivateKey_SaveToFile(key, priv.c_str()) != 0) {
      fprintf(stderr, "kivoctl: cannot make the service key in %s\n", m_Options.m_Keys.c_str());
      ComPrivateKey_DisposePtr(&key);
      return false;
    }
    ComPublicKey* p = nullptr;
    ComPublicKey_InitializePtr(nullptr, &p);
    if (p == nullptr || ComPrivateKey_ExportPublicKey(key, p) != 0 || ComPublicKey_SaveToFile(p, pub.c_str()) != 0) {
      fprintf(stderr, "kivoctl: cannot write %s\n", pub.c_str());
      ComPrivateKey_DisposePtr(&key);
      ComPublicKey_DisposePtr(&p);
      return false;
    }
    ComPrivateKey_DisposePtr(&key);
    ComPublicKey_DisposePtr(&p);
  }
  ComPrivateKey* check = LoadOwnPrivate();
  if (check == nullptr) {
    fprintf(stderr, "kivoctl: %s does not hold a usable key\n", priv.c_str());
    return false;
  }
  ComPrivateKey_DisposePtr(&check);
  std::vector<uint8_t> bytes;
  ComPublicKey_InitializePtr(nullptr, &m_OwnPublic);
  if (!ReadFile(pub, bytes) || m_OwnPublic == nullptr || ComPublicKey_FromBytes(m_OwnPublic, bytes.data(), bytes.size()) != 0) {
    fprintf(stderr, "kivoctl: %s does not hold a public key\n", pub.c_str());
    return false;
  }
  dIdeSession_SetKeyLookup(this, LookupKey);
  return true;
}

ComPrivateKey* Service::LoadOwnPrivate() {
  std::vector<uint8_t> bytes;
  if (!ReadFile(KeyPath(kAuthServiceId, "private"), bytes)) return nullptr;
  ComPrivateKey* key = nullptr;
  ComPrivateKey_InitializePtr(nullptr, &key);
  if (key == nullptr || ComPrivateKey_FromBytes(key, bytes.data(), bytes.size()) != 0 || key->m_Key == nullptr) {
    ComPrivateKey_DisposePtr(&key);
    return nullptr;
  }
  return key;
}

int Service::LookupKey(void* context, const char* uuidText, int /*mode*/, ComPublicKey** out) {
  auto* self = static_cast<Service*>(context);
  *out = nullptr;
  if (std::strcmp(uuidText, kAuthServiceId) == 0) {
    *out = self->m_OwnPublic;
    return 0;
  }
  auto it = self->m_PeerKeys.find(uuidText);
  if (it == self->m_PeerKeys.end()) {
    std::vector<uint8_t> bytes;
    uint8_t parsed[uuid_OutputSize];
    if (uuid_Parse(parsed, uuidText) != 0 || !ReadFile(self->KeyPath(uuidText, "public"), bytes)) return -1;
    ComPublicKey* key = nullptr;
    ComPublicKey_InitializePtr(nullptr, &key);
    if (key == nullptr || ComPublicKey_FromBytes(key, bytes.data(), bytes.size()) != 0) {
      ComPublicKey_DisposePtr(&key);
      return -1;
    }
    it = self->m_PeerKeys.emplace(uuidText, key).first;
  }
  *out = it->second;
  return 0;
}

// ---- connection --------------------------------------------------------------------------

bool Service::Listen() {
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
  if (m_ListenFd < 0 || bind(m_ListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_ListenFd, 4) != 0) {
    fprintf(stderr, "kivoctl: cannot listen on %s: %s\n", l.c_str(), strerror(errno));
    return false;
  }
  return true;
}

void Service::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  int fd = accept4(m_ListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // A controller that reconnects takes the place of its old connection.
  if (m_Up) {
    Event(json_pack("{s:s, s:s}", "event", "disconnected", "reason", "replaced"), true);
    Drop();
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Build(fd);
  Event(json_pack("{s:s, s:s, s:i}", "event", "connected", "peer", text, "port", ntohs(peer.sin_port)), true);
}

dIdeSession* Service::OpenSession(dIdeDevice* device, const ComValue* function, const ComValue* channel,
                                  const ComValue* dst) {
  dIdeSession* s = nullptr;
  if (dIdeDevice_CreateSession(device, nullptr, function, channel, dst, &s) != 0) return nullptr;
  m_Sessions.push_back(s);
  return s;
}

void Service::Build(int fd) {
  TCPClient_InitializePtr("peer", 0, &m_Tcp);
  TCPClient_Attach(m_Tcp, fd);
  const uint64_t now = Now();
  dIdeTransport_Initialize(&m_Transport);
  dIdeTransport_SetNow(&m_Transport, now);
  // A new connection (a new kivoctl) must not reuse the ids of the last one: the
  // controller answers a repeated (sender, id, body) from its kept answer.
  uint8_t seed[2] = {0, 0};
  Random_Bytes(seed, sizeof(seed));
  m_Transport.m_MessageId = static_cast<uint16_t>((seed[0] << 8) | seed[1]);
  dIdeNetwork_Initialize(&m_Network);
  m_Network.m_RequestState = 0;  // the service answers the dialogue, it does not ask
  // Link without a connect function: the accepted stream is there until it closes.
  dIdeLink_Internal_Initialize(&m_Link, m_Tcp, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr, now);
  m_Link.m_FuncOut.m_Context = &m_Network;
  m_Link.m_FuncOut.next = dIdeNetwork_NextMessage;
  m_Link.m_FuncOut.received = NetReceived;
  m_Network.m_FuncIn.m_Context = &m_Link;
  m_Network.m_FuncIn.GetMaxSize = dIdeLink_GetMaxSize;
  m_Network.m_FuncOut.m_Context = this;
  m_Network.m_FuncOut.next = FilterNext;
  m_Network.m_FuncOut.received = FilterReceived;
  m_Transport.m_FuncIn.m_Context = &m_Network;
  m_Transport.m_FuncIn.GetMaxSize = dIdeNetwork_GetMaxSize;

  ComValue central{}, auth{};
  UuidValue(kCentralId, &central);
  UuidValue(kAuthServiceId, &auth);
  dIdeTransport_CreateDevice(&m_Transport, nullptr, &central, &m_Central);
  dIdeTransport_CreateDevice(&m_Transport, nullptr, &auth, &m_Auth);
  // The service's devices take messages of any controller node.
  ComValue_Clear(&m_Central->network);
  ComValue_Clear(&m_Auth->network);
  m_Central->m_FuncOut.m_Context = this;
  m_Central->m_FuncOut.received = CentralDeviceReceived;
  m_Auth->m_PrivateKey = LoadOwnPrivate();

  ComValue f{};
  ComValue_SetString(&f, "Central", 0);
  dIdeSession* s = OpenSession(m_Central, &f, nullptr, nullptr);
  if (s != nullptr) {
    s->m_FuncOut.m_Context = this;
    s->m_FuncOut.received = CentralReceived;
  }
  // Updates and other messages to the central service's own functions.
  ComValue_SetString(&f, "Auth", 0);
  s = OpenSession(m_Auth, &f, nullptr, nullptr);
  if (s != nullptr) {
    s->m_FuncOut.m_Context = this;
    s->m_FuncOut.received = AuthReceived;
    // Encrypted sub-sessions answer through the same handler.
    dIdeSession_AddEventHook(s, dIdeSession_Event_NewEncryptSpawn, this, SpawnHook);
  }
  m_Up = true;
  m_CallSent = false;
}

void Service::Drop() {
  if (!m_Up) return;
  for (dIdeSession* s : m_Sessions) dIdeSession_Dispose(s);
  m_Sessions.clear();
  m_CallSession = nullptr;
  m_SoakServices = m_SoakLogic = nullptr;
  dIdeTransport_Dispose(&m_Transport);
  dIdeNetwork_Dispose(&m_Network);
  TCPClient_DisposePtr(m_Tcp);
  m_Tcp = nullptr;
  m_Central = m_Auth = nullptr;
  m_PendingIds = 0;
  m_Up = false;
  if (m_Soak) m_Soak->Dropped();
}

void Service::Step(uint64_t now) {
  if (!m_Up) return;
  for (int i = 0; i < 4; ++i) dIdeLink_Work(&m_Link, now);
  dIdeTransport_Work(&m_Transport, now);
  dIdeLink_Work(&m_Link, now);
  if (!m_Link.m_Connected) {
    Event(json_pack("{s:s, s:s}", "event", "disconnected", "reason", "closed or silent"), true);
    Drop();
  }
}

// ---- messages ----------------------------------------------------------------------------

// The controller asks for its identifiers at once; they are answered with its own
// configured ones as soon as its first messages have shown them.
int Service::NetReceived(void* context, ComMessage* message, uint64_t now) {
  auto* net = static_cast<dIdeNetwork*>(context);
  int r = dIdeNetwork_MessageReceived(net, message, now);
  Service* self = g_Service;
  if ((net->m_RequestState == 1 || net->m_RequestState == 2) && self->m_ControllerNetwork.m_Type == ComValue_Type_NONE) {
    self->m_PendingIds = static_cast<int>(net->m_RequestState);
    net->m_RequestState = 0;
  }
  return r;
}

void Service::Learn(const ComMessage* m) {
  if (m_ControllerNetwork.m_Type != ComValue_Type_NONE) return;
  if (m->src.m_Type != ComValue_Type_UUID || m->network.m_Type != ComValue_Type_UUID) return;
  char src[uuid_TextLength + 1];
  uuid_ToString(m->src.m_Value.uuid, src);
  if (std::strcmp(src, kHeartbeatNetworkId) == 0 || std::strcmp(src, kAuthNetworkId) == 0) {
    if (m_ControllerId.m_Type == ComValue_Type_NONE) m_ControllerId = m->network;
    return;
  }
  if (!m_Options.m_Dst.empty()) {
    ComValue forced{};
    if (ComValue_Parse(m_Options.m_Dst.c_str(), &forced) > 0) m_ControllerNetwork = forced;
  } else {
    m_ControllerNetwork = m->src;
  }
  m_ControllerId = m->network;
  char idText[uuid_TextLength + 1];
  uuid_ToString(m_ControllerId.m_Value.uuid, idText);
  ComID device{};
  if (ComID_Parse(idText, &device) == 1) m_Network.m_DeviceId = device;
  m_Network.m_Network = m_ControllerNetwork;
  if (m_PendingIds != 0) {
    m_Network.m_RequestState = static_cast<uint64_t>(m_PendingIds);
    m_PendingIds = 0;
  }
  Event(json_pack("{s:s, s:s, s:s}", "event", "identifiers", "network", ValueText(&m_ControllerNetwork).c_str(),
                  "device", idText),
        true);
}

void Service::LogMessage(const char* dir, const ComMessage* m) {
  if (m_Mode != Mode::Serve) return;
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
  Emit(line);
}

int Service::FilterNext(void* context, ComMessage* message, uint64_t now) {
  auto* self = static_cast<Service*>(context);
  int r = dIdeTransport_NextMessage(&self->m_Transport, message, now);
  if (r == 1) self->LogMessage("out", message);
  return r;
}

int Service::FilterReceived(void* context, ComMessage* message, uint64_t now) {
  auto* self = static_cast<Service*>(context);
  self->LogMessage("in", message);
  self->Learn(message);
  return dIdeTransport_MessageReceived(&self->m_Transport, message, now);
}

int Service::SpawnHook(LinkedList*, int32_t event, EventHook* hook, void* data) {
  auto* self = static_cast<Service*>(hook->m_Context);
  if (event != dIdeSession_Event_NewEncryptSpawn) return 0;
  auto* spawned = static_cast<dIdeSession*>(data);
  self->Event(json_pack("{s:s, s:s}", "event", "encrypted", "peer", ValueText(&spawned->dst).c_str()), true);
  return 1;  // the spawned session takes the parent's handler
}

void Service::Answer(dIdeDevice* device, ComMessage* request, const std::vector<uint8_t>& body) {
  // The session the request came through (an encrypted one answers encrypted).
  dIdeSession* s = dIdeDevice_FindSession(device, &request->function, &request->channel, nullptr);
  while (s != nullptr && s->dst.m_Type != ComValue_Type_NONE && ComValue_Compare(&s->dst, &request->src) != 0)
    s = dIdeDevice_FindSession(device, &request->function, &request->channel, s);
  if (s == nullptr) return;
  ComMessage* r = nullptr;
  if (dIdeSession_CreateResponseMessage(s, -1, request, &r) != 0 || r == nullptr) return;
  r->content = ComMessage_Content_RAW;
  if (!body.empty()) Buffer_AddBuffer(&r->body, body.data(), static_cast<uint32_t>(body.size()));
  if (dIdeSession_SendMessage(s, r, kAnswerTimeoutMs, 1, nullptr, nullptr) != 0) r->state = ComMessage_State_REMOVE;
}

bool MethodIs(const ComMessage* m, const char* name) {
  return m->method.m_Type == ComValue_Type_STRING && std::strcmp(m->method.m_Value.string, name) == 0;
}

int Service::CentralReceived(void* context, ComMessage* m, uint64_t /*now*/) {
  auto* self = static_cast<Service*>(context);
  if (MethodIs(m, "Heartbeat") && m->type == ComMessage_Type_Request) {
    self->OnHeartbeat(m);
    return 1;
  }
  if (MethodIs(m, "Data")) {
    self->OnData(m);
    return 1;
  }
  if (MethodIs(m, "Update")) {
    self->OnUpdate(m);
    return 1;
  }
  return 0;
}

int Service::CentralDeviceReceived(void* context, ComMessage* m, uint64_t now) {
  // What no session of the central device takes: updates from any service session.
  return MethodIs(m, "Update") ? CentralReceived(context, m, now) : 0;
}

void Service::OnUpdate(ComMessage* m) {
  Buffer* b = &m->body;
  json_t* body = nullptr;
  const void* nul = b->m_BytesLeft > 0 ? std::memchr(b->m_ReadPtr, 0, b->m_BytesLeft) : nullptr;
  if (nul != nullptr) {
    json_error_t error;
    body = json_loadb(reinterpret_cast<const char*>(b->m_ReadPtr),
                      static_cast<size_t>(static_cast<const uint8_t*>(nul) - b->m_ReadPtr), JSON_DECODE_ANY, &error);
  }
  Event(json_pack("{s:s, s:s, s:s, s:o}", "event", "update", "function", ValueText(&m->function).c_str(), "src",
                  ValueText(&m->src).c_str(), "body", body ? body : json_string(Hex(b->m_ReadPtr, b->m_BytesLeft).c_str())),
        true);
}

void Service::OnHeartbeat(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, has = 0, md5[16] = {};
  Buffer_ReadUInt8(b, &version);
  const bool withDigest = Buffer_ReadUInt8(b, &has) == 0 && has == 1 && Buffer_Read(b, md5, 16) == 0;
  m_HeartbeatMD5 = withDigest ? Hex(md5, 16) : "";
  const bool wants = withDigest && m_HeartbeatMD5 != m_LastDataMD5;
  Answer(m_Central, m, {1, 0, static_cast<uint8_t>(wants ? 1 : 0)});
  json_t* e = json_pack("{s:s, s:s, s:b}", "event", "heartbeat", "md5", m_HeartbeatMD5.c_str(), "wants_data", wants);
  Event(e, true);
}

void Service::OnData(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  const char* text = reinterpret_cast<const char*>(b->m_ReadPtr);
  const void* nul = std::memchr(text, 0, b->m_BytesLeft);
  if (nul == nullptr) return;
  const size_t n = static_cast<size_t>(static_cast<const char*>(nul) - text);
  uint8_t md5[16];
  MD5_Hash(text, n, md5);
  m_LastDataMD5 = Hex(md5, 16);
  json_error_t error;
  json_t* doc = json_loadb(text, n, 0, &error);
  json_t* e = json_pack("{s:s, s:s, s:b, s:o}", "event", "data", "md5", m_LastDataMD5.c_str(), "md5_matches_heartbeat",
                        m_LastDataMD5 == m_HeartbeatMD5, "document", doc ? doc : json_null());
  Event(e, true);
}

int Service::AuthReceived(void* context, ComMessage* m, uint64_t /*now*/) {
  auto* self = static_cast<Service*>(context);
  dIdeDevice* device = self->m_Auth;
  if (MethodIs(m, "GetKey") && m->cryptography.AES_Decrypted) {
    self->OnGetKey(device, m);
    return 1;
  }
  if (MethodIs(m, "SetKey") && m->cryptography.AES_Decrypted) {
    self->OnSetKey(device, m);
    return 1;
  }
  if (MethodIs(m, "SetPublicKey")) {
    self->OnSetPublicKey(m);
    return 1;
  }
  if (MethodIs(m, "SendNotification")) {
    self->OnNotification(device, m);
    return 1;
  }
  return 0;
}

void Service::OnGetKey(dIdeDevice* device, ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, uuid[16] = {}, flag = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || Buffer_Read(b, uuid, 16) != 0) return;
  uint8_t md5Private[16] = {}, md5Public[16] = {}, isSigned = 0, isSelf = 0;
  const bool withDigests = Buffer_ReadUInt8(b, &flag) == 0 && flag == 1 && Buffer_ReadUInt8(b, &isSigned) == 0 &&
                           Buffer_ReadUInt8(b, &isSelf) == 0 && Buffer_Read(b, md5Private, 16) == 0 &&
                           Buffer_Read(b, md5Public, 16) == 0;
  char id[uuid_TextLength + 1];
  uuid_ToString(uuid, id);
  std::vector<uint8_t> priv, pub, answer;
  const bool own = std::strcmp(id, kAuthServiceId) == 0;
  const bool havePublic = ReadFile(KeyPath(id, "public"), pub);
  const bool havePrivate = !own && ReadFile(KeyPath(id, "private"), priv);
  const char* result;
  if (own) {
    // The service's own key: only its public half ever leaves.
    answer = {2, 0, 0, 1};
    answer.insert(answer.end(), pub.begin(), pub.end());
    result = "public";
  } else if (havePrivate && havePublic) {
    uint8_t a[16], c[16];
    KeyFile_Digest(priv.data(), priv.size(), a);
    KeyFile_Digest(pub.data(), pub.size(), c);
    if (withDigests && std::memcmp(a, md5Private, 16) == 0 && std::memcmp(c, md5Public, 16) == 0) {
      answer = {1, 1};
      result = "unchanged";
    } else {
      answer = {1, 0};
      answer.insert(answer.end(), priv.begin(), priv.end());
      answer.insert(answer.end(), pub.begin(), pub.end());
      result = "stored copy";
    }
  } else {
    answer = {1, 2};  // no current key: the controller uploads its own
    result = "none";
  }
  Answer(device, m, answer);
  Event(json_pack("{s:s, s:s, s:s}", "event", "getkey", "key", id, "answer", result), true);
}

void Service::OnSetKey(dIdeDevice* device, ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  const size_t privLength = ImageLength(b->m_ReadPtr, b->m_BytesLeft);
  const size_t pubLength = privLength ? ImageLength(b->m_ReadPtr + privLength, b->m_BytesLeft - privLength) : 0;
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  ComPrivateKey_InitializePtr(nullptr, &priv);
  ComPublicKey_InitializePtr(nullptr, &pub);
  bool ok = privLength && pubLength && priv && pub && ComPrivateKey_FromBytes(priv, b->m_ReadPtr, privLength) == 0 &&
            ComPublicKey_FromBytes(pub, b->m_ReadPtr + privLength, pubLength) == 0 &&
            std::memcmp(priv->m_ID, pub->m_ID, 16) == 0;
  std::string id = ok ? priv->m_IDText : "";
  // Kept byte for byte as the controller sent them: its own files.
  if (ok) {
    ok = KeyFile_WriteSecret(KeyPath(id, "private").c_str(), b->m_ReadPtr, privLength) == 0 &&
         KeyFile_WriteSecret(KeyPath(id, "public").c_str(), b->m_ReadPtr + privLength, pubLength) == 0;
  }
  ComPrivateKey_DisposePtr(&priv);
  ComPublicKey_DisposePtr(&pub);
  if (ok) {
    auto it = m_PeerKeys.find(id);
    if (it != m_PeerKeys.end()) {
      ComPublicKey_DisposePtr(&it->second);
      m_PeerKeys.erase(it);
    }
  }
  Answer(device, m, {1, static_cast<uint8_t>(ok ? 0 : 1)});
  Event(json_pack("{s:s, s:s, s:I, s:I, s:b}", "event", "setkey", "key", id.c_str(), "private_bytes",
                  static_cast<json_int_t>(privLength), "public_bytes", static_cast<json_int_t>(pubLength), "stored", ok),
        true);
}

void Service::OnSetPublicKey(ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
  const size_t n = ImageLength(b->m_ReadPtr, b->m_BytesLeft);
  ComPublicKey* pub = nullptr;
  ComPublicKey_InitializePtr(nullptr, &pub);
  bool ok = n > 0 && pub != nullptr && ComPublicKey_FromBytes(pub, b->m_ReadPtr, n) == 0;
  std::string id = ok ? pub->m_IDText : "";
  if (ok) ok = KeyFile_WriteSecret(KeyPath(id, "public").c_str(), b->m_ReadPtr, n) == 0;
  if (ok) {
    auto it = m_PeerKeys.find(id);
    if (it != m_PeerKeys.end()) ComPublicKey_DisposePtr(&it->second);
    m_PeerKeys[id] = pub;
    pub = nullptr;
  }
  ComPublicKey_DisposePtr(&pub);
  Event(json_pack("{s:s, s:s, s:b}", "event", "setpublickey", "key", id.c_str(), "stored", ok), true);
}

void Service::OnNotification(dIdeDevice* device, ComMessage* m) {
  Buffer* b = &m->body;
  uint8_t version = 0, recipient[16] = {};
  if (Buffer_ReadUInt8(b, &version) != 0 || Buffer_Read(b, recipient, 16) != 0) return;
  const char* first = reinterpret_cast<const char*>(b->m_ReadPtr);
  const void* end1 = std::memchr(first, 0, b->m_BytesLeft);
  std::string a = end1 ? std::string(first, static_cast<const char*>(end1)) : "";
  std::string c;
  if (end1 != nullptr) {
    const char* second = static_cast<const char*>(end1) + 1;
    const size_t left = b->m_BytesLeft - (static_cast<size_t>(second - first));
    const void* end2 = std::memchr(second, 0, left);
    if (end2) c.assign(second, static_cast<const char*>(end2));
  }
  char id[uuid_TextLength + 1];
  uuid_ToString(recipient, id);
  if (m->type == ComMessage_Type_Request) Answer(device, m, {1, 0});
  Event(json_pack("{s:s, s:s, s:s, s:s}", "event", "notification", "recipient", id, "first", a.c_str(), "second",
                  c.c_str()),
        true);
}

// ---- call --------------------------------------------------------------------------------

bool ParseSession(const std::string& name, ComValue* function, ComValue* channel) {
  ComValue_Clear(function);
  ComValue_Clear(channel);
  struct Known {
    const char* m_Name;
    const char* m_Function;
    const char* m_Channel;
  };
  static const Known known[] = {
      {"Services", "STRING(Services)", "UI8(0)"},
      {"WLOG", "STRING(WLOG)", "STRING(HNDL)"},
      {"Alarms", "STRING(Alarms)", "UI8(0)"},
      {"Displays", "STRING(Displays)", "UI8(1)"},
  };
  for (const Known& k : known) {
    if (name == k.m_Name) return ComValue_Parse(k.m_Function, function) > 0 && ComValue_Parse(k.m_Channel, channel) > 0;
  }
  uint8_t uuid[uuid_OutputSize];
  if (uuid_Parse(uuid, name.c_str()) == 0) {
    ComValue_SetUUID(function, uuid);
    ComValue_SetUInt8(channel, 0);
    return true;
  }
  const size_t slash = name.find(")/");
  if (slash == std::string::npos) return false;
  return ComValue_Parse(name.substr(0, slash + 1).c_str(), function) > 0 &&
         ComValue_Parse(name.substr(slash + 2).c_str(), channel) > 0;
}

int Service::CallCallback(void* context, int event, ComMessage* /*message*/, ComMessage* related, uint64_t /*now*/) {
  auto* self = static_cast<Service*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    json_t* doc = ComMessage_ReadJSON(related);
    if (doc == nullptr) {
      Emit(json_pack("{s:s}", "error", "answer is not JSON"));
      self->m_CallStatus = 1;
    } else {
      json_t* code = json_object_get(doc, "code");
      self->m_CallStatus = json_is_integer(code) && json_integer_value(code) == 0 ? 0 : 1;
      if (self->m_Options.m_Repeat > 1) {
        json_decref(doc);
      } else {
        Emit(doc);
      }
    }
    self->m_Latencies.push_back(NowUs() - self->m_CallStarted);
    if (static_cast<int>(self->m_Latencies.size()) >= self->m_Options.m_Repeat || self->m_CallStatus != 0) {
      self->m_CallDone = true;
    } else {
      // The next round trip: a new request (new id) as soon as this one is answered.
      self->m_CallSent = false;
      self->m_CallIdSet = false;
    }
    return 1;
  }
  if (event == ComMessage_Event_REMOVED && !self->m_CallDone) {
    // No answer within the request's time-out (the transport already repeated it): the
    // next connection tries again.
    self->m_CallSent = false;
  }
  return 0;
}

bool Service::SendCall() {
  ComValue function{}, channel{};
  if (!ParseSession(m_Options.m_Args[0], &function, &channel)) return false;
  if (m_CallSession == nullptr) m_CallSession = OpenSession(m_Central, &function, &channel, &m_ControllerNetwork);
  dIdeSession* s = m_CallSession;
  if (s == nullptr) return false;
  ComMessage* m = nullptr;
  if (dIdeSession_CreateMessage(s, nullptr, ComMessage_Type_Request, m_Options.m_Args[1].c_str(), -1, &m) != 0)
    return false;
  // A request sent again on a new connection keeps its id: the controller recognises the
  // repetition and answers from its kept answer instead of running the command twice.
  if (m_CallIdSet) m->id = m_CallId;
  m_CallId = m->id;
  m_CallIdSet = true;
  m->content = ComMessage_Content_JSON;
  const std::string& arg = m_Options.m_Args.size() > 2 ? m_Options.m_Args[2] : std::string("{}");
  Buffer_AddBuffer(&m->body, arg.c_str(), static_cast<uint32_t>(arg.size() + 1));
  // A few repetitions within 20 s: the controller answers a repeated request from its
  // kept answer, so a commit or a delete still runs once.
  if (dIdeSession_SendMessage(s, m, 20000, 5, CallCallback, this) != 0) return false;
  m_CallSent = true;
  m_CallStarted = NowUs();
  if (m_FirstCall == 0) m_FirstCall = m_CallStarted;
  return true;
}

// One soak step once the controller is known; its exit status when the run is over, -1
// while it goes on.
int Service::StepSoak(uint64_t now) {
  if (!m_Soak) m_Soak = std::make_unique<Soak>(m_Options.m_Soak);
  if (m_Soak->Done(now)) return m_Soak->Finish();
  if (!m_Up || m_ControllerNetwork.m_Type == ComValue_Type_NONE || !m_Tcp || !m_Tcp->m_Socket) return -1;
  ComValue f{}, c{};
  if (m_SoakServices == nullptr && ParseSession("Services", &f, &c))
    m_SoakServices = OpenSession(m_Central, &f, &c, &m_ControllerNetwork);
  if (m_SoakLogic == nullptr && ParseSession("WLOG", &f, &c))
    m_SoakLogic = OpenSession(m_Central, &f, &c, &m_ControllerNetwork);
  if (m_SoakServices == nullptr || m_SoakLogic == nullptr) return -1;
  const SoakLink link{&m_Transport, m_Central, m_SoakServices, m_SoakLogic, m_Tcp->m_Socket->m_Fd};
  m_Soak->Step(link, now);
  return -1;
}

int Service::Run() {
  if (!PrepareKeys() || !Listen()) return 2;
  if (m_Mode == Mode::Soak) {
    std::string message;
    if (!Soak(m_Options.m_Soak).Valid(&message)) {
      fprintf(stderr, "%s\n", message.c_str());
      return 2;
    }
  }
  if (m_Mode == Mode::Call) {
    ComValue f{}, c{};
    if (!ParseSession(m_Options.m_Args[0], &f, &c)) {
      fprintf(stderr, "kivoctl: unknown session %s (see kivoctl help call)\n", m_Options.m_Args[0].c_str());
      return 2;
    }
    json_error_t error;
    json_t* arg = m_Options.m_Args.size() > 2 ? json_loads(m_Options.m_Args[2].c_str(), JSON_DECODE_ANY, &error) : json_object();
    if (arg == nullptr) {
      fprintf(stderr, "kivoctl: the argument is not JSON: %s\n", error.text);
      return 2;
    }
    json_decref(arg);
  }
  const uint64_t deadline = Now() + static_cast<uint64_t>(m_Options.m_Timeout) * 1000;
  while (!g_Stop) {
    const uint64_t now = Now();
    Accept();
    Step(now);
    if (m_Mode == Mode::Call) {
      if (m_CallDone) {
        if (m_Options.m_Repeat > 1 && !m_Latencies.empty()) {
          std::vector<uint64_t> sorted = m_Latencies;
          std::sort(sorted.begin(), sorted.end());
          const double seconds = static_cast<double>(NowUs() - m_FirstCall) / 1e6;
          Emit(json_pack("{s:i, s:f, s:f, s:I, s:i}", "round_trips", static_cast<int>(sorted.size()), "per_second",
                         seconds > 0 ? static_cast<double>(sorted.size()) / seconds : 0.0, "median_ms",
                         static_cast<double>(sorted[sorted.size() / 2]) / 1000.0, "max_ms",
                         static_cast<json_int_t>(sorted.back() / 1000),
                         "code_nonzero", m_CallStatus));
        }
        return m_CallStatus;
      }
      if (now >= deadline) {
        Emit(json_pack("{s:s}", "error", "no answer in time"));
        return 3;
      }
      if (m_Up && !m_CallSent && m_ControllerNetwork.m_Type != ComValue_Type_NONE && !SendCall()) {
        fprintf(stderr, "kivoctl: cannot send the request\n");
        return 2;
      }
    }
    if (m_Mode == Mode::Soak) {
      if (!m_Soak && now >= deadline) {
        Emit(json_pack("{s:s}", "error", "the controller did not come"));
        return 3;
      }
      if (m_Up || m_Soak) {
        const int rc = StepSoak(now);
        if (rc >= 0) return rc;
      }
    }
    pollfd p[2] = {{m_ListenFd, POLLIN, 0}, {m_Up && m_Tcp && m_Tcp->m_Socket ? m_Tcp->m_Socket->m_Fd : -1, POLLIN, 0}};
    poll(p, 2, 2);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string command = argc > 1 ? argv[1] : "help";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        fprintf(stderr, "kivoctl: %s needs a value\n", a.c_str());
        exit(2);
      }
      into = argv[++i];
    };
    if (a == "--listen") {
      value(options.m_Listen);
    } else if (a == "--keys") {
      value(options.m_Keys);
    } else if (a == "--dst") {
      value(options.m_Dst);
    } else if (a == "--timeout") {
      std::string t;
      value(t);
      options.m_Timeout = atoi(t.c_str());
    } else if (a == "--repeat") {
      std::string t;
      value(t);
      options.m_Repeat = std::max(1, atoi(t.c_str()));
    } else if (a == "--seconds" || a == "--limit-ms" || a == "--json-bytes") {
      std::string t;
      value(t);
      const long n = atol(t.c_str());
      if (n <= 0) {
        fprintf(stderr, "kivoctl: %s wants a positive number, not %s\n", a.c_str(), t.c_str());
        return 2;
      }
      if (a == "--seconds") options.m_Soak.m_Seconds = static_cast<int>(n);
      if (a == "--limit-ms") options.m_Soak.m_LimitMs = static_cast<uint64_t>(n);
      if (a == "--json-bytes") options.m_Soak.m_JsonBytes = static_cast<uint32_t>(std::min(n, 64L << 20));
    } else if (a == "--cases") {
      std::string t;
      value(t);
      for (size_t start = 0; start <= t.size();) {
        const size_t comma = std::min(t.find(',', start), t.size());
        if (comma > start) options.m_Soak.m_Cases.push_back(t.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--verbose") {
      options.m_Verbose = true;
    } else if (a == "--help" || a == "-h") {
      options.m_Args.insert(options.m_Args.begin(), command);
      command = "help";
    } else {
      options.m_Args.push_back(a);
    }
  }
  if (command == "help" || command == "--help" || command == "-h") {
    const std::string topic = options.m_Args.empty() ? "" : options.m_Args[0];
    fputs(topic == "serve"   ? kServeHelp
          : topic == "watch" ? kWatchHelp
          : topic == "call"  ? kCallHelp
          : topic == "keys"  ? kKeysHelp
          : topic == "soak"  ? kSoakHelp
                             : kUsage,
          stdout);
    return 0;
  }
  Mode mode = Mode::Serve;
  const bool keysOnly = command == "keys";
  if (keysOnly) {
  } else if (command == "serve") {
    mode = Mode::Serve;
  } else if (command == "watch") {
    mode = Mode::Watch;
  } else if (command == "soak") {
    mode = Mode::Soak;
  } else if (command == "call") {
    mode = Mode::Call;
    if (options.m_Args.size() < 2 || options.m_Args.size() > 3) {
      fputs(kCallHelp, stderr);
      return 2;
    }
  } else {
    fputs(kUsage, stderr);
    return 2;
  }
  if (keysOnly && !options.m_Args.empty()) {
    fputs(kKeysHelp, stderr);
    return 2;
  }
  if (!keysOnly && (mode != Mode::Call) && !options.m_Args.empty()) {
    fputs(mode == Mode::Serve ? kServeHelp : mode == Mode::Soak ? kSoakHelp : kWatchHelp, stderr);
    return 2;
  }
  // Our lines keep standard output; the libraries' own log goes to standard error with
  // --verbose and nowhere otherwise.
  g_Out = fdopen(dup(STDOUT_FILENO), "w");
  int sink = options.m_Verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  fflush(stdout);
  dup2(sink, STDOUT_FILENO);
  close(sink);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  options.m_Soak.m_Out = g_Out;
  Service service(mode, options);
  g_Service = &service;
  int rc = keysOnly ? service.Keys() : service.Run();
  fflush(g_Out);
  return rc;
}
