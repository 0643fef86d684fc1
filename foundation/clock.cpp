/*
 * Reads the system's wall clock and monotonic clock and scales them to seconds, milliseconds or
 * nanoseconds. The wall-clock readers remember their last reading and log a warning when a new one
 * is smaller, yet still return the new one.
 */
#include "foundation/clock.hpp"

#include <cstdio>
#include <ctime>

#include "foundation/log.hpp"

namespace {
uint32_t g_LastSystemTime = 0;
uint64_t g_LastSystemTimeMS = 0;
}  // namespace

uint32_t SystemTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint32_t now = static_cast<uint32_t>(ts.tv_sec);
  if (now < g_LastSystemTime) Log_Puts("Warning! SystemTime har been reversed!\r\n");
  g_LastSystemTime = now;
  return now;
}

uint64_t SystemTimeMS(uint64_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The seconds are widened to 64 bits before scaling, and the nanoseconds are cut, not rounded: 5
  // s and 1999999 ns give 5001.
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  if (now < g_LastSystemTimeMS) Log_Puts("Warning! SystemTimeMS har been reversed!\r\n");
  g_LastSystemTimeMS = now;
  if (out) *out = now;
  return now;
}

uint64_t SystemMonotonicMS(uint64_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  if (out) *out = now;
  return now;
}

uint64_t SystemMonotonicNS() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t SystemMonotonic() { return static_cast<uint32_t>(SystemMonotonicMS(nullptr) / 1000u); }
