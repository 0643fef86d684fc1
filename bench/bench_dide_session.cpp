// JSON request/answer round trips per second between two complete dIde stacks (link,
// network, transport, device, session) over loopback TCP, driven by the real scheduler
// with its pause on: each stack's link and transport run in a priority task, as the cloud
// client's do, beside the ordinary tasks "Scheduler" and "wBusHandler". One request is in
// flight at a time (each answer sends the next), so the figure is latency-bound: a
// request, its answer and the confirmation of the answer per round trip. Plain sessions
// and an encrypted sub-session (AES bodies after the "Encrypt" handshake) are measured.
// Target: at least 1,000 round trips per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "net/tcpclient.hpp"
#include "dide/transport.hpp"
#include "foundation/clock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/timers.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"
#include "foundation/log_quiet.hpp"

namespace {

// Each text serves twice: as the device's address and as the ID of its key, which Lookup compares
// character by character.
const char kIdA[] = "be5c0000-0000-4000-8000-00000000000a";
const char kIdB[] = "be5c0000-0000-4000-8000-00000000000b";

struct BenchStack {
  TCPClient* m_Port = nullptr;
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  dIdeDevice* m_Device = nullptr;
  StateMachineTask* m_Task = nullptr;
};

// One scheduler task moves a whole stack, the link first and then the transport, with the same
// `now` for both.
void StackWork(StateMachineTask* task, uint64_t now) {
  auto* s = static_cast<BenchStack*>(task->m_Context);
  dIdeLink_Work(&s->m_Link, now);
  dIdeTransport_Work(&s->m_Transport, now);
}

// Reads 36-character UUID text with two counters: i for bytes, j for characters. A dash moves j
// alone; a hex pair moves it by two, once in the body and once in the loop header. For kIdA the
// first pair "be" gives u[0] = 0xbe and j = 2, and after four bytes j = 8 is the first dash. The
// text must be well formed, as the result of sscanf is not checked.
ComValue Uuid(const char* text) {
  uint8_t u[16];
  for (int i = 0, j = 0; i < 16; ++j) {
    if (text[j] == '-') continue;
    unsigned v = 0;
    std::sscanf(text + j, "%2x", &v);
    u[i++] = static_cast<uint8_t>(v);
    ++j;
  }
  ComValue v{};
  ComValue_SetUUID(&v, u);
  return v;
}

// Key pairs by stack, 0 for A and 1 for B. DeviceKey makes them on first use and they are kept for
// later rigs, so key generation is paid for once per process.
ComPrivateKey* g_Keys[2] = {nullptr, nullptr};
ComPublicKey* g_Public[2] = {nullptr, nullptr};

// Hands out a pointer to the shared record, not a copy. Until DeviceKey has filled the table, a
// lookup ends in -1.
int Lookup(void*, const char* uuidText, int, ComPublicKey** out) {
  for (int i = 0; i < 2; ++i) {
    if (g_Public[i] != nullptr && std::strcmp(g_Public[i]->m_IDText, uuidText) == 0) {
      *out = g_Public[i];
      return 0;
    }
  }
  return -1;
}

// A key record for a device to own (the device frees it).
ComPrivateKey* DeviceKey(int i) {
  if (g_Keys[i] == nullptr) {
    ComPrivateKey_InitializePtr(nullptr, &g_Keys[i]);
    ComPrivateKey_SetID(g_Keys[i], i == 0 ? kIdA : kIdB);
    ComPrivateKey_GenerateKey(g_Keys[i], ComKey_Size_1024);
    ComPublicKey_InitializePtr(nullptr, &g_Public[i]);
    ComPrivateKey_ExportPublicKey(g_Keys[i], g_Public[i]);
  }
  // The device frees its key, so it must not get the cached one. Writing the key to bytes and
  // reading it back gives an independent copy; `n` goes in as the buffer's capacity and comes back
  // as the length used. The ID is then set on the copy explicitly.
  uint8_t bytes[4096];
  size_t n = sizeof(bytes);
  ComPrivateKey* copy = nullptr;
  ComPrivateKey_ToBytes(g_Keys[i], bytes, &n);
  ComPrivateKey_InitializePtr(nullptr, &copy);
  ComPrivateKey_FromBytes(copy, bytes, n);
  ComPrivateKey_SetID(copy, i == 0 ? kIdA : kIdB);
  return copy;
}

// Two stacks joined by one loopback connection, with a client session on A and a server session on
// B. Everything runs on the caller's thread by way of the scheduler. m_Failed is never cleared, so
// after one failure the later RoundTrips calls return false as well.
struct Rig {
  BenchStack m_A, m_B;
  int m_Listener = -1;
  dIdeSession* m_Client = nullptr;
  dIdeSession* m_Server = nullptr;
  uint64_t m_Answers = 0;
  uint64_t m_Sent = 0;
  bool m_Failed = false;

  // The server's side of a round trip: answers a request with {"ok":1}. json_pack returns a new
  // reference, which passes to the caller through `out`.
  static int Handler(void*, ComMessage*, json_t*, json_t** out) {
    *out = json_pack("{s:i}", "ok", 1);
    return 0;
  }
  static int SpawnHook(LinkedList*, int32_t, EventHook*, void*) { return 1; }
  static int OnAnswer(void* c, int event, ComMessage*, ComMessage*, uint64_t) {
    auto* rig = static_cast<Rig*>(c);
    if (event == ComMessage_Event_RESPONSE) {
      // Counting comes before sending: the answer closes one round trip and SendOne opens the next
      // from inside this callback. That keeps the chain going without the measuring loop and holds
      // it at one request in flight.
      rig->m_Answers++;
      rig->SendOne();
      return 1;
    }
    if (event == ComMessage_Event_TIMEOUT) rig->m_Failed = true;
    return 0;
  }

  void SendOne() {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(m_Client, nullptr, ComMessage_Type_Request, "GetData", -1, &m) != 0) {
      m_Failed = true;
      return;
    }
    m->content = ComMessage_Content_JSON;
    static const char body[] = "{\"point\":\"temperature\"}";
    // sizeof includes the terminating zero, so 24 bytes go out for 23 characters of JSON.
    Buffer_AddBuffer(&m->body, body, sizeof(body));
    if (dIdeSession_SendMessage(m_Client, m, 2000, 1, OnAnswer, this) != 0) {
      // The message already exists when sending fails, so it is marked REMOVE rather than freed
      // here.
      m->state = ComMessage_State_REMOVE;
      m_Failed = true;
      return;
    }
    m_Sent++;
  }

  // Connects the two links, builds the layers on them from the bottom up, then opens the sessions.
  // A false return can leave the rig half built, so callers run Dispose in either case.
  bool Build(bool encrypted) {
    StateMachineWorker_Reset();
    Scheduler_Initialize();
    wBusHandler_InitializeGlobal();
    StateMachineWorker_ResetThrottle();
    dIdeSession_SetKeyLookup(nullptr, Lookup);

    m_Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Port 0 in the address lets the kernel choose a free one, and getsockname writes it back into
    // `a` for the client to connect to.
    if (m_Listener < 0 || bind(m_Listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(m_Listener, 1) != 0 || getsockname(m_Listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    uint64_t now = SystemMonotonicMS(nullptr);
    if (TCPClient_InitializePtr("127.0.0.1", ntohs(a.sin_port), &m_A.m_Port) != 0) return false;
    dIdeLink_Internal_Initialize(&m_A.m_Link, m_A.m_Port, TCPClient_PortConnect, TCPClient_PortRead,
                                 TCPClient_PortWrite, TCPClient_PortDisconnect, now);
    // The kernel completes a loopback connection from the listen queue before anyone accepts it,
    // so A can finish connecting here and B can accept afterwards on the same thread. There are at
    // most 500 tries with a pause of about 1 ms between them.
    for (int i = 0; i < 500 && !m_A.m_Link.m_Connected; ++i) {
      dIdeLink_Work(&m_A.m_Link, SystemMonotonicMS(nullptr));
      if (!m_A.m_Link.m_Connected) poll(nullptr, 0, 1);
    }
    if (!m_A.m_Link.m_Connected) return false;
    // Non-blocking, because both stacks share one thread and a read that waited on B would also
    // stop A from sending.
    int fd = accept4(m_Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (TCPClient_InitializePtr("127.0.0.1", 0, &m_B.m_Port) != 0 || TCPClient_Attach(m_B.m_Port, fd) != 0) {
      close(fd);
      return false;
    }
    // B's socket is already connected, so its link gets read and write functions but none to
    // connect or disconnect.
    dIdeLink_Internal_Initialize(&m_B.m_Link, m_B.m_Port, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr,
                                 now);

    ComValue network{};
    ComValue_SetString(&network, "bench", 0);
    ComValue ids[2] = {Uuid(kIdA), Uuid(kIdB)};
    BenchStack* stacks[2] = {&m_A, &m_B};
    for (int i = 0; i < 2; ++i) {
      BenchStack* s = stacks[i];
      dIdeNetwork_Initialize(&s->m_Network);
      s->m_Network.m_RequestState = 0;
      dIdeNetwork_BindLink(&s->m_Network, &s->m_Link);
      dIdeTransport_Initialize(&s->m_Transport);
      dIdeTransport_BindNetwork(&s->m_Transport, &s->m_Network);
      if (dIdeTransport_CreateDevice(&s->m_Transport, &network, &ids[i], &s->m_Device) != 0) return false;
      // Plain sessions run without a device key. In an encrypted run the device takes ownership of
      // the copy.
      if (encrypted) s->m_Device->m_PrivateKey = DeviceKey(i);
      s->m_Task = StateMachineWorker_CreatePrio(s, StackWork);
      if (s->m_Task == nullptr) return false;
    }
    ComValue fn{}, ch{};
    ComValue_SetString(&fn, "WLOG", 0);
    ComValue_SetString(&ch, "HNDL", 0);
    // The client names B's device as its peer, while the server session is given none. Both use
    // the same function and channel values.
    if (dIdeDevice_CreateSession(m_A.m_Device, nullptr, &fn, &ch, &ids[1], &m_Client) != 0) return false;
    if (dIdeDevice_CreateSession(m_B.m_Device, nullptr, &fn, &ch, nullptr, &m_Server) != 0) return false;
    ComMessage_FuncOut_Bind(&m_Server->m_FuncOut, nullptr, nullptr, nullptr, Handler);
    dIdeSession_AddEventHook(m_Server, dIdeSession_Event_NewEncryptSpawn, nullptr, SpawnHook);
    if (encrypted) {
      // The client asks for encryption, and the scheduler then runs both stacks until the
      // handshake is complete. It happens during set-up, so its cost is not in the round-trip
      // figures; after ten seconds the set-up counts as failed.
      m_Client->m_EncryptionState = dIdeSession_Encryption_Wanted;
      auto start = std::chrono::steady_clock::now();
      while (m_Client->m_EncryptionState != dIdeSession_Encryption_Established) {
        StateMachineWorker_Work();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return false;
      }
    }
    return true;
  }

  // Runs the scheduler until `count` more answers came back; false on a time-out.
  bool RoundTrips(uint64_t count) {
    uint64_t target = m_Answers + count;
    // Equal counts mean that nothing is in flight and the chain needs a first request. Otherwise
    // the last answer has already sent the next one: after a first call for 20, m_Answers is 20
    // and m_Sent is 21, so a second call just waits. Sending here regardless would put two
    // requests in flight.
    if (m_Sent == m_Answers) SendOne();
    auto start = std::chrono::steady_clock::now();
    while (m_Answers < target && !m_Failed) {
      StateMachineWorker_Work();
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) return false;
    }
    return !m_Failed;
  }

  // Takes the rig down from the top: sessions, transport, network, port, and after both stacks the
  // shared handlers and the scheduler. The checks for null and -1 let it run after a Build that
  // stopped halfway.
  void Dispose() {
    for (BenchStack* s : {&m_A, &m_B}) {
      // Takes the first session again and again, so the loop relies on dIdeSession_Dispose
      // removing it from the device's list.
      while (s->m_Device != nullptr && s->m_Device->m_Sessions.m_Count > 0)
        dIdeSession_Dispose(static_cast<dIdeSession*>(s->m_Device->m_Sessions.m_First->m_Value));
      dIdeTransport_Dispose(&s->m_Transport);
      dIdeNetwork_Dispose(&s->m_Network);
      if (s->m_Port) TCPClient_DisposePtr(s->m_Port);
      s->m_Port = nullptr;
    }
    if (m_Listener >= 0) close(m_Listener);
    wBusHandler_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    dIdeSession_SetKeyLookup(nullptr, nullptr);
  }
};

// The stacks log every session and transport event; while they run, standard output
// goes to /dev/null (the reporter and the summary print outside).

void BM_RoundTrips(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  LogQuiet quiet;
  Rig rig;
  if (!rig.Build(encrypted)) {
    rig.Dispose();
    state.SkipWithError("stacks could not be set up");
    return;
  }
  rig.RoundTrips(20);  // warm-up: keep-alives and first answers out of the way
  // The warm-up leaves one request in flight, so the first timed iteration waits for an answer to
  // a request sent earlier. Each iteration still accounts for one further answer, and the rate
  // uses the difference from this count.
  uint64_t before = rig.m_Answers;
  for (auto _ : state) {
    if (!rig.RoundTrips(1)) {
      state.SkipWithError("a request timed out");
      break;
    }
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(rig.m_Answers - before), benchmark::Counter::kIsRate);
  state.counters["pause_us"] = g_StateMachineWorker.m_SleepUs;
  rig.Dispose();
}
BENCHMARK(BM_RoundTrips)->Arg(0)->Arg(1)->ArgName("encrypted")->UseRealTime()->Unit(benchmark::kMicrosecond);

// The figure asked for, in plain text: round trips in a fixed wall-clock window.
void PrintSummary() {
  const bool smoke = std::getenv("KIVO_BENCH_SMOKE") != nullptr;
  const double seconds = smoke ? 0.2 : 3.0;
  for (int encrypted = 0; encrypted < 2; ++encrypted) {
    double rate = 0, passes = 0;
    unsigned pause = 0;
    bool built = false;
    {
      LogQuiet quiet;
      Rig rig;
      built = rig.Build(encrypted != 0);
      if (built) {
        // The result needs no check: a failure stays set in the rig, so the loop below ends at
        // once with `elapsed` still 0 and the printed rate stays 0.
        rig.RoundTrips(20);
        uint64_t before = rig.m_Answers;
        uint64_t passesBefore = g_StateMachineWorker.m_TotalPasses;
        auto t0 = std::chrono::steady_clock::now();
        double elapsed = 0;
        // The clock is read after each ten round trips, so the window runs slightly over
        // `seconds`. The rate divides by the time really elapsed: 3,300 answers in 3.3 s give
        // 1,000 per second.
        while (elapsed < seconds && rig.RoundTrips(10)) {
          elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        if (elapsed > 0) {
          rate = static_cast<double>(rig.m_Answers - before) / elapsed;
          passes = static_cast<double>(g_StateMachineWorker.m_TotalPasses - passesBefore) / elapsed;
        }
        // Read while the scheduler is still set up, since Dispose below tears it down.
        pause = static_cast<unsigned>(g_StateMachineWorker.m_SleepUs);
      }
      rig.Dispose();
    }
    if (!built) {
      std::printf("dIde session round trips (%s): stacks could not be set up\n", encrypted ? "encrypted" : "plain");
      continue;
    }
    std::printf(
        "dIde session round trips over loopback TCP (%s): %.0f per second (target >= 1000), %.0f scheduler passes/s, "
        "pause %u us\n",
        encrypted ? "AES sub-session" : "plain", rate, passes, pause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
