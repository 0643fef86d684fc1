// BinarySequencer: stages weighted 1, 2, 4 and 8 from a 0-100 demand.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SeqCase {
  const char* what;
  int type;
  double stages;  // "StageNumber" constant
  double x;
  const char* on;  // stages on, as digits "1".."4"
  double effective, remaining;
};

const SeqCase kSeqCases[] = {
    // Rounding down (any "Type" but 1), n = 2: step 25, Effective = k * 100 / 3.
    {"down n2 x30", 0, 2, 30, "1", 100.0 / 3, 30 - 100.0 / 3},
    {"down n2 x0", 0, 2, 0, "", 0, 0},
    {"down n2 x24.9", 0, 2, 24.9, "", 0, 24.9},
    {"down n2 x25", 0, 2, 25, "1", 100.0 / 3, 25 - 100.0 / 3},
    {"down n2 x50", 0, 2, 50, "2", 200.0 / 3, 50 - 200.0 / 3},
    {"down n2 x75", 0, 2, 75, "12", 100, -25},
    {"down n2 x99.9", 0, 2, 99.9, "12", 100, 99.9 - 100},
    {"down n2 x100", 0, 2, 100, "12", 100, 0},
    {"down n2 x150", 0, 2, 150, "12", 100, 0},
    {"down n2 negative runs to k = 4", 0, 2, -5, "3", 400.0 / 3, -5 - 400.0 / 3},
    {"down n2 NaN runs to k = 4", 0, 2, kNaN, "3", 400.0 / 3, kNaN},
    {"type 7 rounds down too", 7, 2, 30, "1", 100.0 / 3, 30 - 100.0 / 3},
    // n = 3: step 12.5, Effective = k * 100 / 7.
    {"down n3 x30", 0, 3, 30, "2", 200.0 / 7, 30 - 200.0 / 7},
    {"down n3 x90", 0, 3, 90, "123", 100, -10},
    {"down n3 x100", 0, 3, 100, "123", 100, 0},
    // n = 4: step 6.25, Effective = k * 100 / 15.
    {"down n4 x50", 0, 4, 50, "4", 800.0 / 15, 50 - 800.0 / 15},
    {"down n4 x6.25", 0, 4, 6.25, "1", 100.0 / 15, 6.25 - 100.0 / 15},
    {"down n4 x100", 0, 4, 100, "1234", 100, 0},
    {"down n above 4 counts as 4", 0, 6, 50, "4", 800.0 / 15, 50 - 800.0 / 15},
    {"down n above 4 at full demand", 0, 6, 100, "1234", 100, 0},
    // A real n: P = 2^2.5, step = 100 / P, Effective = k * 100 / (P - 1).
    {"down n2.5 x30", 0, 2.5, 30, "1", 100 / (std::pow(2, 2.5) - 1), 30 - 100 / (std::pow(2, 2.5) - 1)},
    {"down n2.5 x100 sets Stage3", 0, 2.5, 100, "123", 100, 0},
    // Rounding up ("Type" 1), n = 2: step 100 / 3, Effective = k * step.
    {"up n2 x0", 1, 2, 0, "1", 100.0 / 3, 100.0 / 3},
    {"up n2 x30", 1, 2, 30, "1", 100.0 / 3, 100.0 / 3 - 30},
    {"up n2 x50", 1, 2, 50, "2", 200.0 / 3, 200.0 / 3 - 50},
    {"up n2 x80", 1, 2, 80, "12", 100, 20},
    {"up n2 negative runs to k = 3", 1, 2, -5, "12", 100, 105},
    // n = 3: step 100 / 7.
    {"up n3 x50", 1, 3, 50, "3", 400.0 / 7, 400.0 / 7 - 50},
    {"up n3 x99", 1, 3, 99, "123", 100, 1},
    {"up n4 x1", 1, 4, 1, "1", 100.0 / 15, 100.0 / 15 - 1},
    // One stage or fewer: everything off.
    {"n1", 0, 1, 50, "", 0, 0},
    {"n0 (the default)", 0, 0, 100, "", 0, 0},
    {"n negative", 1, -3, 50, "", 0, 0},
    {"n NaN", 0, kNaN, 50, "", 0, 0},
};

TEST(LogicsBinarySequencer, KnownAnswers) {
  for (const SeqCase& c : kSeqCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 306, ("{\"Type\":" + std::to_string(c.type) + "}").c_str());
    ASSERT_TRUE(rig.loaded());
    // The stage number comes in on its input here, so NaN can be given too.
    rig.SetDec("StageNumber", c.stages);
    rig.SetDec("Input", c.x);
    rig.Work(1.0);
    std::string on;
    for (int i = 1; i <= 4; ++i)
      if (rig.Bool(("Stage" + std::to_string(i)).c_str())) on += static_cast<char>('0' + i);
    EXPECT_EQ(on, c.on);
    EXPECT_NEAR(rig.Dec("Effective"), c.effective, 1e-9);
    if (std::isnan(c.remaining)) {
      EXPECT_TRUE(std::isnan(rig.Dec("Remaining")));
    } else {
      EXPECT_NEAR(rig.Dec("Remaining"), c.remaining, 1e-9);
    }
  }
}

TEST(LogicsBinarySequencer, StageNumberConstantAndDisable) {
  TempBase base;
  BlockRig rig(base, 306, R"({"StageNumber":2})");
  ASSERT_TRUE(rig.loaded());
  rig.SetBool("Disable", 1);  // accepted, and changes nothing
  rig.SetDec("Input", 50);
  rig.Work(1.0);
  EXPECT_EQ(rig.Bool("Stage1"), 0);
  EXPECT_EQ(rig.Bool("Stage2"), 1);
  EXPECT_NEAR(rig.Dec("Effective"), 200.0 / 3, 1e-9);
}

TEST(LogicsBinarySequencer, UnconnectedInputDoesNothing) {
  TempBase base;
  BlockRig rig(base, 306, R"({"StageNumber":4})");
  ASSERT_TRUE(rig.loaded());
  rig.Work(1.0);
  for (const char* s : {"Stage1", "Stage2", "Stage3", "Stage4"}) EXPECT_EQ(rig.Bool(s), 0) << s;
  EXPECT_EQ(rig.Dec("Effective"), 0);
}

TEST(LogicsBinarySequencer, FullDemandLeavesStagesAboveTheNumber) {
  TempBase base;
  BlockRig rig(base, 306);
  ASSERT_TRUE(rig.loaded());
  rig.SetDec("StageNumber", 4);
  rig.SetDec("Input", 100);
  rig.Work(1.0);
  for (const char* s : {"Stage1", "Stage2", "Stage3", "Stage4"}) EXPECT_EQ(rig.Bool(s), 1) << s;
  // Fewer stages configured: the upper two are not touched at full demand...
  rig.SetDec("StageNumber", 2);
  rig.Work(1.1);
  for (const char* s : {"Stage1", "Stage2", "Stage3", "Stage4"}) EXPECT_EQ(rig.Bool(s), 1) << s;
  // ...but below full demand all four follow the stage code.
  rig.SetDec("Input", 30);
  rig.Work(1.2);
  EXPECT_EQ(rig.Bool("Stage1"), 1);
  EXPECT_EQ(rig.Bool("Stage2"), 0);
  EXPECT_EQ(rig.Bool("Stage3"), 0);
  EXPECT_EQ(rig.Bool("Stage4"), 0);
}

}  // namespace
