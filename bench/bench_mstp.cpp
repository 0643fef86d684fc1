// MS/TP token rotation on the shared test line (tools/mstp-bus, paced at the line speed):
// 3 and 8 of our stations at 38400 and 115200 baud pass the token with nothing to send.
// Reported per case: the rotation time (median, mean, worst over the window) next to two
// bounds — the standard's (each hop one 8-byte Token frame plus the 40-bit turnaround) and
// this link's (the frame plus its turnaround rounded up to whole milliseconds) — and the
// CPU of the stations' process (all stations, and per station) and of the line tool, as a
// percent of one core. The stations run in one loop that steps each of them and then
// pauses 100 us, about as often as the controller's scheduler runs its priority tasks.
// 400 rotations per case; KIVO_BENCH_SMOKE=1: 20.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
#include "bench_paced_line.hpp"
#include "fieldbus/mstp.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "foundation/clock.hpp"
#include "foundation/serialport.hpp"

extern char** environ;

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

void BM_TokenRotation(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const long baud = state.range(1);
  for (auto _ : state) {
    Bus bus(n, baud);
    if (!bus.ok()) {
      state.SkipWithError("mstp-bus did not start (build the mstp-bus tool)");
      return;
    }
    std::vector<std::unique_ptr<SerialPort>> ports;
    std::vector<std::unique_ptr<MSTPStation>> stations;
    uint64_t now = SystemMonotonicMS(nullptr);
    for (int i = 0; i < n; ++i) {
      auto port = std::make_unique<SerialPort>();
      SerialPort_Initialize(port.get(), bus.Port(i).c_str(), static_cast<int>(baud), 'n', 8, 1);
      if (Serial_Open(port.get()) != 0) {
        state.SkipWithError("a station's port did not open");
        return;
      }
      const LogicsCarrierLine line = SerialCarrier_Line(port.get());
      auto s = std::make_unique<MSTPStation>();
      MSTP_Initialize(s.get(), &line, nullptr, nullptr, nullptr);
      MSTP_Start(s.get(), i + 1, now);
      s->m_TurnaroundMs = MSTP_TurnaroundMs(static_cast<uint64_t>(baud));
      // The ring as it stands once formed: addresses 1..n, each knowing its successor.
      s->NS = static_cast<uint8_t>(i + 1 == n ? 1 : i + 2);
      s->TokenCount = 0;
      ports.push_back(std::move(port));
      stations.push_back(std::move(s));
    }
    stations[0]->m_MasterState = MSTPMaster_DONE_WITH_TOKEN;  // station 1 holds the token
    stations[0]->FrameCount = MSTP_Nmax_info_frames;

    const int warmup = 5, rotations = Rotations();
    std::vector<double> stamps;
    uint32_t seen = 0;
    double cpu0 = 0, wall0 = 0, bus0 = 0;
    const double deadline = Bench_MonoSeconds() + 60;
    while (static_cast<int>(stamps.size()) < rotations + 1 && Bench_MonoSeconds() < deadline) {
      now = SystemMonotonicMS(nullptr);
      for (auto& s : stations) MSTP_Step(s.get(), now);
      if (stations[0]->m_TokensReceived != seen) {
        seen = stations[0]->m_TokensReceived;
        if (static_cast<int>(seen) == warmup) {
          cpu0 = Bench_CpuSeconds();
          wall0 = Bench_MonoSeconds();
          bus0 = ChildCpuSeconds(bus.Pid());
        }
        if (static_cast<int>(seen) >= warmup) stamps.push_back(Bench_MonoSeconds());
      }
      usleep(100);
    }
    const double wall = Bench_MonoSeconds() - wall0, cpu = Bench_CpuSeconds() - cpu0, busCpu = ChildCpuSeconds(bus.Pid()) - bus0;
    if (stamps.size() < 2) {
      state.SkipWithError("the token did not go round");
      return;
    }
    std::vector<double> r;
    for (size_t i = 1; i < stamps.size(); ++i) r.push_back((stamps[i] - stamps[i - 1]) * 1000.0);
    std::vector<double> sorted = r;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (double v : r) mean += v;
    mean /= static_cast<double>(r.size());
    const double frameMs = 8 * 10 * 1000.0 / static_cast<double>(baud);
    const double standardBound = n * (frameMs + MSTP_Tturnaround_bits * 1000.0 / static_cast<double>(baud));
    const double linkBound = n * (frameMs + static_cast<double>(MSTP_TurnaroundMs(static_cast<uint64_t>(baud))));
    state.counters["rotation_median_ms"] = sorted[sorted.size() / 2];
    state.counters["rotation_mean_ms"] = mean;
    state.counters["rotation_max_ms"] = sorted.back();
    state.counters["bound_standard_ms"] = standardBound;
    state.counters["bound_link_ms"] = linkBound;
    state.counters["cpu_stations_pct"] = 100.0 * cpu / wall;
    state.counters["cpu_per_station_pct"] = 100.0 * cpu / wall / n;
    state.counters["cpu_bus_tool_pct"] = 100.0 * busCpu / wall;
    printf("MSTP %d stations at %ld baud: rotation median %.2f ms, mean %.2f ms, worst %.2f ms over %zu; "
           "bound %.2f ms (standard: 8-byte token + 40-bit turnaround per hop), %.2f ms (this link's whole-ms "
           "turnaround); CPU %.1f%% of a core for the stations (%.1f%% each), %.1f%% for the line tool\n",
           n, baud, sorted[sorted.size() / 2], mean, sorted.back(), r.size(), standardBound, linkBound,
           100.0 * cpu / wall, 100.0 * cpu / wall / n, 100.0 * busCpu / wall);
    for (auto& p : ports) SerialPort_Dispose(p.get());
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
