// The controller at rest: core initialisation and the controller application in a fresh
// working directory, then the main loop with nothing to do, as the interactive loop runs
// it (the key task watching a terminal that stays silent) and as the daemon's worker runs
// it (its notes and heartbeat clock after every pass). Reported per phase: sweeps and
// passes per second, wake-ups per second (voluntary context switches), CPU as a percent of
// one core (getrusage), resident memory, the pause the control ended at, and the CPU of a
// bare loop sleeping to absolute deadlines at the same wake-up rate (bench_bare_loop.hpp)
// with the ratio of the two; the goal is at most 1.2 times the bare loop. The two take
// turns in 40 slices, so a change in the machine's load falls on both.
//
// Phase "FromStart" runs the pause control as it starts (100 us). Phase "Settled"
// starts the pause at the value that the first phase says gives 100 sweeps per second, so
// the steady state is measured without waiting for the 10 us per second climb to get
// there. 20 s each, the bare loop 10 s in all; KIVO_BENCH_SMOKE=1: 2 s and 1 s.
// `--bare-loop RATE SECONDS` runs the bare loop alone (see main).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench_bare_loop.hpp"
#include "bench_clocks.hpp"
#include "bench_controller.hpp"
#include "bench_goal.hpp"
#include "core/daemon.hpp"
#include "core/kivocontroller.hpp"
#include "core/kivocore.hpp"
#include "runtime/scheduler.hpp"
#include "core/work.hpp"
#include "foundation/clock.hpp"

namespace {

long ResidentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  fclose(f);
  return kib;
}

bool Smoke() {
  const char* smoke = getenv("KIVO_BENCH_SMOKE");
  return smoke && strcmp(smoke, "1") == 0;
}
double PhaseSeconds() { return Smoke() ? 2.0 : 20.0; }
double BareSeconds() { return Smoke() ? 1.0 : 10.0; }

long VoluntarySwitches() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long n = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) n = strtol(line + 24, nullptr, 10);
  fclose(f);
  return n;
}

// The interactive loop's key task: standard input (here a pipe nobody writes to) watched.
// The daemon's worker has no keys: there the task watches nothing.
int g_KeyPipe[2] = {-1, -1};
bool g_Interactive = true;
void SilentKeysWork(StateMachineTask* task, uint64_t) {
  if (g_Interactive) StateMachineTask_WatchReadable(task, g_KeyPipe[0]);
}

bool InitController() {
  if (!BenchController_Init()) return false;
  static bool keys = false;
  if (!keys && pipe(g_KeyPipe) == 0) StateMachineWorker_CreatePrio(nullptr, SilentKeysWork);
  keys = true;
  return true;
}

struct Figures {
  double sweepsPerSecond, passesPerSecond, cpuPercent, passUs, wakeupsPerSecond;
  uint32_t sleepUs;
  double bareCpuPercent, bareWakeupsPerSecond;  // the bare loop in the slices between
};
Figures g_FromStart{};

// The daemon worker's loop around each pass, without the signal to the supervisor (one
// per second, not a per-pass cost).
void DaemonPass() {
  static int64_t nextHeartbeat = 0;
  const int64_t now = static_cast<int64_t>(SystemMonotonicMS(nullptr));
  if (now >= nextHeartbeat) nextHeartbeat = now + 1000;
  KivoCore_Work();
  Daemon_PrintNotes();
}

// The phase in slices, each followed by a slice of the bare loop at the pass rate the
// controller had in it: both see the same machine (other programs' load changes within
// seconds), and the ratio is taken over the sums. The pause control's window is moved on
// by the time the bare loop took, so the control sees only the controller's own sweeps.
constexpr int kSlices = 40;

Figures RunPhase(double seconds, bool daemon) {
  StateMachineWorker& w = g_StateMachineWorker;
  g_Interactive = !daemon;
  const uint64_t sweeps0 = w.m_TotalSweeps, passes0 = w.m_TotalPasses;
  double wall = 0, cpu = 0, bareWall = 0, bareCpu = 0, bareWakeups = 0, switches = 0;
  for (int slice = 0; slice < kSlices; ++slice) {
    const uint64_t slicePasses0 = w.m_TotalPasses;
    const long switches0 = VoluntarySwitches();
    const double cpu0 = Bench_CpuSeconds(), t0 = Bench_MonoSeconds();
    double t = t0;
    while (t - t0 < seconds / kSlices) {
      // The clock is looked at every few passes: the loops measured read none of their own
      // beyond what the daemon's worker reads.
      for (int i = 0; i < 8; ++i) {
        if (daemon)
          DaemonPass();
        else
          KivoCore_Work();
      }
      t = Bench_MonoSeconds();
    }
    cpu += Bench_CpuSeconds() - cpu0;
    switches += static_cast<double>(VoluntarySwitches() - switches0);
    wall += t - t0;
    const double rate = static_cast<double>(w.m_TotalPasses - slicePasses0) / (t - t0);
    const BareLoop_Figures bare = BareLoop_Run(rate, BareSeconds() / kSlices);
    bareWall += bare.m_Seconds;
    bareCpu += bare.m_CpuPercent / 100.0 * bare.m_Seconds;
    bareWakeups += bare.m_WakeupsPerSecond * bare.m_Seconds;
    w.m_WindowEnd += static_cast<uint64_t>((Bench_MonoSeconds() - t) * 1000.0);
  }
  const double passes = static_cast<double>(w.m_TotalPasses - passes0);
  return Figures{static_cast<double>(w.m_TotalSweeps - sweeps0) / wall,
                 passes / wall,
                 cpu / wall * 100.0,
                 passes > 0 ? wall / passes * 1e6 : 0,
                 switches / wall,
                 w.m_SleepUs,
                 bareWall > 0 ? bareCpu / bareWall * 100.0 : 0,
                 bareWall > 0 ? bareWakeups / bareWall : 0};
}

void Report(benchmark::State& state, const Figures& f, const char* phase) {
  state.counters["sweeps_per_s"] = f.sweepsPerSecond;
  state.counters["passes_per_s"] = f.passesPerSecond;
  state.counters["wakeups_per_s"] = f.wakeupsPerSecond;
  state.counters["cpu_percent"] = f.cpuPercent;
  state.counters["pass_us"] = f.passUs;
  state.counters["pause_us_end"] = f.sleepUs;
  state.counters["rss_MiB"] = static_cast<double>(ResidentKiB()) / 1024.0;
  state.counters["tasks"] = g_StateMachineWorker.m_Tasks.m_Count;
  // The floor at the same rate of wake-ups.
  const double ratio = f.bareCpuPercent > 0 ? f.cpuPercent / f.bareCpuPercent : 0;
  state.counters["bare_cpu_percent"] = f.bareCpuPercent;
  state.counters["ratio_to_bare"] = ratio;
  char detail[160];
  snprintf(detail, sizeof detail, "CPU %.2f%% at %.0f passes/s (%.0f wake-ups/s), bare loop %.2f%% at %.0f/s",
           f.cpuPercent, f.passesPerSecond, f.wakeupsPerSecond, f.bareCpuPercent, f.bareWakeupsPerSecond);
  Bench_Goal(std::string("idle ") + phase + ", CPU to a bare loop", ratio, 2, "x", Bench_GoalIs::AtMost, 1.2, detail);
}

// The pause that gives 100 sweeps per second, from what the first phase measured.
uint32_t SettledPause() {
  const double tasks = g_StateMachineWorker.m_Tasks.m_Count;
  const double overheadUs = g_FromStart.passUs - g_FromStart.sleepUs;
  const double neededUs = 1e6 / (100.0 * tasks) - overheadUs;
  return neededUs > 10 ? static_cast<uint32_t>(neededUs) : 10;
}

void BM_IdleFromStart(benchmark::State& state) {
  if (!InitController()) {
    state.SkipWithError("no working directory");
    return;
  }
  const bool daemon = state.range(0) != 0;
  StateMachineWorker_ResetThrottle();
  Figures f{};
  for (auto _ : state) f = RunPhase(PhaseSeconds(), daemon);
  if (!daemon) g_FromStart = f;
  Report(state, f, daemon ? "daemon from start" : "interactive from start");
  // At 10 us per window, how long the literal control needs from here to the target.
  const double needed = SettledPause();
  state.counters["pause_needed_us"] = needed;
  state.counters["s_to_converge"] = std::max(0.0, (needed - f.sleepUs) / 10.0);
}
BENCHMARK(BM_IdleFromStart)->ArgName("daemon")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleSettled(benchmark::State& state) {
  if (!InitController()) {
    state.SkipWithError("no working directory");
    return;
  }
  const bool daemon = state.range(0) != 0;
  StateMachineWorker_ResetThrottle();
  if (g_FromStart.passUs > 0) g_StateMachineWorker.m_SleepUs = SettledPause();
  Figures f{};
  for (auto _ : state) f = RunPhase(PhaseSeconds(), daemon);
  Report(state, f, daemon ? "daemon settled" : "interactive settled");
}
BENCHMARK(BM_IdleSettled)->ArgName("daemon")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// `bench_idle --bare-loop RATE SECONDS` runs only the bare loop and prints its line (for
// bench/cloud_controller.sh, which compares the installed program with it).
int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--bare-loop") == 0) {
    const BareLoop_Figures bare = BareLoop_Run(atof(argv[2]), atof(argv[3]));
    printf("bare loop: CPU %.3f %% of one core at %.0f wake-ups/s for %.1f s\n", bare.m_CpuPercent,
           bare.m_WakeupsPerSecond, bare.m_Seconds);
    return bare.m_Seconds > 0 ? 0 : 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
