#pragma once
// The whole controller in one benchmark process: core initialisation and the controller
// application in a fresh working directory (its start-up log kept out of the table), then
// the main loop with the controller's own tasks. BenchController_Settle brings the pause
// control to its steady state (100 sweeps per second) the quick way and reports how long
// that took, so a figure is taken where a running controller spends its life.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_clocks.hpp"
#include "core/kivocontroller.hpp"
#include "core/kivocore.hpp"
#include "core/work.hpp"
#include "runtime/scheduler.hpp"

inline bool BenchController_Init() {
  static bool initialized = false;
  static std::string dir;
  if (initialized) return true;
  char tmpl[] = "/tmp/kivo-bench-controller-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) return false;
  dir = tmpl;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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
  initialized = true;
  return true;
}

// Runs the main loop for `seconds`.
inline void BenchController_Run(double seconds) {
  const double t0 = Bench_MonoSeconds();
  while (Bench_MonoSeconds() - t0 < seconds) KivoCore_Work();
}

// The pause for 100 sweeps per second from a short measurement of what a pass costs
// besides its pause, then the control's own windows until one leaves the pause where it
// was. Seconds it took (the control alone climbs 10 us a second: a minute and more).
inline double BenchController_Settle(double maxSeconds = 10.0) {
  StateMachineWorker& w = g_StateMachineWorker;
  const double t0 = Bench_MonoSeconds();
  StateMachineWorker_ResetThrottle();
  const uint64_t passes0 = w.m_TotalPasses;
  const double m0 = Bench_MonoSeconds();
  BenchController_Run(0.5);
  const double passUs = (Bench_MonoSeconds() - m0) * 1e6 / static_cast<double>(w.m_TotalPasses - passes0);
  const double tasks = w.m_Tasks.m_Count ? w.m_Tasks.m_Count : 1;
  const double neededUs = 1e6 / (100.0 * tasks) - (passUs - w.m_SleepUs);
  w.m_SleepUs = neededUs > 10 ? static_cast<uint32_t>(neededUs) : 10;
  uint32_t before = 0;
  while (Bench_MonoSeconds() - t0 < maxSeconds && before != w.m_SleepUs) {
    before = w.m_SleepUs;
    BenchController_Run(1.05);  // one window of the control
  }
  return Bench_MonoSeconds() - t0;
}
