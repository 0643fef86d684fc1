// JSON command round trips from a central-service stack over loopback TCP to a service
// session of the controller, through the cloud client's link and network layer, the bus
// interfaces "Cloud" and "BUS", the shared transport and the device, and the answer
// {"code","data"} back the same way. Time is the real monotonic clock.
//   - BM_CloudJsonRoundTrip: the cloud stack alone, stepped by the benchmark in one process
//     (what the stack costs, without a scheduler).
//   - BM_SettledControllerCloudCommand: the whole controller (its core, applications and
//     tasks, the scheduler with its pause settled), the central service in a child process
//     of its own on the other end of the controller's cloud connection; "Services" "list"
//     requests one after the other, each timed from the request out until its answer is in.
//     Rate, median and p99 with their goals (median < 2 ms, p99 < 5 ms, >= 1,000/s).
// The installed program against kivoctl (with its idle CPU, wake-ups and memory) is
// measured by bench/cloud_controller.sh.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "bench_controller.hpp"
#include "bench_goal.hpp"
#include "cloud/cloudclient.hpp"
#include "core/kivocore.hpp"
#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_quiet.hpp"
#include "net/tcpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/dide_stacks.hpp"

namespace {

bool Smoke() {
  const char* smoke = getenv("KIVO_BENCH_SMOKE");
  return smoke && strcmp(smoke, "1") == 0;
}

uint64_t NowMs() {
  uint64_t t = 0;
  SystemMonotonicMS(&t);
  return t;
}

ComValue ValueOf(const char* text) {
  ComValue v{};
  ComValue_Parse(text, &v);
  return v;
}

// The central service's end of a cloud connection: a dIde stack on an accepted socket and
// sessions to the controller's services.
struct CentralPeer {
  dide_test::Stack m_Stack;
  TCPClient* m_Port = nullptr;
  ComValue m_Network{};
  std::vector<dIdeSession*> m_Sessions;
  bool m_Answered = false;
  int m_Code = -1;  // the answer's "code"; -1 when it had none

  static int Answered(void* context, int event, ComMessage*, ComMessage* response, uint64_t) {
    if (event != ComMessage_Event_RESPONSE) return 0;
    auto* peer = static_cast<CentralPeer*>(context);
    peer->m_Answered = true;
    peer->m_Code = -1;
    const Buffer* b = response ? &response->body : nullptr;
    if (b && b->m_Buffer && b->m_BytesLeft > 1) {  // {"code":N,"data":...} and its NUL
      json_t* answer = json_loadb(reinterpret_cast<const char*>(b->m_ReadPtr), b->m_BytesLeft - 1, 0, nullptr);
      json_t* code = json_object_get(answer, "code");
      if (json_is_integer(code)) peer->m_Code = static_cast<int>(json_integer_value(code));
      json_decref(answer);
    }
    return 1;
  }

  // False when the socket cannot be taken over.
  bool Attach(int fd, const ComValue& network, const ComValue& central) {
    int one = 1;  // small frames: no delayed-acknowledgement stalls
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    m_Network = network;
    m_Stack.Build(network, central);
    dIdeTransport_SetNow(&m_Stack.m_Transport, NowMs());  // messages are stamped with the transport's time
    ComValue_Clear(&m_Stack.m_Device->network);
    if (TCPClient_InitializePtr("127.0.0.1", 0, &m_Port) != 0 || TCPClient_Attach(m_Port, fd) != 0) return false;
    dIdeLink_Internal_Initialize(&m_Stack.m_Link, m_Port, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr,
                                 NowMs());
    m_Stack.BindLink();
    return true;
  }

  // A session to the controller's service `function`/`channel` (value texts), or null.
  dIdeSession* Open(const char* function, const char* channel) {
    const ComValue f = ValueOf(function), c = ValueOf(channel);
    dIdeSession* s = nullptr;
    dIdeDevice_CreateSession(m_Stack.m_Device, nullptr, &f, &c, &m_Network, &s);
    if (s) m_Sessions.push_back(s);
    return s;
  }

  ~CentralPeer() {
    for (dIdeSession* s : m_Sessions) dIdeSession_Dispose(s);
    m_Stack.Dispose();
    if (m_Port) TCPClient_DisposePtr(m_Port);
  }

  int Fd() const { return m_Port && m_Port->m_Socket ? m_Port->m_Socket->m_Fd : -1; }

  void Step(uint64_t now) {
    dIdeLink_Work(&m_Stack.m_Link, now);
    dIdeTransport_Work(&m_Stack.m_Transport, now);
    dIdeLink_Work(&m_Stack.m_Link, now);
  }

  // One request with the JSON argument {} and its answer; false when none with code 0
  // came within `limitMs`. `between` runs after every step that found no answer yet.
  bool RoundTrip(dIdeSession* session, const char* method, uint64_t limitMs, const std::function<void()>& between) {
    ComMessage* m = nullptr;
    if (!session || dIdeSession_CreateMessage(session, nullptr, ComMessage_Type_Request, method, -1, &m) != 0)
      return false;
    m->content = ComMessage_Content_JSON;
    Buffer_AddBuffer(&m->body, "{}", 3);
    m_Answered = false;
    if (dIdeSession_SendMessage(session, m, 2000, 1, Answered, this) != 0) return false;
    const uint64_t limit = NowMs() + limitMs;
    while (!m_Answered && NowMs() < limit) {
      Step(NowMs());
      if (!m_Answered) between();
    }
    return m_Answered && m_Code == 0;
  }
};

int Handler(void*, ComMessage*, json_t*, json_t** reply) {
  *reply = json_pack("[{s:s, s:b}]", "name", "Logics", "enabled", 1);
  return 0;
}

// The cloud stack alone: the cloud client, the bus handler and the peer stepped in turn.
struct StackBench {
  dide_test::TcpListener m_Listener;
  CentralPeer m_Peer;
  dIdeSession* m_Caller = nullptr;
  bool m_Ready = false;

  void StepController(uint64_t now) {
    CloudClient_Work(g_CloudClient, now);
    wBusHandler_Work(g_BusHandler, now);
    CloudClient_Work(g_CloudClient, now);
  }

  StackBench() {
    if (!m_Listener.Open()) return;
    StateMachineWorker_Reset();
    wBusHandler_InitializeGlobal();
    if (CloudClient_InitializeGlobal("50469327-0000-0000-0000-020000000001", "127.0.0.1", m_Listener.m_Port) != 0) return;
    const ComValue net = ValueOf("UUID(9ce12089-ce35-43c5-a99b-a779a61b585d)");
    const ComValue central = ValueOf("UUID(c513baf4-063a-4786-b5d7-63859641fc44)");
    ComValue f{}, c{};
    ComValue_SetString(&f, "Services", 0);
    ComValue_SetUInt8(&c, 0);
    if (CloudClient_NewNetwork(nullptr, &net, &g_CloudNetwork) != 0) return;
    CloudClientSession* service = nullptr;
    CloudClientNetwork_OpenServiceSession(g_CloudNetwork, "d811ca06-3763-471f-8145-76581cae2e25", &f, &c, Handler,
                                          nullptr, &service);
    int fd = -1;
    for (int i = 0; i < 50 && fd < 0; ++i) {
      CloudClient_Work(g_CloudClient, NowMs());
      fd = m_Listener.Accept(20);
    }
    if (fd < 0 || !m_Peer.Attach(fd, net, central)) return;
    m_Caller = m_Peer.Open("STRING(Services)", "UI8(0)");
    for (int i = 0; i < 200; ++i) {
      StepController(NowMs());
      m_Peer.Step(NowMs());
    }
    m_Ready = m_Caller != nullptr;
  }

  ~StackBench() {
    CloudClient_DisposeGlobal();
    wBusHandler_DisposeGlobal();
    StateMachineWorker_Dispose();
  }

  bool RoundTrip() {
    return m_Peer.RoundTrip(m_Caller, "list", 2000, [this] {
      StepController(NowMs());
      pollfd p{m_Peer.Fd(), POLLIN, 0};
      poll(&p, 1, 0);
    });
  }
};

void BM_CloudJsonRoundTrip(benchmark::State& state) {
  LogQuiet quiet;  // both stacks log every device they make: thousands of lines per run
  StackBench bench;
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

// What the central service's process and the controller's share (an anonymous shared
// mapping made before the fork).
constexpr int kMaxRounds = 5000;
struct Series {
  std::atomic<int> m_Count;   // rounds done so far
  std::atomic<int> m_Failed;  // a round had no answer with code 0 within its limit
  double m_Seconds;           // from the first request out to the last answer in
  double m_Us[kMaxRounds];
};
struct Rounds {
  std::atomic<int> m_Ready;  // the peer had its first answer: the link is up
  std::atomic<int> m_Go;     // the controller has settled: start timing
  std::atomic<int> m_Done;   // both series are over
  Series m_Single;           // a command whose answer is one frame
  Series m_Segmented;        // one whose answer is a segmented transfer
};

// `count` requests one after the other, each timed from the request out to the answer in.
void TimeSeries(CentralPeer& peer, dIdeSession* session, const char* method, int count, uint64_t limitMs,
                const std::function<void()>& wait, Series* series) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count && i < kMaxRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!peer.RoundTrip(session, method, limitMs, wait)) {
      series->m_Failed = 1;
      break;
    }
    series->m_Us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    series->m_Count = i + 1;
  }
  series->m_Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The central service's process: waits for the link and the go, then times both series.
// Its stack answers the controller's identifier request with the controller's own
// identifiers (every dIde network layer starts from them).
[[noreturn]] void CentralProcess(int fd, Rounds* rounds, int single, int segmented) {
  LogQuiet quiet;  // the controller's log is the one kept
  {
    CentralPeer peer;
    const ComValue central = ValueOf("UUID(c513baf4-063a-4786-b5d7-63859641fc44)");
    if (!peer.Attach(fd, g_KivoCore.m_Network, central)) _exit(2);
    // The logic service's overview (one frame) and the application registry's list (more
    // than a frame once the controller's applications are in it).
    dIdeSession* logic = peer.Open("STRING(WLOG)", "STRING(HNDL)");
    dIdeSession* services = peer.Open("STRING(Services)", "UI8(0)");
    auto wait = [&peer] {
      pollfd p{peer.Fd(), POLLIN, 0};
      poll(&p, 1, 1);
    };
    if (!peer.RoundTrip(logic, "GetOverviewData", 20000, wait)) _exit(3);
    rounds->m_Ready = 1;
    while (!rounds->m_Go) {
      peer.Step(NowMs());
      wait();
    }
    TimeSeries(peer, logic, "GetOverviewData", single, 2000, wait, &rounds->m_Single);
    TimeSeries(peer, services, "list", segmented, 5000, wait, &rounds->m_Segmented);
    rounds->m_Done = 1;
  }
  _exit(0);  // never the parent's exit handlers (its working directory is removed by them)
}

struct SeriesFigures {
  int m_Count;
  double m_Rate, m_MedianMs, m_P99Ms, m_MaxMs;
};

SeriesFigures FiguresOf(const Series& series) {
  const int n = series.m_Count;
  if (n <= 0) return SeriesFigures{0, 0, 0, 0, 0};
  std::vector<double> us(series.m_Us, series.m_Us + n);
  std::sort(us.begin(), us.end());
  const size_t p99 = std::min(us.size() - 1, us.size() * 99 / 100);
  return SeriesFigures{n, n / series.m_Seconds, us[us.size() / 2] / 1000.0, us[p99] / 1000.0, us.back() / 1000.0};
}

void BM_SettledControllerCloudCommand(benchmark::State& state) {
  // The controller's cloud client connects to our listener: the setting is in place before
  // the controller starts.
  static dide_test::TcpListener listener;
  static bool listening = false;
  if (!listening) {
    if (!listener.Open()) {
      state.SkipWithError("no loopback listener");
      return;
    }
    Args_Add("cloud_host", "127.0.0.1");
    Args_Add("cloud_port", std::to_string(listener.m_Port).c_str());
    listening = true;
  }
  if (!BenchController_Init()) {
    state.SkipWithError("no working directory");
    return;
  }
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    BenchController_Run(0.01);
    fd = listener.Accept(0);
  }
  if (fd < 0) {
    state.SkipWithError("the controller did not connect");
    return;
  }
  auto* rounds = static_cast<Rounds*>(
      mmap(nullptr, sizeof(Rounds), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (rounds == MAP_FAILED) {
    close(fd);
    state.SkipWithError("no shared memory");
    return;
  }
  new (rounds) Rounds{};
  fflush(stdout);
  const pid_t child = fork();
  if (child == 0) CentralProcess(fd, rounds, Smoke() ? 50 : 3000, Smoke() ? 2 : 10);
  close(fd);
  // The controller logs every command it is sent, to its file as the installed program does.
  const int log = BenchController_LogToFile();
  double settledIn = 0;
  bool ok = child > 0 && BenchController_RunUntil([&] { return rounds->m_Ready.load() != 0; }, 30);
  if (ok) {
    settledIn = BenchController_Settle(Smoke() ? 2.0 : 10.0);
    rounds->m_Go = 1;
    ok = BenchController_RunUntil([&] { return rounds->m_Done.load() != 0; }, 120);
  }
  const uint32_t pause = g_StateMachineWorker.m_SleepUs;
  const uint64_t passes = g_StateMachineWorker.m_TotalPasses;
  BenchController_LogBack(log);
  if (child > 0) {
    if (!ok) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  for (auto _ : state) {
  }
  const SeriesFigures single = FiguresOf(rounds->m_Single), segmented = FiguresOf(rounds->m_Segmented);
  const bool failed = rounds->m_Single.m_Failed || rounds->m_Segmented.m_Failed;
  munmap(rounds, sizeof(Rounds));
  if (!ok || failed || single.m_Count == 0) {
    const std::string why = !ok ? "the central service's process did not finish in time" : failed
                                ? "a request had no answer with code 0 in time" : "no round trips";
    state.SkipWithError(why.c_str());
    return;
  }
  state.counters["round_trips"] = single.m_Count;
  state.counters["round_trips_per_s"] = single.m_Rate;
  state.counters["median_ms"] = single.m_MedianMs;
  state.counters["p99_ms"] = single.m_P99Ms;
  state.counters["max_ms"] = single.m_MaxMs;
  state.counters["segmented_median_ms"] = segmented.m_MedianMs;
  state.counters["settled_in_s"] = settledIn;
  state.counters["pause_us"] = pause;
  state.counters["passes"] = static_cast<double>(passes);
  char detail[240];
  snprintf(detail, sizeof detail,
           "WLOG GetOverviewData, %d round trips one after the other: %.0f/s, median %.3f ms, p99 %.3f ms, max %.3f ms "
           "(pause %u us, settled in %.1f s)",
           single.m_Count, single.m_Rate, single.m_MedianMs, single.m_P99Ms, single.m_MaxMs, pause, settledIn);
  Bench_Goal("cloud command, settled controller, median", single.m_MedianMs, 3, " ms", Bench_GoalIs::AtMost, 2.0,
             detail);
  Bench_Goal("cloud command, settled controller, p99", single.m_P99Ms, 3, " ms", Bench_GoalIs::AtMost, 5.0, detail);
  Bench_Goal("cloud command, settled controller, rate", single.m_Rate, 0, "/s", Bench_GoalIs::AtLeast, 1000.0,
             detail);
  // Not a goal: a segmented answer is paced by the transfer's own steps.
  printf("cloud command with a segmented answer (Services list), settled controller: %d round trips, median %.1f ms, "
         "p99 %.1f ms\n", segmented.m_Count, segmented.m_MedianMs, segmented.m_P99Ms);
  fflush(stdout);
}
BENCHMARK(BM_SettledControllerCloudCommand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
