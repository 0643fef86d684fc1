// AnalogFilter: sequences of passes with the outputs worked out from the filter's rule
//   d = Input - Output; k = Level (+ Aggression when |d| < Threshold);
//   Strength = ((now - last)/1000 + 1) * k; Output += d / (Strength + 1).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Pass {
  double now;
  double input;
  double output;    // expected
  double strength;  // expected; NaN: not checked
  int bypass = -1;  // -1 unconnected
};

struct FilterCase {
  const char* what;
  const char* constants;
  std::vector<Pass> passes;
};

// The first filtered pass: elapsed 0, so Strength = k.
const double o5a = 5.0 / 21.0;                  // a step of 5 (below Threshold 10): k = 20
const double o5b = o5a + (5 - o5a) / 21.02;     // one second later: Strength 20 * 1.001
const double o50a = 50.0 / 11.0;                // a step of 50: k = 10
const double o50b = o50a + (50 - o50a) / 11.01; // one second later: Strength 10 * 1.001

const FilterCase kCases[] = {
    {"step of 5 moves by 5/21 of the difference",
     "{}",
     {{0, 0, 0, kNaN}, {5, 5, 0, 0}, {9.9, 5, 0, 0}, {10, 5, o5a, 20}, {11, 5, o5b, 20.02}}},
    {"step of 50 moves by 50/11",
     "{}",
     {{0, 50, 0, kNaN}, {10, 50, o50a, 10}, {11, 50, o50b, 10.01}}},
    {"a start-up time of 0 filters from the first pass",
     R"({"StartupTime":0})",
     {{3, 50, o50a, 10}, {4, 50, o50b, 10.01}}},
    {"the elapsed time counts in thousandths: 1000 s doubles the strength",
     R"({"StartupTime":0,"Level":1,"Aggression":0})",
     {{0, 10, 10.0 / 2, 1}, {1000, 10, 5 + 5.0 / 3, 2}}},
    {"Level, Threshold and Aggression constants",
     R"({"StartupTime":0,"Level":4,"Threshold":100,"Aggression":1})",
     {{0, 12, 12.0 / 6, 5}}},
    {"bypass passes the input through and the filter carries on from there",
     R"({"StartupTime":0})",
     {{0, 30, 30, kNaN, 1}, {1, 35, 30 + 5 / 21.02, 20.02, 0}}},
    {"bypass is ignored during the start-up time",
     "{}",
     {{0, 30, 0, kNaN, 1}, {9, 30, 0, kNaN, 1}, {10, 30, 30, kNaN, 1}}},
    {"non-finite inputs are skipped, so they cannot stick in the output",
     R"({"StartupTime":0})",
     {{0, 50, o50a, 10}, {1, kNaN, o50a, 10}, {2, kInf, o50a, 10}, {3, -kInf, o50a, 10},
      {4, 50, o50a + (50 - o50a) / (10 * 1.004 + 1), 10.04}}},  // skipped passes keep the last time
};

TEST(AnalogFilter, SequencesFollowTheFilterRule) {
  for (const FilterCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 714, c.constants);
    ASSERT_TRUE(rig.loaded());
    for (const Pass& p : c.passes) {
      rig.SetDec("Input", p.input);
      if (p.bypass >= 0) rig.SetBool("Bypass", static_cast<uint8_t>(p.bypass));
      rig.Work(p.now);
      EXPECT_NEAR(rig.Dec("Output"), p.output, 1e-12) << "now " << p.now;
      if (!std::isnan(p.strength)) {
        EXPECT_NEAR(rig.Dec("Strength"), p.strength, 1e-12) << "now " << p.now;
      }
    }
  }
}

TEST(AnalogFilter, InputsReplaceTheConstants) {
  TempBase base;
  BlockRig rig(base, 714, R"({"StartupTime":0,"Level":100})");
  rig.SetDec("Level", 2);
  rig.SetDec("Threshold", 1);
  rig.SetDec("Aggression", 50);
  rig.SetDec("Input", 9);
  rig.Work(0);
  EXPECT_NEAR(rig.Dec("Output"), 3, 1e-12);  // |d| = 9 >= 1: k = 2, 9 / 3
  rig.SetDec("Threshold", 100);
  rig.Work(0);
  EXPECT_NEAR(rig.Dec("Output"), 3 + 6.0 / 53, 1e-12);  // k = 52
}

TEST(AnalogFilter, NothingWhileTheInputIsUnconnected) {
  TempBase base;
  BlockRig rig(base, 714, R"({"StartupTime":0})");
  rig.Work(0, 1);
  rig.Work(100, 2);
  EXPECT_EQ(rig.Dec("Output"), 0);
  EXPECT_EQ(rig.Flush(), 0);
  EXPECT_FALSE(std::filesystem::exists(base.StoragePath()));  // not even a storage write
  // The start-up time counts from the first pass with a connected input.
  rig.SetDec("Input", 50);
  rig.Work(200);
  EXPECT_NEAR(rig.Dec("Output"), o50a, 1e-12);
}

TEST(AnalogFilter, OutputIsStoredOnPulsesAndRestored) {
  TempBase base;
  {
    BlockRig rig(base, 714, R"({"StartupTime":0})");
    rig.SetDec("Input", 50);
    rig.Work(0, -1);  // not a pulse: nothing stored
    EXPECT_EQ(rig.block()->m_Storage, nullptr);
    rig.Work(1, 1);
    ASSERT_NE(rig.block()->m_Storage, nullptr);
    EXPECT_EQ(rig.Flush(), 0);
    json_t* doc = blocks_test::LoadJSONFile(base.StoragePath());
    ASSERT_TRUE(doc);
    EXPECT_NEAR(json_real_value(json_object_get(doc, "output")), rig.Dec("Output"), 1e-12);
    json_decref(doc);
    // An unchanged output is not written again.
    rig.SetDec("Input", rig.Dec("Output"));
    rig.Work(2, 2);
    rig.block()->m_StorageDirty = 0;
    rig.Work(3, 3);
    EXPECT_EQ(rig.block()->m_StorageDirty, 0);
  }
  // A new load starts from the stored output and keeps it through the start-up time.
  json_t* doc = blocks_test::LoadJSONFile(base.StoragePath());
  ASSERT_TRUE(doc);
  double stored = json_real_value(json_object_get(doc, "output"));
  json_decref(doc);
  BlockRig rig(base, 714, "{}");
  rig.SetDec("Input", 0);
  rig.Work(0, 1);
  EXPECT_EQ(rig.Dec("Output"), stored);
  rig.Work(9, 2);
  EXPECT_EQ(rig.Dec("Output"), stored);
  rig.Work(10, 3);
  double k = std::fabs(stored) < 10 ? 20 : 10;
  EXPECT_NEAR(rig.Dec("Output"), stored - stored / (k + 1), 1e-12);
}

}  // namespace
