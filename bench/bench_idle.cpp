// The controller at rest: core initialisation and the controller application in a fresh
// working directory, then the worker's main loop (KivoCore_Work) with nothing to do.
// Reported per phase: sweeps and passes per second, CPU as a percent of one core
// (getrusage), resident memory, and the pause the control ended at.
//
// Phase "from_start" runs the pause control as it starts (100 us). Phase "settled"
// starts the pause at the value that phase 1 says gives 100 sweeps per second, so the
// steady state is measured without waiting for the 10 us per second climb to get there.
// 30 s each; KIVO_BENCH_SMOKE=1: 2 s.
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

#include "bench_clocks.hpp"
#include "core/kivocontroller.hpp"
#include "core/kivocore.hpp"
#include "runtime/scheduler.hpp"
#include "core/work.hpp"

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

double PhaseSeconds() {
  const char* smoke = getenv("KIVO_BENCH_SMOKE");
  return (smoke && strcmp(smoke, "1") == 0) ? 2.0 : 30.0;
}

bool g_Initialized = false;
std::string g_Dir;

// Once per process: the controller in a temporary working directory, its output (the
// start-up log) kept out of the benchmark's table.
bool InitController() {
  if (g_Initialized) return true;
  char tmpl[] = "/tmp/kivo-bench-idle-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return false;
  g_Dir = tmpl;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_Dir, ec);
  });
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* log = freopen("controller.log", "w", stdout);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  KivoCore_Init(mac);
  KivoController_Init();
  // Let the first sweeps start the applications before anything is measured.
  for (int i = 0; i < 2000; ++i) KivoCore_Work();
  fflush(stdout);
  if (log) dup2(saved, STDOUT_FILENO);
  close(saved);
  g_KivoCore.m_OtaNoticeShown = 1;  // its one line would land in the table
  g_Initialized = true;
  return true;
}

struct Figures {
  double sweepsPerSecond, passesPerSecond, cpuPercent, passUs;
  uint32_t sleepUs;
};
Figures g_FromStart{};

Figures RunPhase(double seconds) {
  StateMachineWorker& w = g_StateMachineWorker;
  const uint64_t sweeps0 = w.m_TotalSweeps, passes0 = w.m_TotalPasses;
  const double cpu0 = Bench_CpuSeconds(), t0 = Bench_MonoSeconds();
  double t = t0;
  while (t - t0 < seconds) {
    KivoCore_Work();
    t = Bench_MonoSeconds();
  }
  const double wall = t - t0, cpu = Bench_CpuSeconds() - cpu0;
  const double passes = static_cast<double>(w.m_TotalPasses - passes0);
  return Figures{static_cast<double>(w.m_TotalSweeps - sweeps0) / wall, passes / wall, cpu / wall * 100.0,
                 passes > 0 ? wall / passes * 1e6 : 0, w.m_SleepUs};
}

void Report(benchmark::State& state, const Figures& f) {
  state.counters["sweeps_per_s"] = f.sweepsPerSecond;
  state.counters["passes_per_s"] = f.passesPerSecond;
  state.counters["cpu_percent"] = f.cpuPercent;
  state.counters["pass_us"] = f.passUs;
  state.counters["pause_us_end"] = f.sleepUs;
  state.counters["rss_MiB"] = static_cast<double>(ResidentKiB()) / 1024.0;
  state.counters["tasks"] = g_StateMachineWorker.m_Tasks.m_Count;
}

void BM_IdleFromStart(benchmark::State& state) {
  if (!InitController()) {
    state.SkipWithError("no working directory");
    return;
  }
  StateMachineWorker_ResetThrottle();
  for (auto _ : state) g_FromStart = RunPhase(PhaseSeconds());
  Report(state, g_FromStart);
  // At 10 us per window, how long the literal control needs from here to the target.
  const double tasks = g_StateMachineWorker.m_Tasks.m_Count;
  const double overheadUs = g_FromStart.passUs - g_FromStart.sleepUs;
  const double neededUs = 1e6 / (100.0 * tasks) - overheadUs;
  state.counters["pause_needed_us"] = neededUs;
  state.counters["s_to_converge"] = std::max(0.0, (neededUs - g_FromStart.sleepUs) / 10.0);
}
BENCHMARK(BM_IdleFromStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleSettled(benchmark::State& state) {
  if (!InitController()) {
    state.SkipWithError("no working directory");
    return;
  }
  StateMachineWorker_ResetThrottle();
  const double tasks = g_StateMachineWorker.m_Tasks.m_Count;
  if (g_FromStart.passUs > 0) {
    // The pass period for 100 sweeps/s, less what a pass costs besides the pause.
    const double overheadUs = g_FromStart.passUs - g_FromStart.sleepUs;
    const double neededUs = 1e6 / (100.0 * tasks) - overheadUs;
    g_StateMachineWorker.m_SleepUs = neededUs > 10 ? static_cast<uint32_t>(neededUs) : 10;
  }
  Figures f{};
  for (auto _ : state) f = RunPhase(PhaseSeconds());
  Report(state, f);
}
BENCHMARK(BM_IdleSettled)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
