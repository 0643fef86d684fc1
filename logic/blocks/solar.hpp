#pragma once
#include <cstdint>
#include <ctime>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Solar (609): sunrise and sunset of the day and the next, and whether it is night, from a
// low-precision solar position (good to about a minute away from the polar circles).
// Runs on pulses. Latitude in degrees north, longitude in degrees east.

// Results of sunTime and RiseSet.
enum LogicsSunResult : int {
  LogicsSun_Ok = 0,
  LogicsSun_AlwaysUp = 1,    // the sun stays up all day
  LogicsSun_AlwaysDown = 2,  // the sun stays down all day
};

// Sentinels returned by CalcTime instead of a time.
inline constexpr double kLogicsSunDown = 0.0;
inline constexpr double kLogicsSunUp = 180.0;

// Decimal UTC hours of sunrise (rise = 1) or sunset (rise = 0) near `guess`, t in Julian
// centuries since 2000-01-01 12:00 UTC; kLogicsSunDown / kLogicsSunUp when the sun does not
// cross the horizon.
double CalcTime(int rise, double t, double latitude, double longitude, double guess);
// The event on that UTC date in decimal UTC hours (0...24) into *hours; a LogicsSunResult.
int RiseSet(int year, int month, int day, double* hours, int rise, double latitude, double longitude);
// The same as hour, minute and second (truncated).
int sunTime(int year, int month, int day, int rise, int* hour, int* minute, double latitude, double longitude,
            int* second);
// 1 when `time` (UNIX seconds) is night at that place, 0 when it is day.
int isNightPeriod(time_t time, double latitude, double longitude);

// A UNIX time from a DEC value: truncated, saturated to the range a date can be computed
// for (year 1 to 9999), NaN as 0.
time_t Logics_SolarTime(double seconds);

struct LogicsSolar {
  LogicsBlock* m_Block;
  const void* m_Time;             // DEC "Time" (UNIX seconds); the wall clock when unconnected
  LogicsDecInput m_Latitude;      // "Latitude" (0)
  LogicsDecInput m_Longitude;     // "Longitude" (0)
  LogicsDecInput m_IsNightOffset; // "IsNightOffset" (0 s)
  LogicsDecInput m_IsDayOffset;   // "IsDayOffset" (0 s)
  double m_SystemTime;
  double m_TodaysSunset;
  double m_NextSunset;
  double m_TimeToNextSunset;
  double m_TodaysSunrise;
  double m_NextSunrise;
  double m_TimeToNextSunrise;
  uint8_t m_IsNight;
  uint8_t m_IsDay;
};

int Logics_Solar_Initialize(LogicsBlock* block, void** instance);
int Logics_Solar_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Solar_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Solar_Work(void* instance, int32_t pulse, double now);
void Logics_Solar_Dispose(void* instance);
