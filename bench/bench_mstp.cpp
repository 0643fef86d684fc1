// MS/TP token rotation on the shared test line (tools/mstp-bus, paced at the line speed):
// 3 and 8 of our stations at 38400 and 115200 baud pass the token with nothing to send.
// The stations are the data-link block's own priority tasks in the whole controller
// (bench_controller.hpp), whose pause has settled first; they wake on their line and on
// their turnaround's end like any other task. Reported per case: the rotation time
// (median, mean, worst over the window) next to the standard's bound, which no station
// can beat (each hop one 8-byte Token frame plus the 40-bit turnaround), the ratio of the
// median to it (goal: at most 1.1), the stations' own answer time (last byte of the token
// heard to the next token written, against the 40 bit times), and the CPU of the
// controller process (its other tasks included) and of the line tool.
//
// On a pseudo-terminal every write reaches the reader through a kernel worker, and on a
// virtual machine whose idle processors halt, waking that worker and the reader costs tens
// of microseconds per byte that no serial line has. The goal run therefore holds the
// processors out of deep idle states (/dev/cpu_dma_latency at 0, as latency benchmarks do;
// root only) while it measures; the same case without the hold is printed next to it.
// 400 rotations per case and run; KIVO_BENCH_SMOKE=1: 20.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_clocks.hpp"
#include "bench_controller.hpp"
#include "bench_goal.hpp"
#include "bench_paced_line.hpp"
#include "fieldbus/mstp.hpp"
#include "fieldbus/mstp_block.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "foundation/serialport.hpp"
#include "runtime/scheduler.hpp"

namespace {

// CPU seconds a child has used so far (utime + stime from /proc).
double ChildCpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');
  if (!p) return 0;
  unsigned long ut = 0, st = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Rotations() {
  const char* smoke = getenv("KIVO_BENCH_SMOKE");
  return (smoke && strcmp(smoke, "1") == 0) ? 20 : 400;
}

double g_SettledIn = -1;

// n stations of the data-link block on the line's ports, each in its own priority task.
struct Stations {
  std::vector<std::unique_ptr<SerialPort>> ports;
  std::vector<std::unique_ptr<LogicsMSTPDataLink>> links;

  bool Start(const Bus& bus, int n, long baud) {
    for (int i = 0; i < n; ++i) {
      auto port = std::make_unique<SerialPort>();
      SerialPort_Initialize(port.get(), bus.Port(i).c_str(), static_cast<int>(baud), 'n', 8, 1);
      const LogicsCarrierLine line = SerialCarrier_Line(port.get());
      auto b = std::make_unique<LogicsMSTPDataLink>();
      MSTP_Initialize(&b->m_Station, &line, b.get(), Logics_MSTPDataLink_NextFrame, Logics_MSTPDataLink_FrameReceived);
      b->m_Address = i + 1;
      b->m_TaskState = MSTP_Task_Initialize;
      b->m_Task = StateMachineWorker_CreatePrio(b.get(), Logics_MSTPDataLink_TaskWork);
      if (!b->m_Task) return false;
      ports.push_back(std::move(port));
      links.push_back(std::move(b));
    }
    // The tasks open their ports in their first runs.
    for (int i = 0; i < 1000 && !AllReceiving(); ++i) KivoCore_Work();
    if (!AllReceiving()) return false;
    // The ring as it stands once formed: addresses 1..n, each knowing its successor, no
    // maintenance poll due within the window; station 1 holds the token.
    for (int i = 0; i < n; ++i) {
      MSTPStation& s = links[static_cast<size_t>(i)]->m_Station;
      s.NS = static_cast<uint8_t>(i + 1 == n ? 1 : i + 2);
      s.TokenCount = 0;
    }
    links[0]->m_Station.m_MasterState = MSTPMaster_DONE_WITH_TOKEN;
    links[0]->m_Station.FrameCount = MSTP_Nmax_info_frames;
    return true;
  }
  bool AllReceiving() const {
    for (const auto& b : links)
      if (b->m_TaskState != MSTP_Task_Receive) return false;
    return true;
  }
  ~Stations() {
    for (auto& b : links)
      if (b->m_Task) b->m_Task->m_Dispose = 1;
    KivoCore_Work();  // the tasks are removed before their records go
    for (auto& b : links) b->m_Station.m_Carrier.close(b->m_Station.m_Carrier.m_Context);
    for (auto& p : ports) SerialPort_Dispose(p.get());
  }
};

// Keeps the processors out of deep idle states while it lives (the kernel drops the request
// when the descriptor closes). held() is false without the right to ask.
class IdleLatencyHold {
 public:
  IdleLatencyHold() {
    m_Fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const int32_t zero = 0;
    if (m_Fd >= 0 && write(m_Fd, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
      close(m_Fd);
      m_Fd = -1;
    }
  }
  ~IdleLatencyHold() {
    if (m_Fd >= 0) close(m_Fd);
  }
  bool held() const { return m_Fd >= 0; }

 private:
  int m_Fd = -1;
};

struct Rotation {
  std::vector<double> ms;        // one rotation each, in order
  std::vector<double> answerUs;  // a station's own time from the token heard to the token sent
  double cpu = 0, wall = 0, busCpu = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each station that has just written the token it passes: how long after the last byte
// it heard (the token it got) that was.
void NoteAnswers(const Stations& stations, std::vector<uint8_t>& passed, std::vector<double>& answerUs) {
  for (size_t i = 0; i < stations.links.size(); ++i) {
    const MSTPStation& s = stations.links[i]->m_Station;
    const bool sent = s.m_MasterState == MSTPMaster_PASS_TOKEN && s.m_TxCount == 0;
    if (sent && !passed[i]) answerUs.push_back(static_cast<double>(s.m_LastActivity - s.m_LastByteTime));
    passed[i] = sent;
  }
}

Rotation Measure(const Bus& bus, const Stations& stations) {
  const MSTPStation& first = stations.links[0]->m_Station;
  const int warmup = 5, rotations = Rotations();
  Rotation r;
  std::vector<double> stamps;
  std::vector<uint8_t> passed(stations.links.size(), 0);
  uint32_t seen = first.m_TokensReceived;
  double cpu0 = 0, wall0 = 0, bus0 = 0;
  const double deadline = Bench_MonoSeconds() + 60;
  int got = 0;
  while (static_cast<int>(stamps.size()) < rotations + 1 && Bench_MonoSeconds() < deadline) {
    KivoCore_Work();
    if (got >= warmup) NoteAnswers(stations, passed, r.answerUs);
    if (first.m_TokensReceived == seen) continue;
    seen = first.m_TokensReceived;
    if (++got == warmup) {
      cpu0 = Bench_CpuSeconds();
      wall0 = Bench_MonoSeconds();
      bus0 = ChildCpuSeconds(bus.Pid());
    }
    // The moment station 1 read the token's last byte (nobody sends between that and the
    // end of its task's run), not when this loop saw it: a pass's jitter stays out.
    if (got >= warmup) stamps.push_back(static_cast<double>(first.m_LastByteTime) * 1e-6);
  }
  r.wall = Bench_MonoSeconds() - wall0;
  r.cpu = Bench_CpuSeconds() - cpu0;
  r.busCpu = ChildCpuSeconds(bus.Pid()) - bus0;
  for (size_t i = 1; i < stamps.size(); ++i) r.ms.push_back((stamps[i] - stamps[i - 1]) * 1000.0);
  return r;
}

// One run of a case on a fresh line; false (and `error` set) when it could not be had.
bool RunCase(int n, long baud, Rotation& r, const char*& error) {
  Bus bus(n, baud);
  if (!bus.ok()) {
    error = "mstp-bus did not start (build the mstp-bus tool)";
    return false;
  }
  Stations stations;
  if (!stations.Start(bus, n, baud)) {
    error = "a station's port did not open";
    return false;
  }
  r = Measure(bus, stations);
  if (r.ms.size() < 2) {
    error = "the token did not go round";
    return false;
  }
  return true;
}

void BM_TokenRotation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const long baud = state.range(1);
  if (!BenchController_Init()) {
    state.SkipWithError("the controller did not start");
    return;
  }
  if (g_SettledIn < 0) g_SettledIn = BenchController_Settle();
  for (auto _ : state) {
    Rotation plain, r;
    const char* error = nullptr;
    if (!RunCase(n, baud, plain, error)) {
      state.SkipWithError(error);
      return;
    }
    bool held = false;
    {
      IdleLatencyHold hold;
      held = hold.held();
      if (!RunCase(n, baud, r, error)) {
        state.SkipWithError(error);
        return;
      }
    }
    double mean = 0;
    for (double v : r.ms) mean += v;
    mean /= static_cast<double>(r.ms.size());
    const double bitMs = 1000.0 / static_cast<double>(baud);
    const double bound = n * (MSTP_HeaderSize * 10 * bitMs + MSTP_Tturnaround_bits * bitMs);
    const double median = Median(r.ms), plainMedian = Median(plain.ms);
    const double worst = *std::max_element(r.ms.begin(), r.ms.end());
    const double answer = Median(r.answerUs), turnaround = static_cast<double>(MSTP_TurnaroundUs(baud));
    state.counters["rotation_median_ms"] = median;
    state.counters["rotation_mean_ms"] = mean;
    state.counters["rotation_max_ms"] = worst;
    state.counters["bound_ms"] = bound;
    state.counters["ratio_to_bound"] = median / bound;
    state.counters["ratio_without_hold"] = plainMedian / bound;
    state.counters["answer_median_us"] = answer;
    state.counters["cpu_controller_pct"] = 100.0 * r.cpu / r.wall;
    state.counters["cpu_bus_tool_pct"] = 100.0 * r.busCpu / r.wall;
    char name[96], detail[400];
    snprintf(name, sizeof name, "mstp %d stations at %ld baud, settled, rotation to the bound", n, baud);
    snprintf(detail, sizeof detail,
             "median %.3f ms, mean %.3f ms, worst %.3f ms over %zu; bound %.3f ms (8-byte token + 40-bit "
             "turnaround per hop); own answer median %.0f us for a %.0f us turnaround; processors %s; without "
             "the hold median %.3f ms = %.3fx; CPU %.1f%% of a core for the controller, %.1f%% for the line "
             "tool (pause %u us, settled in %.1f s)",
             median, mean, worst, r.ms.size(), bound, answer, turnaround,
             held ? "held out of deep idle" : "NOT held out of deep idle (not root)", plainMedian,
             plainMedian / bound, 100.0 * r.cpu / r.wall, 100.0 * r.busCpu / r.wall, g_StateMachineWorker.m_SleepUs,
             g_SettledIn);
    Bench_Goal(name, median / bound, 3, "x", Bench_GoalIs::AtMost, 1.1, detail);
  }
}

}  // namespace

BENCHMARK(BM_TokenRotation)
    ->Args({3, 38400})
    ->Args({3, 115200})
    ->Args({8, 38400})
    ->Args({8, 115200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
