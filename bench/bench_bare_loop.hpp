#pragma once
// The floor for an idle controller: a loop that does nothing but sleep to absolute
// deadlines (clock_nanosleep with TIMER_ABSTIME) at a given rate, one system call per
// wake-up. The controller's idle CPU is compared with it at the same wake-up rate.
#include <time.h>

#include "bench_clocks.hpp"

struct BareLoop_Figures {
  double m_CpuPercent;        // of one core
  double m_WakeupsPerSecond;  // as achieved
  double m_Seconds;           // wall time it ran
};

inline BareLoop_Figures BareLoop_Run(double wakeupsPerSecond, double seconds) {
  if (wakeupsPerSecond <= 0 || seconds <= 0) return BareLoop_Figures{0, 0, 0};
  const long periodNs = static_cast<long>(1e9 / wakeupsPerSecond);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const double cpu0 = Bench_CpuSeconds(), t0 = Bench_MonoSeconds();
  long wakeups = 0;
  double t = t0;
  while (t - t0 < seconds) {
    next.tv_nsec += periodNs;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    ++wakeups;
    t = Bench_MonoSeconds();
  }
  const double wall = t - t0;
  return BareLoop_Figures{(Bench_CpuSeconds() - cpu0) / wall * 100.0, static_cast<double>(wakeups) / wall, wall};
}
