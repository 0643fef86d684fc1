// Clock outputs and time texts: SystemTime, SystemMonotonic, TimeSinceBoot, TimeSinceStart,
// SecondsToString and TimeToString, with the block clocks driven through the engine hooks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "logic/engine/binding.hpp"
#include "tests/support/block_steps.hpp"

using namespace blocks_test;

namespace {

// Checks the blocks that output clock values or turn times into text, with both clocks under test
// control. The fixture points the wall and monotonic hooks at g_Wall and g_Mono, in milliseconds,
// while the pass time in seconds goes in through Work or the table rows. One test clears the hooks
// instead and compares the results with the system clocks. The two variables keep their values
// from test to test, so a test sets the one it depends on before the block reads it.
uint64_t g_Wall = 0;
uint64_t g_Mono = 0;

// The lambdas capture nothing and read the globals when called, so a test can change the time
// after the rig exists. TearDown clears the hooks, which puts the blocks back on the system
// clocks.
class Clocks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_LogicsBinding.m_WallClockMS = [] { return g_Wall; };
    g_LogicsBinding.m_MonotonicMS = [] { return g_Mono; };
  }
  void TearDown() override {
    g_LogicsBinding.m_WallClockMS = nullptr;
    g_LogicsBinding.m_MonotonicMS = nullptr;
  }
};

TEST_F(Clocks, ClockOutputs) {
  TempBase base;
  // Must be set before the rig is built: block 4 takes 50 s as its start, and 80.5 - 50 gives the
  // 30.5 expected below.
  g_Mono = 50000;
  BlockRig rig(base, R"([
      {"id":1,"type":603,"uuid":"11111111-1111-4111-8111-111111111111"},
      {"id":2,"type":604,"uuid":"22222222-2222-4222-8222-222222222222"},
      {"id":3,"type":612,"uuid":"33333333-3333-4333-8333-333333333333"},
      {"id":4,"type":613,"uuid":"44444444-4444-4444-8444-444444444444"}])");
  for (uint32_t id = 1; id <= 4; ++id) ASSERT_TRUE(rig.loaded(id));
  g_Wall = 1700000000123;
  g_Mono = 99999999;  // after creation: TimeSinceStart counts from 50 s
  // Blocks 2 and 3 report this pass time and not the hook, which by now stands at 99999.999 s.
  rig.Work(80.5);
  EXPECT_DOUBLE_EQ(rig.Dec("Time", 1), 1700000000.123);
  EXPECT_EQ(rig.Dec("Monotonic", 2), 80.5);
  EXPECT_EQ(rig.Dec("Time", 3), 80.5);
  EXPECT_EQ(rig.Dec("Time", 4), 30.5);
  EXPECT_FALSE(rig.HasOutput("DEC", "Time", 2)) << "SystemMonotonic names its output Monotonic";
  EXPECT_FALSE(rig.HasInput("DEC", "Time", 1));
}

// Clears the hooks itself, so the result does not depend on which test ran before.
TEST(LogicsClockHooks, WithoutHooksTheSystemClocksAreUsed) {
  g_LogicsBinding.m_WallClockMS = nullptr;
  g_LogicsBinding.m_MonotonicMS = nullptr;
  TempBase base;
  BlockRig rig(base, 603);
  ASSERT_TRUE(rig.loaded());
  rig.Work(1);
  double now = static_cast<double>(time(nullptr));
  EXPECT_NEAR(rig.Dec("Time"), now, 5);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // tv_nsec is ignored, which alone can make a difference of almost 1 s; the 5 s tolerance covers
  // that and a slow machine.
  EXPECT_NEAR(static_cast<double>(LogicsBlock_MonotonicMS()) / 1000.0, static_cast<double>(ts.tv_sec), 5);
}

TEST_F(Clocks, SecondsToStringOnPulses) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last number of a row is the pulse; a row without it is an ordinary pass. 90061 is 86400 +
  // 3600 + 60 + 1. Fractions are cut off, negative and NaN inputs count as 0, and large ones stop
  // at 4294967295 s, the 32-bit unsigned limit, which is 49710 days plus 23295 s or 6h 28m 15s.
  RunCases({
      {"one day, one hour, one minute and one second; 59; the edges", 501, "{}",
       {{1, {D("Input", 90061)}, {OS("Output", "")}},  // not a pulse: nothing happens
        {2, {}, {OS("Output", "1d 1h 1m 1s")}, 1},
        {3, {D("Input", 59)}, {OS("Output", "59s")}, 2},
        {4, {D("Input", 61.9)}, {OS("Output", "1m 1s")}, 3},
        {5, {D("Input", 3600)}, {OS("Output", "1h 0m 0s")}, 4},
        {6, {D("Input", 86400)}, {OS("Output", "1d 0h 0m 0s")}, 5},
        {7, {D("Input", -5)}, {OS("Output", "0s")}, 6},
        {8, {D("Input", std::nan(""))}, {OS("Output", "0s")}, 7},
        {9, {D("Input", 1e308)}, {OS("Output", "49710d 6h 28m 15s")}, 8},
        {10, {D("Input", inf)}, {OS("Output", "49710d 6h 28m 15s")}, 9}}},
  });
}

TEST_F(Clocks, TimeToString) {
  // The case with unconnected Time does not set UTC, so the zone is fixed here to make its text
  // the same on any machine. The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  g_Wall = 86400000ull * 365 + 3723000;  // 1971-01-01 01:02:03 UTC
  // 86399.9 is cut to 23:59:59 and not rounded into the next day, and a NaN time counts as 0. The
  // rows with 1e300 and -1e300 expect no particular text; it is enough that the pass returns.
  RunCases({
      {"fixed time in UTC", 504, R"({"Format":"%Y-%m-%d %H:%M:%S","UTC":true})",
       {{1, {D("Time", 0)}, {OS("String", "")}},
        {2, {}, {OS("String", "1970-01-01 00:00:00")}, 1},
        {3, {D("Time", 86399.9)}, {OS("String", "1970-01-01 23:59:59")}, 2},
        {4, {S("Format", "%H:%M")}, {OS("String", "23:59")}, 3},
        {5, {D("Time", std::nan(""))}, {OS("String", "00:00")}, 4}}},
      {"unconnected Time reads the wall clock", 504, R"({"Format":"%Y-%m-%d %H:%M:%S"})",
       {{1, {}, {OS("String", "1971-01-01 01:02:03")}, 1}}},
      {"an empty format gives an empty text; a huge time does not crash", 504, "{}",
       {{1, {D("Time", 5)}, {OS("String", "")}, 1},
        {2, {S("Format", "%Y"), D("Time", 1e300)}, {}, 2},
        {3, {D("Time", -1e300)}, {}, 3}}},
  });
}

}  // namespace
