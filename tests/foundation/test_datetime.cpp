/*
 * Checks the date and time helpers against the system `date` command, so that most expected
 * calendar texts come from outside the tested code. Shell runs a command and DateCmd builds one
 * for a zone and an epoch, while ZoneGuard sets the zone of this process to match. The guard has
 * to be in place before a local conversion runs, and its destructor puts the former zone back for
 * later tests. Parser forms and durations are compared with fixed tables instead.
 */
#include "foundation/datetime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Collects the command's standard output and strips trailing line ends, so the result compares
// directly with a plain text. A pipe that cannot be opened gives "", the same as a command that
// prints nothing.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// `date` in a zone: the independent reference for every text here.
std::string DateCmd(const char* tz, long long epoch, const char* format = "%Y-%m-%d %H:%M:%S") {
  // TZ is set for the child command alone, so this works whatever zone the process has. The single
  // quotes keep a format with spaces as one argument, hence a format must not contain a single
  // quote itself.
  return Shell(std::string("TZ=") + tz + " date -d @" + std::to_string(epoch) + " '+" + format + "'");
}

// Sets TZ for the life of a scope. An unset TZ and an empty one are different states, so had_
// remembers which applied and the destructor either restores the text or removes the variable.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own zone state, and tzset makes it read the new TZ.
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Around both 2024 daylight-saving changes in Helsinki (31 March 01:00 UTC, 27 October
// 01:00 UTC), the epoch, leap days, 2038 and a far date.
constexpr long long kEpochs[] = {0,          59,         86399,      951782400,  1709164800, 1711846799,
                                 1711846800, 1711850400, 1729990799, 1729990800, 1729994400, 1735689599,
                                 2147483647, 2147483648, 4102444800, 253402214399};

TEST(DateTime, TextsMatchDateInUtcAndHelsinki) {
  for (const char* tz : {"UTC", "Europe/Helsinki"}) {
    ZoneGuard zone(tz);
    for (long long epoch : kEpochs) {
      DateTime dt;
      // A non-zero fill makes a field that DateTime_SetEpoch fails to write show up as a mismatch,
      // not as a lucky zero.
      memset(&dt, 0x55, sizeof dt);
      DateTime_SetEpoch(&dt, static_cast<uint64_t>(epoch));
      EXPECT_EQ(dt.m_Epoch, static_cast<uint64_t>(epoch));
      std::string local = DateCmd(tz, epoch);
      std::string utc = DateCmd("UTC", epoch);
      EXPECT_EQ(dt.m_Local.m_DateTime, local) << tz << " " << epoch;
      // In "2024-03-31 04:00:00" the first 10 characters are the date and the time starts at index
      // 11, after the space.
      EXPECT_EQ(dt.m_Local.m_Date, local.substr(0, 10)) << tz << " " << epoch;
      EXPECT_EQ(dt.m_Local.m_Time, local.substr(11)) << tz << " " << epoch;
      EXPECT_EQ(dt.m_UTC.m_DateTime, utc) << tz << " " << epoch;
      EXPECT_EQ(dt.m_UTC.m_Date, utc.substr(0, 10));
      EXPECT_EQ(dt.m_UTC.m_Time, utc.substr(11));
      // Helsinki prints "+0200" in winter and "+0300" in summer, which stoi turns into 200 and
      // 300, so 300 marks daylight saving. UTC gives 0 and therefore a flag of 0.
      EXPECT_EQ(dt.m_Local.m_TM.tm_isdst, std::stoi(DateCmd(tz, epoch, "%z")) == 300 ? 1 : 0) << tz << " " << epoch;

      DateTimeMS ms;
      memset(&ms, 0x55, sizeof ms);
      // Reusing the last three digits of the epoch as milliseconds gives varied fractions: 86399
      // becomes 86399399, whose text must end in ".399".
      uint64_t millis = static_cast<uint64_t>(epoch) * 1000u + static_cast<uint64_t>(epoch % 1000);
      DateTimeMS_SetEpoch(&ms, millis);
      EXPECT_EQ(ms.m_Epoch, millis);
      char frac[8];
      snprintf(frac, sizeof frac, ".%03lld", epoch % 1000);
      EXPECT_EQ(ms.m_Local.m_DateTime, local + frac) << tz << " " << epoch;
      EXPECT_EQ(ms.m_UTC.m_DateTime, utc + frac) << tz << " " << epoch;
      EXPECT_EQ(ms.m_Local.m_Time, local.substr(11));  // without milliseconds
      EXPECT_EQ(ms.m_UTC.m_Date, utc.substr(0, 10));
    }
  }
}

// Year 10000 needs five digits, and the texts are then left empty while the epoch and the
// broken-down time are still filled in.
TEST(DateTime, FiveDigitYearsLeaveTheTextsEmpty) {
  ZoneGuard zone("UTC");
  DateTime dt;
  DateTime_SetEpoch(&dt, 253402300800ull);  // 10000-01-01
  EXPECT_STREQ(dt.m_UTC.m_DateTime, "");
  EXPECT_STREQ(dt.m_UTC.m_Date, "");
  // tm_year counts from 1900, so the expected value is 8100.
  EXPECT_EQ(dt.m_UTC.m_TM.tm_year, 10000 - 1900);
  DateTime_SetEpoch(&dt, UINT64_MAX);
  EXPECT_STREQ(dt.m_Local.m_DateTime, "");
  EXPECT_EQ(dt.m_Epoch, UINT64_MAX);
}

// The last argument selects local time with 0 and UTC with 1, and a null format means "%Y-%m-%d
// %H:%M:%S". The long format at the end makes 3 * 19 + 3 spaces + 4 = 64 characters, which with
// the terminator is one more than the buffer holds.
TEST(DateTime, MsTimeToStringFollowsStrftime) {
  for (const char* tz : {"UTC", "Europe/Helsinki"}) {
    ZoneGuard zone(tz);
    for (long long epoch : {1711846799LL, 1711846800LL, 1729990800LL}) {
      uint64_t ms = static_cast<uint64_t>(epoch) * 1000u + 999u;  // milliseconds are dropped
      EXPECT_EQ(ms_time_to_string(nullptr, ms, 0), DateCmd(tz, epoch)) << tz << epoch;
      EXPECT_EQ(ms_time_to_string(nullptr, ms, 1), DateCmd("UTC", epoch)) << tz << epoch;
      EXPECT_EQ(ms_time_to_string("%d.%m.%Y %H:%M %Z", ms, 0), DateCmd(tz, epoch, "%d.%m.%Y %H:%M %Z"));
    }
  }
  // A text that does not fit the 64-character buffer comes back empty, not cut.
  EXPECT_STREQ(ms_time_to_string("%Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y", 0, 1), "");
}

// In these rows the length picks the form: 19 or 16 characters for date and time, 10 for a date, 8
// for a time. A bad text of those lengths gives -2, -3 or -4 respectively, and another length
// gives -1.
TEST(DateTime, ParserForms) {
  struct Case {
    const char* text;
    int rc;
    const char* full;
    const char* date;
    const char* time;
    // These follow struct tm: years since 1900 and months from 0, so March 2024 is 124 and 2.
    int year, mon, mday, hour, min, sec;
  } cases[] = {
      {"2024-03-31 03:30:15", 0, "2024-03-31 03:30:15", "2024-03-31", "03:30:15", 124, 2, 31, 3, 30, 15},
      {"2024-03-31 03:30", 0, "2024-03-31 03:30", "2024-03-31", "03:30", 124, 2, 31, 3, 30, 0},
      {"2024-12-01", 0, "2024-12-01 00:00:00", "2024-12-01", "00:00:00", 124, 11, 1, 7, 8, 9},  // time of day kept
      {"23:59:58", 0, "1970-01-01 23:59:58", "1970-01-01", "23:59:58", 70, 0, 1, 23, 59, 58},
      {"2024-1-5", -4, "", "", "", 0, 0, 0, 7, 8, 9},  // 8 characters: tried as a time
      {"2024/03/31 03:30:15", -2, "", "", "", 0, 0, 0, 7, 8, 9},
      {"2024-03-31T03:30", -2, "", "", "", 0, 0, 0, 7, 8, 9},
      {"2024.12.01", -3, "", "", "", 0, 0, 0, 7, 8, 9},
      {"12.30.45", -4, "", "", "", 0, 0, 0, 7, 8, 9},
      {"", -1, "", "", "", 0, 0, 0, 7, 8, 9},
      {"2024-03-31 03:30:15Z", -1, "", "", "", 0, 0, 0, 7, 8, 9},
      {"2024-03-31 3:30", -1, "", "", "", 0, 0, 0, 7, 8, 9},
  };
  for (const Case& c : cases) {
    DateTime_Part part{};
    // The preset 7:08:09 reveals whether the parser touches the time fields. A date alone leaves
    // them as they are, although its text says 00:00:00.
    part.m_TM.tm_hour = 7;
    part.m_TM.tm_min = 8;
    part.m_TM.tm_sec = 9;
    EXPECT_EQ(DateTime_Internal_Parse(&part, c.text), c.rc) << c.text;
    // After a failure only the return code is compared.
    if (c.rc != 0) continue;
    EXPECT_STREQ(part.m_DateTime, c.full) << c.text;
    EXPECT_STREQ(part.m_Date, c.date) << c.text;
    EXPECT_STREQ(part.m_Time, c.time) << c.text;
    EXPECT_EQ(part.m_TM.tm_year, c.year) << c.text;
    EXPECT_EQ(part.m_TM.tm_mon, c.mon) << c.text;
    EXPECT_EQ(part.m_TM.tm_mday, c.mday) << c.text;
    EXPECT_EQ(part.m_TM.tm_hour, c.hour) << c.text;
    EXPECT_EQ(part.m_TM.tm_min, c.min) << c.text;
    EXPECT_EQ(part.m_TM.tm_sec, c.sec) << c.text;
    // With -1, mktime works out for itself whether daylight saving applies.
    EXPECT_EQ(part.m_TM.tm_isdst, -1) << c.text;
  }
  EXPECT_EQ(DateTime_Internal_Parse(nullptr, "2024-12-01"), -1);
  DateTime_Part part{};
  EXPECT_EQ(DateTime_Internal_Parse(&part, nullptr), -1);
}

// The texts avoid the hour from 03:00 that Helsinki skips in March and repeats in October, so each
// has exactly one epoch. A date alone must convert as midnight, which is how `date -d` reads it.
TEST(DateTime, ParsedLocalTextsConvertLikeDate) {
  ZoneGuard zone("Europe/Helsinki");
  for (const char* text : {"2024-03-31 02:59:59", "2024-03-31 04:00:00", "2024-10-27 02:30:00", "2024-07-01 12:00",
                           "2025-01-01", "1970-01-01 02:00:00"}) {
    DateTime dt;
    ASSERT_EQ(DateTime_ParseLocal(&dt, text), 0) << text;
    std::string expected = Shell(std::string("TZ=Europe/Helsinki date -d '") + text + "' +%s");
    EXPECT_EQ(std::to_string(dt.m_Epoch), expected) << text;
    EXPECT_EQ(dt.m_UTC.m_DateTime, DateCmd("UTC", std::stoll(expected))) << text;
  }
  DateTime dt;
  // Midnight in Helsinki is -7200 here, and a time before the epoch is refused.
  EXPECT_EQ(DateTime_ParseLocal(&dt, "1970-01-01 00:00:00"), -5);  // 22:00 UTC the day before
  EXPECT_EQ(DateTime_ParseLocal(&dt, "bogus"), -1);
}

// Output starts at the largest unit that is not zero and then keeps the smaller ones, even at
// zero. For example 90061 = 86400 + 3600 + 60 + 1 gives "1d 1h 1m 1s".
TEST(DateTime, DurationTexts) {
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},           {59, "59s"},           {60, "1m 0s"},           {3599, "59m 59s"},
      {3600, "1h 0m 0s"},  {86399, "23h 59m 59s"}, {86400, "1d 0h 0m 0s"}, {90061, "1d 1h 1m 1s"},
      {4294967295u, "49710d 6h 28m 15s"},
  };
  for (const Case& c : cases) {
    wString s;
    ASSERT_EQ(wString_Initialize(&s, 4), 0);
    // The prefix must survive, which shows that the duration is appended.
    wString_Set(&s, "took ");
    time_PrintFromSeconds(&s, c.seconds);
    EXPECT_EQ(std::string(s.m_Str), std::string("took ") + c.text) << c.seconds;
    wString_Dispose(&s);
  }
}

TEST(DateTime, ClockPrintDateAgreesWithDate) {
  const double cases[] = {0.0,        0.999,     -0.5,        -1.0,          -86400.0,          59.9,
                          951782400,  951868799, 1709164800.7, 4102444800.0, -2208988800.0,    -62135596800.0,
                          -62135596801.0, 253402300799.0, -12219292800.0};
  for (double t : cases) {
    int y, mo, d, h, mi, s;
    ASSERT_EQ(Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, t), 0) << t;
    // Fractions round down, also before 1970: -0.5 becomes -1, which is 23:59:59 on 31 December
    // 1969. Truncation would give 0 and the wrong day.
    long long whole = static_cast<long long>(std::floor(t));
    std::string expected = DateCmd("UTC", whole, "%Y %m %d %H %M %S");
    int ey, emo, ed, eh, emi, es;
    ASSERT_EQ(sscanf(expected.c_str(), "%d %d %d %d %d %d", &ey, &emo, &ed, &eh, &emi, &es), 6) << expected;
    EXPECT_EQ(y, ey) << t;
    EXPECT_EQ(mo, emo) << t;
    EXPECT_EQ(d, ed) << t;
    EXPECT_EQ(h, eh) << t;
    EXPECT_EQ(mi, emi) << t;
    EXPECT_EQ(s, es) << t;
  }
  // The hour, minute and second start at 1, so the zero sum below shows that a failing call resets
  // its outputs to the epoch.
  int y = 1, mo = 1, d = 1, h = 1, mi = 1, s = 1;
  EXPECT_EQ(Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, NAN), -1);
  EXPECT_EQ(y, 1970);
  EXPECT_EQ(mo, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(h + mi + s, 0);
  // A finite value can also be too large for a calendar date, and it fails like NAN.
  EXPECT_EQ(Clock_PrintDate(&y, &mo, &d, &h, &mi, &s, 1e300), -1);
}

}  // namespace
