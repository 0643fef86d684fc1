// JSON command round trips through the controller's cloud stack in one process: a request
// from a central-service stack over loopback TCP reaches a service session on the cloud
// network through the cloud client's link and network layer, the bus interfaces "Cloud"
// and "BUS", the shared transport and the device, and the answer {"code","data"} goes back
// the same way. Time is the real monotonic clock. Reported: round trips per second and the
// median latency (µs). The whole controller (kivoctl against the program, with its idle
// CPU, wake-ups and memory) is measured by bench/cloud_controller.sh.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "cloud/cloudclient.hpp"
#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "net/tcpclient.hpp"
#include "foundation/clock.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/dide_stacks.hpp"

namespace {

int Handler(void*, ComMessage*, json_t*, json_t** reply) {
  *reply = json_pack("[{s:s, s:b}]", "name", "Logics", "enabled", 1);
  return 0;
}

struct Bench {
  dide_test::TcpListener m_Listener;
  dide_test::Stack m_Peer;
  TCPClient* m_Port = nullptr;
  dIdeSession* m_Caller = nullptr;
  bool m_Answered = false;
  bool m_Ready = false;

  static int Answered(void* context, int event, ComMessage*, ComMessage*, uint64_t) {
    if (event == ComMessage_Event_RESPONSE) static_cast<Bench*>(context)->m_Answered = true;
    return event == ComMessage_Event_RESPONSE ? 1 : 0;
  }

  uint64_t Now() {
    uint64_t t = 0;
    SystemMonotonicMS(&t);
    return t;
  }

  void Step() {
    const uint64_t now = Now();
    CloudClient_Work(g_CloudClient, now);
    wBusHandler_Work(g_BusHandler, now);
    CloudClient_Work(g_CloudClient, now);
    dIdeLink_Work(&m_Peer.m_Link, now);
    dIdeTransport_Work(&m_Peer.m_Transport, now);
    dIdeLink_Work(&m_Peer.m_Link, now);
  }

  Bench() {
    if (!m_Listener.Open()) return;
    StateMachineWorker_Reset();
    wBusHandler_InitializeGlobal();
    if (CloudClient_InitializeGlobal("50469327-0000-0000-0000-020000000001", "127.0.0.1", m_Listener.m_Port) != 0) return;
    ComValue net{}, central{}, f{}, c{};
    ComValue_Parse("UUID(9ce12089-ce35-43c5-a99b-a779a61b585d)", &net);
    ComValue_Parse("UUID(c513baf4-063a-4786-b5d7-63859641fc44)", &central);
    ComValue_SetString(&f, "Services", 0);
    ComValue_SetUInt8(&c, 0);
    if (CloudClient_NewNetwork(nullptr, &net, &g_CloudNetwork) != 0) return;
    CloudClientSession* service = nullptr;
    CloudClientNetwork_OpenServiceSession(g_CloudNetwork, "d811ca06-3763-471f-8145-76581cae2e25", &f, &c, Handler,
                                          nullptr, &service);
    int fd = -1;
    for (int i = 0; i < 50 && fd < 0; ++i) {
      CloudClient_Work(g_CloudClient, Now());
      fd = m_Listener.Accept(20);
    }
    if (fd < 0) return;
    int one = 1;  // small frames: no delayed-acknowledgement stalls
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_Peer.Build(net, central);
    ComValue_Clear(&m_Peer.m_Device->network);
    m_Peer.m_Network.m_RequestState = 0;
    if (TCPClient_InitializePtr("127.0.0.1", 0, &m_Port) != 0 || TCPClient_Attach(m_Port, fd) != 0) return;
    dIdeLink_Internal_Initialize(&m_Peer.m_Link, m_Port, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr,
                                 Now());
    m_Peer.BindLink();
    dIdeDevice_CreateSession(m_Peer.m_Device, nullptr, &f, &c, &net, &m_Caller);
    for (int i = 0; i < 200; ++i) Step();
    m_Ready = m_Caller != nullptr;
  }

  ~Bench() {
    if (m_Caller) dIdeSession_Dispose(m_Caller);
    m_Peer.Dispose();
    if (m_Port) TCPClient_DisposePtr(m_Port);
    CloudClient_DisposeGlobal();
    wBusHandler_DisposeGlobal();
    StateMachineWorker_Dispose();
  }

  // One request and its answer; false when none came within 2 s.
  bool RoundTrip() {
    ComMessage* m = nullptr;
    if (dIdeSession_CreateMessage(m_Caller, nullptr, ComMessage_Type_Request, "list", -1, &m) != 0) return false;
    m->content = ComMessage_Content_JSON;
    Buffer_AddBuffer(&m->body, "{}", 3);
    m_Answered = false;
    if (dIdeSession_SendMessage(m_Caller, m, 2000, 1, Answered, this) != 0) return false;
    const uint64_t limit = Now() + 2000;
    while (!m_Answered && Now() < limit) {
      Step();
      if (!m_Answered) {
        pollfd p[2] = {{(m_Port && m_Port->m_Socket ? m_Port->m_Socket->m_Fd : -1), POLLIN, 0}, {-1, POLLIN, 0}};
        poll(p, 1, 0);
      }
    }
    return m_Answered;
  }
};

void BM_CloudJsonRoundTrip(benchmark::State& state) {
  Bench bench;
  if (!bench.m_Ready) {
    state.SkipWithError("no loopback stack");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!bench.RoundTrip()) {
      state.SkipWithError("no answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_CloudJsonRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
