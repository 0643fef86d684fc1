/*
 * Computes sunrise and sunset for a place and derives from them the night and day flags, today's
 * events and the next ones. CalcTime iterates to one event in UTC hours, RiseSet fits it to the
 * requested date, and sunTime splits it into hour, minute and second. isNightPeriod uses RiseSet
 * directly, while the event outputs go through sunTime. Dates and times are UTC throughout, and
 * days without an event travel up as LogicsSunResult codes. In Work, the "Time" input selects the
 * date and the flags, while the next events are measured against the wall clock.
 */
#include "logic/blocks/solar.hpp"

#include <cmath>
#include <cstddef>

namespace {

const LogicsPort kSolarInputs[] = {
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsSolar, m_Time)},
    {LOGICS_KIND_DEC, "Latitude", offsetof(LogicsSolar, m_Latitude.m_Slot)},
    {LOGICS_KIND_DEC, "Longitude", offsetof(LogicsSolar, m_Longitude.m_Slot)},
    {LOGICS_KIND_DEC, "IsNightOffset", offsetof(LogicsSolar, m_IsNightOffset.m_Slot)},
    {LOGICS_KIND_DEC, "IsDayOffset", offsetof(LogicsSolar, m_IsDayOffset.m_Slot)},
};
const LogicsPort kSolarOutputs[] = {
    {LOGICS_KIND_DEC, "SystemTime", offsetof(LogicsSolar, m_SystemTime)},
    {LOGICS_KIND_DEC, "TodaysSunset", offsetof(LogicsSolar, m_TodaysSunset)},
    {LOGICS_KIND_DEC, "NextSunset", offsetof(LogicsSolar, m_NextSunset)},
    {LOGICS_KIND_DEC, "TimeToNextSunset", offsetof(LogicsSolar, m_TimeToNextSunset)},
    {LOGICS_KIND_DEC, "TodaysSunrise", offsetof(LogicsSolar, m_TodaysSunrise)},
    {LOGICS_KIND_DEC, "NextSunrise", offsetof(LogicsSolar, m_NextSunrise)},
    {LOGICS_KIND_DEC, "TimeToNextSunrise", offsetof(LogicsSolar, m_TimeToNextSunrise)},
    {LOGICS_KIND_BOOL, "IsNight", offsetof(LogicsSolar, m_IsNight)},
    {LOGICS_KIND_BOOL, "IsDay", offsetof(LogicsSolar, m_IsDay)},
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
constexpr double kJ2000 = 946728000.0;          // 2000-01-01 12:00 UTC
// The yearly rates in CalcTime are per this century of 36524 days. kCenturyHours is this value /
// 3600 and kDayInCenturies is 86400 / this value, so the three must change together.
constexpr double kCentury = 3.1556736e9;        // seconds per century of 365.24 days
constexpr double kCenturyHours = 876576.0;      // hours per such century
constexpr double kDayInCenturies = 2.737925747453729e-5;
constexpr double kConverged = 0.0016666666666666668;  // 6 s, in hours
// Both limits need a time_t of more than 32 bits.
constexpr time_t kFirstTime = -62135596800;     // 0001-01-01 00:00 UTC
constexpr time_t kLastTime = 253402300799;      // 9999-12-31 23:59:59 UTC

// fmod keeps the sign of its argument, so -30 stays -30 and has to be lifted to 330.
double Reduce360(double deg) {
  double r = std::fmod(deg, 360.0);
  return r < 0 ? r + 360.0 : r;
}

// Midnight UTC of a date, from the proleptic Gregorian calendar (no time-zone lookup:
// the dates here are UTC dates).
time_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end. 2000-03-01 gives era 5 with
  // yoe, doy and doe all 0, so 5 * 146097 - 719468 = 11017 days. Despite the name, the result is
  // in seconds: 951868800.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<time_t>(era * 146097 + doe - 719468) * 86400;
}

bool UtcDate(time_t t, tm* out) { return gmtime_r(&t, out) != nullptr; }

// One event of the UTC date starting at `midnight` into *at (UNIX seconds); a LogicsSunResult.
int EventOf(time_t midnight, int rise, double latitude, double longitude, double* at) {
  // *at is written only for LogicsSun_Ok; a date that cannot be converted counts as a day without
  // sun.
  tm d{};
  if (!UtcDate(midnight, &d)) return LogicsSun_AlwaysDown;
  int h = 0, m = 0, s = 0;
  int rc = sunTime(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, rise, &h, &m, latitude, longitude, &s);
  if (rc == LogicsSun_Ok) *at = static_cast<double>(midnight) + h * 3600.0 + m * 60.0 + s;
  return rc;
}

// The three outputs of one event kind: today's, the next one and the time to it.
void UpdateEvent(time_t midnight, double now, int rise, double latitude, double longitude, double* today,
                 double* next, double* timeToNext) {
  double at = 0;
  // With no event today all three outputs become -1, even if tomorrow has one.
  if (EventOf(midnight, rise, latitude, longitude, &at) != LogicsSun_Ok) {
    *today = *next = *timeToNext = -1;
    return;
  }
  *today = at;
  // An event exactly at now still counts as the next one, with 0 seconds to go. With now at 75600
  // s after midnight, today's event at 64800 and tomorrow's at 151100, the next event is
  // tomorrow's, 75500 s away.
  if (now > at) {
    double tomorrow = 0;
    // Without an event tomorrow the next-event outputs keep their values.
    if (EventOf(midnight + 86400, rise, latitude, longitude, &tomorrow) == LogicsSun_Ok) {
      *next = tomorrow;
      *timeToNext = tomorrow - now;
    }
  } else {
    *next = at;
    *timeToNext = at - now;
  }
}

}  // namespace

// t (centuries since kJ2000) and guess (UTC hours of the date) must describe the same instant. The
// result may lie outside 0 to 24, or be kLogicsSunDown or kLogicsSunUp, which callers must test
// for before using it as a time.
double CalcTime(int rise, double t, double latitude, double longitude, double guess) {
  double phi = latitude * kRad;
  double time = guess;
  for (int i = 0; i < 10; ++i) {
    double L = Reduce360(280.46 + 35999.7856376 * t);
    double g = Reduce360(357.528 + 35998.0653572 * t) * kRad;
    double eps = (23.439 - 0.0146096 * t) * kRad;
    double lambdaDeg = L + 1.915 * std::sin(g) + 0.02 * std::sin(2 * g);
    double lambda = lambdaDeg * kRad;
    double delta = std::asin(std::sin(eps) * std::sin(lambda));
    // Refraction and the sun's semi-diameter at its distance that day.
    double h0 = -(0.5666666666666667 + 0.2666 / (1.00014 - 0.01671 * std::cos(g) - 0.00014 * std::cos(2 * g))) * kRad;
    // Cosine of the hour angle at which the sun's centre stands at h0. At 1 or more the sun stays
    // below that height all day, at -1 or less above it. For latitude and declination 0 and h0
    // near -0.833 degrees, H is about 90.83 degrees, which puts 12.11 hours between rise and set.
    double cosH = std::sin(h0) / (std::cos(delta) * std::cos(phi)) - std::tan(delta) * std::tan(phi);
    if (cosH >= 1) return kLogicsSunDown;
    if (cosH <= -1) return kLogicsSunUp;
    // NaN fails both comparisons above, so it needs its own test before acos.
    if (std::isnan(cosH)) return kLogicsSunDown;
    double y = std::tan(eps / 2) * std::tan(eps / 2);
    // Equation of time in degrees: mean longitude minus right ascension.
    double alphaDeg = lambdaDeg + (-y * std::sin(2 * lambda) + 0.5 * y * y * std::sin(4 * lambda)) / kRad;
    // Both terms start from the same reduced L, so the difference stays small and needs no wrap at
    // 360.
    double E = L - alphaDeg;
    double H = std::acos(cosH) / kRad;
    // 15 degrees make one hour and east is positive. With E = 0, longitude 15 and H = 90, rise is
    // 12 - 105 / 15 = 5 and set is 12 + 75 / 15 = 17.
    time = 12.0 - (E + longitude + (rise ? H : -H)) / 15.0;
    // The tenth pass returns its estimate even if it has not converged.
    if (std::fabs(time - guess) < kConverged || i == 9) return time;
    // Moves t by the same step as guess, so the sun's position is next taken at the new estimate.
    t += (time - guess) / kCenturyHours;
    guess = time;
  }
  return time;
}

int RiseSet(int year, int month, int day, double* hours, int rise, double latitude, double longitude) {
  // Local solar noon in UTC hours, for example 10.0 at longitude 30.
  double guess = 12.0 - longitude / 15.0;
  // The date's midnight in UTC: the result must not depend on the machine's time zone.
  double at = static_cast<double>(DaysFromCivil(year, month, day)) + guess * 3600.0;
  double t = (at - kJ2000) / kCentury;
  double time = CalcTime(rise, t, latitude, longitude, guess);
  // A NaN or infinite place has no sun times; it reads as a day without sun.
  if (!std::isfinite(time)) return LogicsSun_AlwaysDown;
  if (time == kLogicsSunDown) return LogicsSun_AlwaysDown;
  if (time == kLogicsSunUp) return LogicsSun_AlwaysUp;
  if (time > 24.0 || time < 0.0) {
    // The event found belongs to the neighbouring date: take that date's sun instead.
    double shift = time > 24.0 ? -1.0 : 1.0;
    // The new time counts from the neighbouring date's midnight, hence the 24 hours afterwards. A
    // first result of 24.50 may come out as 24.52 with the previous day's sun and becomes 0.52.
    time = CalcTime(rise, t + shift * kDayInCenturies, latitude, longitude, guess);
    if (time == kLogicsSunDown) return LogicsSun_AlwaysDown;
    if (time == kLogicsSunUp) return LogicsSun_AlwaysUp;
    if (!std::isfinite(time)) return LogicsSun_AlwaysDown;
    time += shift * 24.0;
  }
  // The second result can fall on the other side of midnight: 24.001, recomputed as 23.999, is
  // -0.001 after the shift and is folded back to 23.999.
  time = std::fmod(time, 24.0);
  if (time < 0) time += 24.0;
  *hours = time;
  return LogicsSun_Ok;
}

int sunTime(int year, int month, int day, int rise, int* hour, int* minute, double latitude, double longitude,
            int* second) {
  double hours = 0;
  int rc = RiseSet(year, month, day, &hours, rise, latitude, longitude);
  if (rc != LogicsSun_Ok) return rc;
  // Whole seconds first, so that truncation cannot give 60 minutes or seconds.
  long total = static_cast<long>(hours * 3600.0);
  // Adding 24 to a tiny negative time can round to exactly 24.0, which would otherwise give hour
  // 24.
  if (total >= 86400) total = 86399;
  *hour = static_cast<int>(total / 3600);
  *minute = static_cast<int>(total / 60 % 60);
  *second = static_cast<int>(total % 60);
  return LogicsSun_Ok;
}

int isNightPeriod(time_t time, double latitude, double longitude) {
  tm d{};
  if (!UtcDate(time, &d)) return 1;
  int year = d.tm_year + 1900, month = d.tm_mon + 1, day = d.tm_mday;
  double rise = 0, set = 0;
  int rcRise = RiseSet(year, month, day, &rise, 1, latitude, longitude);
  int rcSet = RiseSet(year, month, day, &set, 0, latitude, longitude);
  // A sun that is always up wins if the two events disagree.
  if (rcRise == LogicsSun_AlwaysUp || rcSet == LogicsSun_AlwaysUp) return 0;
  if (rcRise == LogicsSun_AlwaysDown || rcSet == LogicsSun_AlwaysDown) return 1;
  double b = d.tm_hour + d.tm_min / 60.0 + d.tm_sec / 3600.0;
  // The day includes rise and excludes set: with rise 5 and set 17, 5:00 is day and 17:00 is
  // night.
  if (set > rise) return (b < rise || b >= set) ? 1 : 0;
  // The day spans midnight UTC.
  if (b < set) return 0;
  return b < rise ? 1 : 0;
}

time_t Logics_SolarTime(double seconds) {
  // NaN passes both range tests, and converting it or an out-of-range double to an integer is
  // undefined, so all of these are handled before the cast.
  if (std::isnan(seconds)) return 0;
  if (seconds <= static_cast<double>(kFirstTime)) return kFirstTime;
  if (seconds >= static_cast<double>(kLastTime)) return kLastTime;
  return static_cast<time_t>(seconds);
}

int Logics_Solar_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSolar>(block);
  if (!s) return -1;
  s->m_Latitude.m_Value = LogicsBlocks_ConstDEC(block, "Latitude", 0);
  s->m_Longitude.m_Value = LogicsBlocks_ConstDEC(block, "Longitude", 0);
  s->m_IsNightOffset.m_Value = LogicsBlocks_ConstDEC(block, "IsNightOffset", 0);
  s->m_IsDayOffset.m_Value = LogicsBlocks_ConstDEC(block, "IsDayOffset", 0);
  // Work does not look at the pulse itself, so this divisor alone sets how often the sun is
  // computed.
  block->m_PulseDivisor = 1;
  *instance = s;
  return 0;
}

int Logics_Solar_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSolarInputs, std::size(kSolarInputs), instance, kind, name, slot);
}

int Logics_Solar_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kSolarOutputs, std::size(kSolarOutputs), instance, kind, name, value);
}

void Logics_Solar_Work(void* instance, int32_t, double) {
  auto* s = static_cast<LogicsSolar*>(instance);
  double now = static_cast<double>(LogicsBlock_WallClockMS() / 1000);
  s->m_SystemTime = now;
  // "Time" counts like the wall clock: unsigned 32-bit seconds, saturated, NaN as 0.
  double tIn = LogicsSlot_DEC(s->m_Time, now);
  double t = std::isnan(tIn) ? 0 : tIn <= 0 ? 0 : tIn >= 4294967295.0 ? 4294967295.0 : std::trunc(tIn);
  double lat = LogicsDecInput_Refresh(&s->m_Latitude);
  double lon = LogicsDecInput_Refresh(&s->m_Longitude);
  double nightOffset = LogicsDecInput_Refresh(&s->m_IsNightOffset);
  double dayOffset = LogicsDecInput_Refresh(&s->m_IsDayOffset);
  // The offsets are seconds added to the time being tested, so 1800 makes IsNight turn on half an
  // hour before sunset. Since each flag has its own offset, both can be set, or neither.
  s->m_IsNight = isNightPeriod(Logics_SolarTime(t + nightOffset), lat, lon) == 1;
  s->m_IsDay = isNightPeriod(Logics_SolarTime(t + dayOffset), lat, lon) == 0;
  // t is not negative here, so the division rounds down to the UTC midnight: 100000 gives 86400.
  time_t midnight = static_cast<time_t>(t) / 86400 * 86400;
  UpdateEvent(midnight, now, 0, lat, lon, &s->m_TodaysSunset, &s->m_NextSunset, &s->m_TimeToNextSunset);
  UpdateEvent(midnight, now, 1, lat, lon, &s->m_TodaysSunrise, &s->m_NextSunrise, &s->m_TimeToNextSunrise);
}

void Logics_Solar_Dispose(void* instance) { delete static_cast<LogicsSolar*>(instance); }
