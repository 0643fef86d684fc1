// Solar: sun times against an independent ephemeris, the night test, and the block's
// outputs on an injected wall clock.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "logic/engine/binding.hpp"
#include "logic/blocks/solar.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/security_tools.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

struct Place {
  const char* name;
  double lat, lon;
};

const Place kPlaces[] = {
    {"Stockholm", 59.3293, 18.0686}, {"Helsinki", 60.1699, 24.9384}, {"Quito", -0.1807, -78.4678},
    {"Sydney", -33.8688, 151.2093},  {"Tromso", 69.6492, 18.9553},
};

struct Date {
  int y, m, d;
};

// Both equinoxes and solstices, in the first year of the clock, today, the 32-bit signed
// limit year and the last year of the block's unsigned clock range.
std::vector<Date> Dates() {
  std::vector<Date> out;
  for (int y : {1970, 2024, 2038, 2100})
    for (Date md : {Date{0, 3, 20}, Date{0, 6, 21}, Date{0, 9, 22}, Date{0, 12, 21}}) out.push_back({y, md.m, md.d});
  return out;
}

struct Reference {
  int riseCode;
  double riseSeconds;
  int setCode;
  double setSeconds;
};

// Runs the ephemeris script on "lat lon y m d" lines.
std::vector<Reference> AskEphemeris(const std::vector<std::string>& lines) {
  SecTempDir dir(false);
  std::string in = dir.File("cases.txt");
  {
    std::ofstream f(in);
    for (const std::string& l : lines) f << l << "\n";
  }
  SecRunResult r =
      Sec_Run(std::string("/usr/bin/python3 ") + KIVO_SOURCE_DIR + "/tests/logic/blocks/sun_reference.py < " + in);
  EXPECT_EQ(r.m_Exit, 0) << r.m_Output;
  std::vector<Reference> out;
  std::istringstream s(r.m_Output);
  Reference ref{};
  while (s >> ref.riseCode >> ref.riseSeconds >> ref.setCode >> ref.setSeconds) out.push_back(ref);
  EXPECT_EQ(out.size(), lines.size()) << r.m_Output;
  return out;
}

std::string Line(double lat, double lon, int y, int m, int d) {
  char buf[128];
  snprintf(buf, sizeof buf, "%.6f %.6f %d %d %d", lat, lon, y, m, d);
  return buf;
}

time_t Midnight(int y, int m, int d) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  return timegm(&t);
}

// The tolerance follows from the algorithm itself: its solar position is a low-precision
// series (mean elements, two terms of the equation of centre, no nutation or aberration),
// good to about 0.01 degrees in declination and 0.1 minutes in the equation of time; it
// ignores the difference between universal and terrestrial time (about a minute of solar
// motion, a fraction of a second of rise time). An altitude error of 0.01 degrees moves the
// rise time by 0.01 / (15 cos(lat) cos(decl) sin(azimuth)) hours: under 0.15 min at the
// places of this table away from the polar day. It stops iterating once two estimates agree
// within 6 s (0.1 min) and truncates to whole seconds (under 0.02 min). Together under
// 0.3 min; half a minute leaves room for the ephemeris's own semi-diameter detail.
constexpr double kToleranceMinutes = 0.5;

TEST(SolarSunTimes, MatchAnIndependentEphemeris) {
  std::vector<std::string> lines;
  struct Case {
    const Place* place;
    Date date;
  };
  std::vector<Case> cases;
  for (const Place& p : kPlaces)
    for (Date d : Dates()) {
      lines.push_back(Line(p.lat, p.lon, d.y, d.m, d.d));
      cases.push_back({&p, d});
    }
  std::vector<Reference> refs = AskEphemeris(lines);
  ASSERT_EQ(refs.size(), cases.size());

  double worst = 0;
  std::string worstCase;
  int compared = 0, polar = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (int rise : {1, 0}) {
      int code = rise ? refs[i].riseCode : refs[i].setCode;
      double seconds = rise ? refs[i].riseSeconds : refs[i].setSeconds;
      int h = -1, m = -1, s = -1;
      int rc = sunTime(c.date.y, c.date.m, c.date.d, rise, &h, &m, c.place->lat, c.place->lon, &s);
      std::string what = std::string(c.place->name) + " " + std::to_string(c.date.y) + "-" +
                         std::to_string(c.date.m) + "-" + std::to_string(c.date.d) + (rise ? " rise" : " set");
      ASSERT_NE(code, 3) << what << ": the table should only hold dates with the event on that date";
      ASSERT_EQ(rc, code) << what;
      if (code != 0) {
        ++polar;
        continue;
      }
      ASSERT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60) << what;
      double ours = h * 3600.0 + m * 60.0 + s;
      double diff = std::fabs(ours - seconds) / 60.0;
      EXPECT_LE(diff, kToleranceMinutes) << what << ": ours " << ours << " s, ephemeris " << seconds << " s";
      if (diff > worst) {
        worst = diff;
        worstCase = what;
      }
      ++compared;
    }
  }
  // Tromsø at both solstices (midnight sun and polar night) gives the codes, 4 years x 2.
  EXPECT_EQ(polar, 16);
  printf("sun times: %d events compared, largest difference %.3f min (%s)\n", compared, worst, worstCase.c_str());
}

TEST(SolarSunTimes, RiseSetAndCodes) {
  double hours = -1;
  // Tromsø, midsummer and midwinter: up all day, down all day; the same from isNightPeriod.
  EXPECT_EQ(RiseSet(2024, 6, 21, &hours, 1, 69.6492, 18.9553), LogicsSun_AlwaysUp);
  EXPECT_EQ(RiseSet(2024, 12, 21, &hours, 0, 69.6492, 18.9553), LogicsSun_AlwaysDown);
  EXPECT_EQ(isNightPeriod(Midnight(2024, 6, 21) + 3600, 69.6492, 18.9553), 0);
  EXPECT_EQ(isNightPeriod(Midnight(2024, 12, 21) + 12 * 3600, 69.6492, 18.9553), 1);
  // CalcTime's sentinels at 80 N in June and December.
  double t = (static_cast<double>(Midnight(2024, 6, 21)) + 12 * 3600.0 - 946728000.0) / 3.1556736e9;
  EXPECT_EQ(CalcTime(1, t, 80, 0, 12), kLogicsSunUp);
  EXPECT_EQ(CalcTime(1, t, -80, 0, 12), kLogicsSunDown);
  // A place with no numbers has no sun times, and no undefined conversions either.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int h, m, s;
  EXPECT_EQ(sunTime(2024, 6, 21, 1, &h, &m, nan, 0, &s), LogicsSun_AlwaysDown);
  EXPECT_EQ(sunTime(2024, 6, 21, 1, &h, &m, 59, nan, &s), LogicsSun_AlwaysDown);
  EXPECT_EQ(sunTime(2024, 6, 21, 1, &h, &m, 59, std::numeric_limits<double>::infinity(), &s), LogicsSun_AlwaysDown);
}

TEST(SolarSunTimes, DoNotDependOnTheTimeZone) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  std::vector<double> results[2];
  const char* zones[2] = {"UTC", "Australia/Sydney"};
  for (int z = 0; z < 2; ++z) {
    setenv("TZ", zones[z], 1);
    tzset();
    for (const Place& p : kPlaces) {
      double hours = -1;
      RiseSet(2024, 3, 20, &hours, 1, p.lat, p.lon);
      results[z].push_back(hours);
      results[z].push_back(isNightPeriod(Midnight(2024, 3, 20) + 7 * 3600, p.lat, p.lon));
    }
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(results[0], results[1]);
}

// Night and day at chosen UTC hours, with the reference rise and set deciding.
TEST(SolarNight, FollowsTheReferenceTimesIncludingDaysAcrossMidnightUtc) {
  struct Case {
    const Place* place;
    Date date;
  } cases[] = {{&kPlaces[0], {2024, 6, 21}}, {&kPlaces[3], {2024, 6, 21}}, {&kPlaces[2], {2024, 9, 22}},
               {&kPlaces[1], {2024, 12, 21}}};
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(Line(c.place->lat, c.place->lon, c.date.y, c.date.m, c.date.d));
  std::vector<Reference> refs = AskEphemeris(lines);
  ASSERT_EQ(refs.size(), std::size(cases));
  int checked = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    time_t m = Midnight(cases[i].date.y, cases[i].date.m, cases[i].date.d);
    double rise = refs[i].riseSeconds, set = refs[i].setSeconds;
    for (int hour = 0; hour < 24; ++hour) {
      double b = hour * 3600.0 + 1800.0;
      // Far enough from either event that the tolerance cannot decide.
      if (std::fabs(b - rise) < 120 || std::fabs(b - set) < 120) continue;
      bool night = set > rise ? (b < rise || b >= set) : (b >= set && b < rise);
      EXPECT_EQ(isNightPeriod(m + static_cast<time_t>(b), cases[i].place->lat, cases[i].place->lon), night ? 1 : 0)
          << cases[i].place->name << " hour " << hour;
      ++checked;
    }
  }
  EXPECT_GT(checked, 80);
}

// --- The block on an injected wall clock ---------------------------------------------

uint32_t g_Wall = 0;
uint64_t TestWall() { return static_cast<uint64_t>(g_Wall) * 1000; }

class SolarBlock : public ::testing::Test {
 protected:
  void SetUp() override { m_Old = g_LogicsBinding.m_WallClockMS; g_LogicsBinding.m_WallClockMS = TestWall; }
  void TearDown() override { g_LogicsBinding.m_WallClockMS = m_Old; }
  uint64_t (*m_Old)() = nullptr;
  TempBase base;
};

TEST_F(SolarBlock, OutputsThroughAStockholmMidsummerDay) {
  const Place& p = kPlaces[0];
  std::vector<Reference> refs = AskEphemeris({Line(p.lat, p.lon, 2024, 6, 21), Line(p.lat, p.lon, 2024, 6, 22)});
  ASSERT_EQ(refs.size(), 2u);
  BlockRig rig(base, 609, R"({"Latitude":59.3293,"Longitude":18.0686})");
  ASSERT_TRUE(rig.loaded());
  EXPECT_EQ(rig.block()->m_PulseDivisor, 1);
  time_t m = Midnight(2024, 6, 21);
  const double tol = kToleranceMinutes * 60;
  struct Step {
    double at;    // seconds after midnight
    bool night;
  } steps[] = {{3600, true}, {3 * 3600, false}, {12 * 3600, false}, {19 * 3600, false}, {21 * 3600, true}, {23.9 * 3600, true}};
  int pulse = 1;
  for (const Step& s : steps) {
    g_Wall = static_cast<uint32_t>(m + static_cast<time_t>(s.at));
    rig.Work(100.0 + pulse, pulse);
    ++pulse;
    double now = g_Wall;
    EXPECT_EQ(rig.Dec("SystemTime"), now);
    EXPECT_EQ(rig.Bool("IsNight"), s.night) << s.at;
    EXPECT_EQ(rig.Bool("IsDay"), !s.night) << s.at;
    double todaySet = m + refs[0].setSeconds, todayRise = m + refs[0].riseSeconds;
    EXPECT_NEAR(rig.Dec("TodaysSunset"), todaySet, tol);
    EXPECT_NEAR(rig.Dec("TodaysSunrise"), todayRise, tol);
    EXPECT_LT(rig.Dec("TodaysSunrise"), m + 3 * 3600.0);
    EXPECT_GT(rig.Dec("TodaysSunset"), m + 19 * 3600.0);
    double nextSet = now > rig.Dec("TodaysSunset") ? m + 86400 + refs[1].setSeconds : todaySet;
    double nextRise = now > rig.Dec("TodaysSunrise") ? m + 86400 + refs[1].riseSeconds : todayRise;
    EXPECT_NEAR(rig.Dec("NextSunset"), nextSet, tol) << s.at;
    EXPECT_NEAR(rig.Dec("NextSunrise"), nextRise, tol) << s.at;
    EXPECT_EQ(rig.Dec("TimeToNextSunset"), rig.Dec("NextSunset") - now);
    EXPECT_EQ(rig.Dec("TimeToNextSunrise"), rig.Dec("NextSunrise") - now);
    EXPECT_GE(rig.Dec("TimeToNextSunset"), 0);
  }
}

TEST_F(SolarBlock, PolarDayGivesMinusOneAndDay) {
  BlockRig rig(base, 609, R"({"Latitude":80,"Longitude":0})");
  g_Wall = static_cast<uint32_t>(Midnight(2024, 6, 21) + 10 * 3600);
  rig.Work(1, 1);
  for (const char* out : {"TodaysSunset", "NextSunset", "TimeToNextSunset", "TodaysSunrise", "NextSunrise",
                          "TimeToNextSunrise"})
    EXPECT_EQ(rig.Dec(out), -1) << out;
  EXPECT_EQ(rig.Bool("IsDay"), 1);
  EXPECT_EQ(rig.Bool("IsNight"), 0);
}

TEST_F(SolarBlock, NextEventKeptWhenTomorrowHasNone) {
  // Tromsø as the midnight sun begins: the last date with a sunset.
  const Place& p = kPlaces[4];
  time_t day = 0;
  int h, m, s;
  for (int d = 1; d < 31 && !day; ++d)
    if (sunTime(2024, 5, d, 0, &h, &m, p.lat, p.lon, &s) == LogicsSun_Ok &&
        sunTime(2024, 5, d + 1, 0, &h, &m, p.lat, p.lon, &s) == LogicsSun_AlwaysUp)
      day = Midnight(2024, 5, d);
  ASSERT_NE(day, 0) << "no transition found in May";
  BlockRig rig(base, 609, R"({"Latitude":69.6492,"Longitude":18.9553})");
  g_Wall = static_cast<uint32_t>(day + 3600);
  rig.Work(1, 1);
  double sunset = rig.Dec("TodaysSunset");
  ASSERT_GT(sunset, static_cast<double>(g_Wall));
  EXPECT_EQ(rig.Dec("NextSunset"), sunset);
  double left = rig.Dec("TimeToNextSunset");
  EXPECT_EQ(left, sunset - g_Wall);
  // After that sunset there is no next one tomorrow: the next-sunset outputs stay.
  g_Wall = static_cast<uint32_t>(sunset + 60);
  rig.Work(2, 2);
  EXPECT_EQ(rig.Dec("TodaysSunset"), sunset);
  EXPECT_EQ(rig.Dec("NextSunset"), sunset);
  EXPECT_EQ(rig.Dec("TimeToNextSunset"), left);
  // The next date itself has no sunset at all.
  g_Wall = static_cast<uint32_t>(day + 86400 + 3600);
  rig.Work(3, 3);
  EXPECT_EQ(rig.Dec("TodaysSunset"), -1);
  EXPECT_EQ(rig.Dec("NextSunset"), -1);
  EXPECT_EQ(rig.Dec("TimeToNextSunset"), -1);
}

TEST_F(SolarBlock, TimeInputAndOffsets) {
  const Place& p = kPlaces[0];
  std::vector<Reference> refs = AskEphemeris({Line(p.lat, p.lon, 2024, 6, 21)});
  ASSERT_EQ(refs.size(), 1u);
  BlockRig rig(base, 609, R"({"Latitude":59.3293,"Longitude":18.0686,"IsNightOffset":1800})");
  time_t m = Midnight(2024, 6, 21);
  g_Wall = static_cast<uint32_t>(m - 5 * 86400);  // the clock is elsewhere: "Time" decides the date
  // 40 and 20 minutes before sunset: the night offset turns IsNight on 30 minutes early,
  // IsDay keeps following the sun.
  rig.SetDec("Time", m + refs[0].setSeconds - 2400);
  rig.Work(1, 1);
  EXPECT_EQ(rig.Bool("IsNight"), 0);
  EXPECT_EQ(rig.Bool("IsDay"), 1);
  EXPECT_NEAR(rig.Dec("TodaysSunset"), m + refs[0].setSeconds, 60);
  EXPECT_EQ(rig.Dec("SystemTime"), g_Wall);
  rig.SetDec("Time", m + refs[0].setSeconds - 1200);
  rig.Work(2, 2);
  EXPECT_EQ(rig.Bool("IsNight"), 1);
  EXPECT_EQ(rig.Bool("IsDay"), 1);
  // NaN, negative and huge times saturate (NaN and below zero: 1970-01-01) instead of
  // converting out of range.
  for (double v : {std::numeric_limits<double>::quiet_NaN(), -1e308, -5.0}) {
    rig.SetDec("Time", v);
    rig.Work(3, 3);
    EXPECT_NEAR(rig.Dec("TodaysSunset"), 0 + 15 * 3600.0, 5 * 3600.0) << v;  // 1970-01-01 in Stockholm
    EXPECT_LT(rig.Dec("TodaysSunset"), 86400.0) << v;
  }
  rig.SetDec("Time", 1e308);
  rig.Work(4, 4);
  // The last date of the unsigned clock, 2106-02-07.
  const double lastMidnight = 4294967295.0 - std::fmod(4294967295.0, 86400.0);
  EXPECT_GT(rig.Dec("TodaysSunset"), lastMidnight);
  EXPECT_LT(rig.Dec("TodaysSunset"), lastMidnight + 86400.0);
}

TEST_F(SolarBlock, RunsOnPulsesOnly) {
  BlockRig rig(base, 609, R"({"Latitude":59.3293,"Longitude":18.0686})");
  g_Wall = 1718964000;
  rig.Work(1, -1);
  EXPECT_EQ(rig.Dec("SystemTime"), 0);
  rig.Work(2, 7);
  EXPECT_EQ(rig.Dec("SystemTime"), 1718964000);
}

}  // namespace
