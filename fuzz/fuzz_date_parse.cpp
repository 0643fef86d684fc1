// Date-time texts come from schedule files, JSON commands and peers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/datetime.hpp"
#include "foundation/log_quiet.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Taking the array by reference fixes N to the field's declared size, so the search never leaves
// the field.
template <size_t N>
bool Terminated(const char (&field)[N]) {
  return memchr(field, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool zoneSet = false;
  if (!zoneSet) {
    // A fixed zone with summer time makes local conversions repeat on any host; tzset must follow
    // for the C library to pick it up.
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
    zoneSet = true;
  }
  std::string text(reinterpret_cast<const char*>(data), size);  // a terminated copy

  DateTime_Part part;
  memset(&part, 0, sizeof part);
  int rc = DateTime_Internal_Parse(&part, text.c_str());
  Check(rc >= -4 && rc <= 0);
  Check(Terminated(part.m_DateTime) && Terminated(part.m_Date) && Terminated(part.m_Time));
  if (rc == 0) {
    // The full text is always date, one blank, time.
    std::string joined = std::string(part.m_Date) + " " + part.m_Time;
    Check(joined == part.m_DateTime);
    Check(strlen(part.m_Date) == 10);
    // A value of -1 leaves mktime to work out summer time from the zone.
    Check(part.m_TM.tm_isdst == -1);
  }

  DateTime dt;
  rc = DateTime_ParseLocal(&dt, text.c_str());
  Check(rc >= -5 && rc <= 0);
  Check(Terminated(dt.m_UTC.m_DateTime) && Terminated(dt.m_Local.m_DateTime));

  // The bytes as an epoch and as a time for the date split.
  uint64_t epoch = 0;
  memcpy(&epoch, data, size < sizeof epoch ? size : sizeof epoch);
  DateTime_SetEpoch(&dt, epoch);
  Check(Terminated(dt.m_UTC.m_DateTime) && Terminated(dt.m_Local.m_Time));
  DateTimeMS ms;
  DateTimeMS_SetEpoch(&ms, epoch);
  Check(Terminated(ms.m_UTC.m_DateTime) && Terminated(ms.m_Local.m_DateTime));
  // 23 characters is 10 for the date, a blank and 12 for a time with milliseconds; an empty text
  // is accepted too.
  Check(ms.m_UTC.m_DateTime[0] == '\0' || strlen(ms.m_UTC.m_DateTime) == 23);

  double seconds = 0;
  memcpy(&seconds, data, size < sizeof seconds ? size : sizeof seconds);
  int y, mo, d, h, mi, s;
  rc = Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, seconds);
  // Checked before looking at rc, so the fields must be in range even when the split reports
  // failure.
  Check(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60);
  if (rc == 0) {
    // Back to seconds: the split must be exact.
    long long days = 0;
    // Years are counted from March, which puts the leap day last. 1970-01-01 gives yy 1969, era 4,
    // yoe 369, doy 306, doe 135080 and so day 0.
    int yy = mo <= 2 ? y - 1 : y;
    // Subtracting 399 rounds negative years down: -1 gives era -1 and yoe 399.
    long long era = (yy >= 0 ? yy : yy - 399) / 400;
    long long yoe = yy - era * 400;
    long long doy = (153LL * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468;
    // Floor matches times before the epoch: -0.5 becomes -1, which is day -1 at 23:59:59.
    Check(days * 86400 + h * 3600 + mi * 60 + s == static_cast<long long>(std::floor(seconds)));
  }
  return 0;
}
