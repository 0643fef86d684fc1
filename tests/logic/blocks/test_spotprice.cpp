// The spot-price blocks without a price source: their outputs exactly, on every pulse,
// whatever their inputs and constants.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Builds a block of type 1401, 1402 or 1403 in a fresh temporary base, feeds it input rows and
// compares its outputs after each pass. Constants are fixed when the rig is created, while inputs
// are set before each Work call. One rig serves all passes of a loop, so an output that drifts or
// keeps something from an earlier row shows up in a later one.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string k24("????????????????????????");

// The Spotprice test feeds a, b and c to Type, StartTime and EndTime. The selector test feeds only
// a and b, to Hours and Time.
struct Inputs {
  double a, b, c;
};
// The rows run from plain zeros through an ordered time range to negative, huge and NaN values.
const Inputs kInputs[] = {{0, 0, 0}, {16, 1700000000, 1700003600}, {99, -1, 1e308}, {kNaN, -1e308, kNaN}};

TEST(Spotprice, NoSourceOutputs) {
  for (const char* constants : {"{}", R"({"Type":3})", R"({"Type":17})", R"({"Type":-2})"}) {
    SCOPED_TRACE(constants);
    TempBase base;
    BlockRig rig(base, 1401, constants);
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.block()->m_PulseDivisor, 1);
    EXPECT_EQ(rig.Bool("Error"), 1);  // from creation on
    int pulse = 1;
    for (const Inputs& in : kInputs) {
      rig.SetDec("Type", in.a);
      rig.SetDec("StartTime", in.b);
      rig.SetDec("EndTime", in.c);
      rig.Work(pulse, pulse);
      ++pulse;
      EXPECT_EQ(rig.Bool("Error"), 1);
      // The comparison is exact, so a NaN input leaking into an output fails too, because NaN
      // equals nothing.
      EXPECT_EQ(rig.Dec("Price"), 0);
      EXPECT_EQ(rig.Dec("Time"), 0);
      EXPECT_EQ(rig.Dec("TimeToPrice"), 0);
    }
  }
}

TEST(SpotpriceDisplacement, NoSourceOutputsAndNoInputs) {
  TempBase base;
  BlockRig rig(base, 1402);
  ASSERT_TRUE(rig.loaded());
  EXPECT_FALSE(rig.HasInput("DEC", "Type"));
  EXPECT_FALSE(rig.HasInput("DEC", "Value"));
  for (int pulse = 1; pulse <= 3; ++pulse) {
    rig.Work(pulse, pulse);
    EXPECT_EQ(rig.Bool("Error"), 1);
    EXPECT_EQ(rig.Dec("Lower"), 0);
    EXPECT_EQ(rig.Dec("Higher"), 0);
    EXPECT_EQ(rig.Dec("Value"), 0);
  }
}

TEST(SpotpriceSelector, NoSourceOutputsWithTwentyFourQuestionMarks) {
  // A miscounted literal stops the test here instead of showing up as map mismatches below.
  ASSERT_EQ(k24.size(), 24u);
  for (const char* constants : {"{}", R"({"Hours":24,"DefaultState":true})", R"({"Hours":0,"DefaultState":1})"}) {
    SCOPED_TRACE(constants);
    TempBase base;
    BlockRig rig(base, 1403, constants);
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.Text("MapToday"), k24);  // from creation on
    int pulse = 1;
    for (const Inputs& in : kInputs) {
      rig.SetDec("Hours", in.a);
      rig.SetDec("Time", in.b);
      rig.Work(pulse, pulse);
      ++pulse;
      EXPECT_EQ(rig.Bool("Error"), 1);
      EXPECT_EQ(rig.Bool("Output"), 0);  // not the default state: there is no price
      EXPECT_EQ(rig.Dec("NextOn"), 0);
      EXPECT_EQ(rig.Dec("NextOff"), 0);
      EXPECT_EQ(rig.Dec("TimeToNextOn"), 0);
      EXPECT_EQ(rig.Dec("TimeToNextOff"), 0);
      EXPECT_EQ(rig.Text("MapToday"), k24);
      EXPECT_EQ(rig.Text("MapTomorrow"), k24);
    }
  }
}

TEST(SpotpriceSelector, ConnectsOnlyItsOwnKinds) {
  TempBase base;
  BlockRig rig(base, 1403);
  EXPECT_TRUE(rig.HasInput("DEC", "Hours"));
  EXPECT_TRUE(rig.HasInput("DEC", "Time"));
  // Lookup is by kind and name together, so a DEC input must not be found as BOOL.
  EXPECT_FALSE(rig.HasInput("BOOL", "Hours"));
  EXPECT_TRUE(rig.HasOutput("STRING", "MapTomorrow"));
  EXPECT_FALSE(rig.HasOutput("DEC", "MapTomorrow"));
}

}  // namespace
