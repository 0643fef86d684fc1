// CPU cost of one scheduler pass without its pause: 2 priority tasks plus 0, 10 or 100
// trivial ordinary tasks, statistics off and on. The pass is the one the main loop runs
// (both clock readings included); the pause hook does nothing here.
//
// Beside it, the pause itself: what a real nanosleep of 0, 10, 100 and 1000 us costs in
// wall time and in CPU, which is what bounds the pause control (timer slack).
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <ctime>

#include "runtime/scheduler.hpp"

namespace {

volatile uint64_t g_Sink = 0;

void Trivial(StateMachineTask* task, uint64_t now) { g_Sink = g_Sink + now + task->m_Id; }

int NoPause(pollfd*, int, uint64_t) { return 0; }

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}


void BM_SchedulerPass(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const bool stats = state.range(1) != 0;
  StateMachineWorker_Reset();
  g_StateMachineWorker.m_Hooks.m_Wait = NoPause;
  g_StateMachineWorker.m_Hooks.m_Clear = [] {};
  StateMachineWorker_ResetThrottle();
  g_StateMachineWorker.m_StatsEnabled = stats ? 1 : 0;
  g_StateMachineWorker.m_StatsShown = 0;
  for (int i = 0; i < 2; ++i) StateMachineWorker_CreatePrio(nullptr, Trivial);
  for (int i = 0; i < tasks; ++i) StateMachineWorker_CreateTask(nullptr, Trivial, "bench", nullptr);

  const double cpu0 = CpuSeconds();
  for (auto _ : state) StateMachineWorker_Work();
  const double cpu = CpuSeconds() - cpu0;

  const double passes = static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_pass"] = cpu / passes * 1e9;
  char label[64];
  snprintf(label, sizeof label, "%d ordinary + 2 prio, stats %s", tasks, stats ? "on" : "off");
  state.SetLabel(label);
  StateMachineWorker_Reset();
}
BENCHMARK(BM_SchedulerPass)
    ->ArgsProduct({{0, 10, 100}, {0, 1}})
    ->ArgNames({"tasks", "stats"})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

double MonoSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The scheduler's real wait (ppoll, nothing watched) of state.range(0) microseconds: wall
// time per call and CPU per call.
void BM_Pause(benchmark::State& state) {
  const uint32_t us = static_cast<uint32_t>(state.range(0));
  const auto wait = StateMachineWorker_SystemHooks().m_Wait;
  double cpu0 = CpuSeconds(), wall0 = MonoSeconds();
  for (auto _ : state) wait(nullptr, 0, static_cast<uint64_t>(us) * 1000u);
  double cpu = CpuSeconds() - cpu0, wall = MonoSeconds() - wall0;
  const double n = static_cast<double>(state.iterations());
  state.counters["wall_us_per_call"] = wall / n * 1e6;
  state.counters["cpu_us_per_call"] = cpu / n * 1e6;
  state.counters["overshoot_us"] = wall / n * 1e6 - us;
  char label[64];
  snprintf(label, sizeof label, "timer slack %d ns", prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  state.SetLabel(label);
}
BENCHMARK(BM_Pause)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
