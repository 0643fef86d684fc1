// AnalogScaler: piecewise-linear curves given as text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row builds one rig and runs it once. The flags are 0 or 1, to be compared with what Bool
// returns.
struct ScalerCase {
  const char* what;
  const char* curve;  // null: no "Curve" constant
  double input;
  double output;
  uint8_t error, high, low;
};

// Worked example, "second segment": 15 lies between (10,100) and (20,0), so the output is 100 +
// (15 - 10) * (0 - 100) / (20 - 10) = 50. Outside the points the nearest end's output is held and
// one saturation flag is set; exactly on an end neither is. Rows with an invalid curve expect
// output 0 and Error alone.
const ScalerCase kScalerCases[] = {
    {"middle of one segment", "0>0;10>100", 5, 50, 0, 0, 0},
    {"below the first point", "0>0;10>100", -1, 0, 0, 0, 1},
    {"above the last point", "0>0;10>100", 12, 100, 0, 1, 0},
    {"exactly the first point", "0>0;10>100", 0, 0, 0, 0, 0},
    {"exactly the last point", "0>0;10>100", 10, 100, 0, 0, 0},
    {"points given out of order", "10>100;0>0", 5, 50, 0, 0, 0},
    {"second segment", "0>0;10>100;20>0", 15, 50, 0, 0, 0},
    {"inner point", "0>0;10>100;20>0", 10, 100, 0, 0, 0},
    {"three points out of order", "20>0;0>0;10>100", 2.5, 25, 0, 0, 0},
    {"negative coordinates", "-10>-5;10>5", -5, -2.5, 0, 0, 0},
    {"reals", "0.5>1.5;1.5>3.5", 1, 2.5, 0, 0, 0},
    {"single point below", "5>1", 3, 1, 0, 0, 1},
    {"single point above", "5>1", 7, 1, 0, 1, 0},
    {"single point at it", "5>1", 5, 1, 0, 0, 0},
    {"empty pieces are skipped", "0>0;;10>100;", 5, 50, 0, 0, 0},
    {"NaN input is above every point", "0>0;10>100", kNaN, 100, 0, 1, 0},
    {"duplicate x is invalid", "0>0;0>5", 0, 0, 1, 0, 0},
    {"duplicate x among others is invalid", "0>0;10>100;10>50", 5, 0, 1, 0, 0},
    {"token without two numbers is invalid", "0>0;10", 5, 0, 1, 0, 0},
    {"token that is no number is invalid", "0>0;x>y", 5, 0, 1, 0, 0},
    {"wrong separator is invalid", "0,0;10,100", 5, 0, 1, 0, 0},
    {"empty curve is invalid", "", 5, 0, 1, 0, 0},
    {"no curve constant is invalid", nullptr, 5, 0, 1, 0, 0},
    {"a NaN coordinate is invalid", "nan>1;0>0;10>100", 5, 0, 1, 0, 0},
    {"only separators: no points", ";", 5, 0, 1, 0, 0},
};

TEST(LogicsAnalogScaler, KnownAnswers) {
  for (const ScalerCase& c : kScalerCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    std::string constants = "{}";
    // The curve goes into the JSON unescaped, so a row must not contain quotes or backslashes. An
    // empty curve is not null and still yields a Curve constant, which keeps that row distinct
    // from the nullptr one.
    if (c.curve) constants = std::string(R"({"Curve":")") + c.curve + "\"}";
    BlockRig rig(base, 710, constants.c_str());
    // Invalid curves must load too, because their error is expected from Work. A failed ASSERT
    // leaves the whole test, so later rows would not run.
    ASSERT_TRUE(rig.loaded());
    rig.SetDec("Input", c.input);
    rig.Work(1.0);
    EXPECT_DOUBLE_EQ(rig.Dec("Output"), c.output);
    EXPECT_EQ(rig.Bool("Error"), c.error);
    EXPECT_EQ(rig.Bool("SaturatedHigh"), c.high);
    EXPECT_EQ(rig.Bool("SaturatedLow"), c.low);
  }
}

// One rig is kept for all steps, so a saturation flag that stayed set after the input came back
// into range would fail here.
TEST(LogicsAnalogScaler, FlagsFollowTheInput) {
  TempBase base;
  BlockRig rig(base, 710, R"({"Curve":"0>0;10>100"})");
  ASSERT_TRUE(rig.loaded());
  struct Step {
    double in, out;
    uint8_t high, low;
  };
  const Step steps[] = {{-5, 0, 0, 1}, {2, 20, 0, 0}, {11, 100, 1, 0}, {9, 90, 0, 0}};
  double now = 1;
  for (const Step& s : steps) {
    rig.SetDec("Input", s.in);
    // The time is advanced before the call, so the steps run at 1.01, 1.02 and so on.
    rig.Work(now += 0.01);
    EXPECT_DOUBLE_EQ(rig.Dec("Output"), s.out) << s.in;
    EXPECT_EQ(rig.Bool("SaturatedHigh"), s.high) << s.in;
    EXPECT_EQ(rig.Bool("SaturatedLow"), s.low) << s.in;
    EXPECT_EQ(rig.Bool("Error"), 0);
  }
}

TEST(LogicsAnalogScaler, BadCurveReportsOnlyWithAnInput) {
  TempBase base;
  BlockRig rig(base, 710, R"({"Curve":"0>0;0>5"})");
  ASSERT_TRUE(rig.loaded());
  rig.Work(1.0);
  EXPECT_EQ(rig.Bool("Error"), 0) << "nothing happens while Input is unconnected";
  rig.SetDec("Input", 3);
  // Input is set once and Work runs at 2, 3 and 4, so the error has to hold on each run and not
  // just on the first.
  for (double t = 2; t < 5; t += 1) {
    rig.Work(t);
    EXPECT_EQ(rig.Bool("Error"), 1);
    EXPECT_EQ(rig.Dec("Output"), 0);
  }
}

}  // namespace
