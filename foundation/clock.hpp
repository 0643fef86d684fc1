#pragma once
#include <cstdint>

// Wall-clock and monotonic readings. The wall clock may jump (NTP, the module RTC);
// time-outs and periods therefore always use the monotonic clock.
uint32_t SystemTime();
uint64_t SystemTimeMS(uint64_t* out);
uint64_t SystemMonotonicMS(uint64_t* out);
// Monotonic nanoseconds, for timing finer than a millisecond (field-bus gaps, the
// scheduler's wait). The same clock as SystemMonotonicMS: ns / 1000000 equals its ms.
uint64_t SystemMonotonicNS();
uint32_t SystemMonotonic();
