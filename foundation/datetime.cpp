/*
 * Converts between epochs, broken-down times and their texts. Both epoch setters share one
 * template that clears the record and then fills its local and UTC parts. Parsing runs the other
 * way: text to local broken-down time, through mktime to the epoch, and from there to the UTC
 * part. The duration printer and the calendar split use integer arithmetic and do not consult the
 * time zone.
 */
#include "foundation/datetime.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kDefaultFormat = "%Y-%m-%d %H:%M:%S";

// Shared by all callers of ms_time_to_string, so a second call overwrites the text the first one
// returned.
char g_TimeTextBuffer[64];

// Formats one broken-down time; only a text of exactly 19 characters (four-digit year) is
// taken, so the fixed fields can never overflow.
template <typename Part>
void FillPart(Part* part, const struct tm& tm, const char* millis) {
  // The copies below add no terminator; they rely on the caller having zeroed the record. m_TM is
  // kept even when the text is rejected.
  part->m_TM = tm;
  char text[64];
  size_t n = strftime(text, sizeof text, kDefaultFormat, &tm);
  if (n != 19) return;
  memcpy(part->m_DateTime, text, 19);
  if (millis) memcpy(part->m_DateTime + 19, millis, 4);
  memcpy(part->m_Date, text, 10);
  memcpy(part->m_Time, text + 11, 8);
}

template <typename Record>
void SetEpoch(Record* record, uint64_t epoch, uint64_t seconds, const char* millis) {
  memset(record, 0, sizeof *record);
  record->m_Epoch = epoch;
  // A larger value would turn negative in a signed 64-bit time_t; m_Epoch keeps it while both
  // parts stay zeroed.
  if (seconds > static_cast<uint64_t>(INT64_MAX)) return;
  time_t t = static_cast<time_t>(seconds);
  struct tm local{};
  struct tm utc{};
  if (localtime_r(&t, &local)) FillPart(&record->m_Local, local, millis);
  if (gmtime_r(&t, &utc)) FillPart(&record->m_UTC, utc, millis);
}

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 86400 gives 0, but
// here -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void DateTime_SetEpoch(DateTime* dateTime, uint64_t epochSeconds) {
  if (!dateTime) return;
  SetEpoch(dateTime, epochSeconds, epochSeconds, nullptr);
}

void DateTimeMS_SetEpoch(DateTimeMS* dateTime, uint64_t epochMilliseconds) {
  if (!dateTime) return;
  char millis[8];
  snprintf(millis, sizeof millis, ".%03u", static_cast<unsigned>(epochMilliseconds % 1000u));
  SetEpoch(dateTime, epochMilliseconds, epochMilliseconds / 1000u, millis);
}

int DateTime_Internal_Parse(DateTime_Part* part, const char* text) {
  if (!part || !text) return -1;
  // The bound of 20 makes every longer text count as 20, which falls to the default case.
  size_t len = strnlen(text, 20);
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool hasDate = true;
  bool hasTime = true;
  switch (len) {
    case 19:
      if (sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s) != 6) return -2;
      break;
    case 16:
      if (sscanf(text, "%u-%u-%u %u:%u", &y, &mo, &d, &h, &mi) != 5) return -2;
      s = 0;
      break;
    case 10:
      if (sscanf(text, "%u-%u-%u", &y, &mo, &d) != 3) return -3;
      hasTime = false;
      break;
    case 8:
      if (sscanf(text, "%u:%u:%u", &h, &mi, &s) != 3) return -4;
      y = 1970;
      mo = 1;
      d = 1;
      hasDate = false;
      break;
    default:
      return -1;
  }

  // For years before 1900 the unsigned subtraction wraps and the cast brings back a negative
  // number: 1899 gives -1.
  part->m_TM.tm_year = static_cast<int>(y - 1900u);
  part->m_TM.tm_mon = static_cast<int>(mo - 1u);
  part->m_TM.tm_mday = static_cast<int>(d);
  if (hasTime) {
    part->m_TM.tm_hour = static_cast<int>(h);
    part->m_TM.tm_min = static_cast<int>(mi);
    part->m_TM.tm_sec = static_cast<int>(s);
  }
  // A negative flag makes mktime work out itself whether daylight saving time applies.
  part->m_TM.tm_isdst = -1;

  memset(part->m_Date, 0, sizeof part->m_Date);
  memset(part->m_Time, 0, sizeof part->m_Time);
  if (hasDate) {
    memcpy(part->m_Date, text, 10);
    if (hasTime)
      memcpy(part->m_Time, text + 11, len - 11);
    else
      memcpy(part->m_Time, "00:00:00", 8);
  } else {
    memcpy(part->m_Date, "1970-01-01", 10);
    memcpy(part->m_Time, text, 8);
  }
  memset(part->m_DateTime, 0, sizeof part->m_DateTime);
  snprintf(part->m_DateTime, sizeof part->m_DateTime, "%s %s", part->m_Date, part->m_Time);
  return 0;
}

int DateTime_ParseLocal(DateTime* dateTime, const char* text) {
  if (!dateTime) return -1;
  // Clearing first also matters for a date-only text: the parser leaves the hour, minute and
  // second alone, so they are midnight only because of this.
  memset(dateTime, 0, sizeof *dateTime);
  int rc = DateTime_Internal_Parse(&dateTime->m_Local, text);
  if (rc != 0) return rc;
  // mktime normalises its argument, so it gets a copy; the record takes the result, with weekday
  // and daylight flag filled in, only on success.
  struct tm local = dateTime->m_Local.m_TM;
  time_t t = mktime(&local);
  if (t < 0) return -5;
  dateTime->m_Local.m_TM = local;
  dateTime->m_Epoch = static_cast<uint64_t>(t);
  struct tm utc{};
  if (gmtime_r(&t, &utc)) FillPart(&dateTime->m_UTC, utc, nullptr);
  return 0;
}

const char* ms_time_to_string(const char* format, uint64_t milliseconds, int utc) {
  memset(g_TimeTextBuffer, 0, sizeof g_TimeTextBuffer);
  time_t t = static_cast<time_t>(milliseconds / 1000u);
  struct tm tm{};
  bool ok = utc == 1 ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  if (!ok) return g_TimeTextBuffer;
  // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified, so
  // the text is emptied.
  if (strftime(g_TimeTextBuffer, sizeof g_TimeTextBuffer, format ? format : kDefaultFormat, &tm) == 0)
    g_TimeTextBuffer[0] = '\0';
  return g_TimeTextBuffer;
}

// Units above the largest non-zero one are left out, while zeros below it are printed: 90061 gives
// "1d 1h 1m 1s" and 3600 gives "1h 0m 0s".
void time_PrintFromSeconds(wString* str, uint32_t seconds) {
  if (!str) return;
  unsigned d = seconds / 86400u;
  unsigned h = seconds % 86400u / 3600u;
  unsigned m = seconds % 3600u / 60u;
  unsigned s = seconds % 60u;
  if (seconds < 60u)
    wString_sprintf(str, "%us", s);
  else if (seconds < 3600u)
    wString_sprintf(str, "%um %us", m, s);
  else if (seconds < 86400u)
    wString_sprintf(str, "%uh %um %us", h, m, s);
  else
    wString_sprintf(str, "%ud %uh %um %us", d, h, m, s);
}

int Clock_PrintDate(int* year, int* month, int* day, int* hour, int* minute, int* second, double seconds) {
  int64_t total = 0;
  int rc = 0;
  // The limit keeps the cast to int64_t and the year within range. A rejected value leaves total
  // at 0, which yields the epoch date.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
    rc = -1;
  else
    total = static_cast<int64_t>(std::floor(seconds));

  int64_t days = FloorDiv(total, 86400);
  int64_t sod = total - days * 86400;

  // Civil date from days since 1970-01-01 in 400-year eras of 146097 days.
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era. Day 0 has z 719468,
  // era 4, doe 135080 and yoe 369, hence y 1969 and doy 306.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them span 153 days. A doy of 306 gives mp 10, d 1
  // and m 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, turning 1969 into 1970 in the example.
  if (m <= 2) ++y;

  if (year) *year = static_cast<int>(y);
  if (month) *month = static_cast<int>(m);
  if (day) *day = static_cast<int>(d);
  if (hour) *hour = static_cast<int>(sod / 3600);
  if (minute) *minute = static_cast<int>(sod % 3600 / 60);
  if (second) *second = static_cast<int>(sod % 60);
  return rc;
}
