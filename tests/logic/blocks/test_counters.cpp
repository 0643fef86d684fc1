// Counters: TimeCounter, PulseCounter and InstantaneousCounter, as tables of passes, and
// what they keep in block storage (written only when the value differs, resumed on load).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/block_steps.hpp"

using namespace blocks_test;

namespace {

// Runs the three counter types pass by pass and compares both their outputs and the JSON file they
// leave behind. The two resume tests build a first BlockRig in an inner scope on a TempBase that
// outlives it, so leaving the scope unloads the block and a second rig has to start from the file.
// Stored looks into that file between passes, which tells the live output apart from the value
// last saved.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A missing file, or a member that gives no number, leaves NaN, which equals nothing, so a
// comparison with it fails instead of passing by chance. json_object_get lends its result, so only
// the document is released; json_decref accepts null.
double Stored(const TempBase& base, const char* name) {
  json_t* doc = LoadJSONFile(base.StoragePath());
  double v = kNaN;
  if (doc) Logics_JSONToWLDEC(json_object_get(doc, name), &v);
  json_decref(doc);
  return v;
}

TEST(LogicsCounters, Tables) {
  // An input stays as set until a later row changes it. In the first table the half second up to
  // 16 is not added because Active is already 0 in that pass, and 20 only restarts the counting,
  // so 21 shows 5.5 + 1. In the last table the bad passes still move the time on: the pass at 5
  // adds one second's worth, 3600 * 1 / 3600, and not the four seconds since the pass at 1.
  RunCases({
      {"TimeCounter adds the time while Active", 611, "{}",
       {{10, {B("Active", 1), B("Reset", 0)}, {OD("Time", 0)}},
        {12, {}, {OD("Time", 2)}},
        {15.5, {}, {OD("Time", 5.5)}},
        {16, {B("Active", 0)}, {OD("Time", 5.5)}},
        {20, {B("Active", 1)}, {OD("Time", 5.5)}},
        {21, {}, {OD("Time", 6.5)}},
        {22, {B("Reset", 1)}, {OD("Time", 0)}},
        {23, {B("Reset", 0)}, {OD("Time", 0)}},
        {24, {}, {OD("Time", 1)}}}},
      {"PulseCounter with Factor 0.5 and AutoResetAt 2: four edges bring it back to 0", 706,
       R"({"Factor":0.5,"AutoResetAt":2})",
       {{1, {B("Input", 0)}, {OD("Output", 0)}},
        {2, {B("Input", 1)}, {OD("Output", 0.5)}},
        {3, {}, {OD("Output", 0.5)}},
        {4, {B("Input", 0)}, {OD("Output", 0.5)}},
        {5, {B("Input", 1)}, {OD("Output", 1)}},
        {6, {B("Input", 0)}, {}},
        {7, {B("Input", 1)}, {OD("Output", 1.5)}},
        {8, {B("Input", 0)}, {}},
        {9, {B("Input", 1)}, {OD("Output", 0)}}}},
      {"PulseCounter Reset; a level held through it is no edge", 706, "{}",
       {{1, {B("Input", 1), B("Reset", 0)}, {OD("Output", 1)}},
        {2, {B("Reset", 1)}, {OD("Output", 0)}},
        {3, {B("Input", 0)}, {OD("Output", 0)}},
        {4, {B("Input", 1)}, {OD("Output", 0)}},
        {5, {B("Reset", 0)}, {OD("Output", 0)}},
        {6, {B("Input", 0)}, {}},
        {7, {B("Input", 1)}, {OD("Output", 1)}}}},
      {"InstantaneousCounter: Value 2 with Timeframe 3600 adds 2 per hour", 712, "{}",
       {{0, {D("Value", 2)}, {OD("Output", 0)}},
        {1800, {}, {OD("Output", 1)}},
        {3600, {}, {OD("Output", 2)}},
        {7200, {}, {OD("Output", 4)}}}},
      {"InstantaneousCounter: Enable, Factor input and Reset", 712, R"({"Timeframe":10,"Factor":3})",
       {{100, {D("Value", 1), B("Enable", 1), B("Reset", 0)}, {OD("Output", 0)}},
        {110, {}, {OD("Output", 3)}},
        {120, {B("Enable", 0)}, {OD("Output", 3)}},
        {130, {B("Enable", 1)}, {OD("Output", 6)}},  // the disabled time is not counted
        {140, {D("Factor", 0.5)}, {OD("Output", 6.5)}},
        {150, {B("Reset", 1)}, {OD("Output", 0)}}}},
      // One bad sample must not wipe a counted total.
      {"non-finite inputs leave the totals as they were", 712, "{}",
       {{0, {D("Value", 3600)}, {}},
        {1, {}, {OD("Output", 1)}},
        {2, {D("Value", kNaN)}, {OD("Output", 1)}},
        {3, {D("Value", kInf)}, {OD("Output", 1)}},
        {4, {D("Value", -1e308), D("Factor", 1e10)}, {OD("Output", 1)}},
        {5, {D("Value", 3600), D("Factor", 1)}, {OD("Output", 2)}}}},
  });
}

TEST(LogicsCounters, StorageOnlyWhenTheValueDiffers) {
  TempBase base;
  {
    BlockRig rig(base, 706, R"({"Factor":2})");
    ASSERT_TRUE(rig.loaded());
    rig.SetBool("Input", 0);
    rig.Work(1);
    EXPECT_FALSE(rig.block()->m_StorageDirty) << "0 is not written when nothing is stored";
    rig.SetBool("Input", 1);
    rig.Work(2);
    EXPECT_TRUE(rig.block()->m_StorageDirty);
    EXPECT_FALSE(rig.block()->m_StorageSaveNow) << "counters save at the storage interval";
    rig.Work(3);  // the engine's first save is due at once
    EXPECT_EQ(Stored(base, "output"), 2);
    EXPECT_FALSE(rig.block()->m_StorageDirty);
    for (double t = 4; t < 10; ++t) rig.Work(t);
    EXPECT_FALSE(rig.block()->m_StorageDirty) << "an unchanged count is not written again";
    // Input has to be seen at 0 in a pass of its own before it can make a second edge; 2 + 2 then
    // gives the 4 below.
    rig.SetBool("Input", 0);
    rig.Work(10);
    rig.SetBool("Input", 1);
    rig.Work(11);
    EXPECT_EQ(rig.Dec("Output"), 4);
  }
  EXPECT_EQ(Stored(base, "output"), 4) << "flushed at unload";
  {
    BlockRig rig(base, 706, R"({"Factor":2})");
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.Dec("Output"), 4) << "resumed";
    rig.SetBool("Input", 0);
    rig.Work(1);
    EXPECT_FALSE(rig.block()->m_StorageDirty) << "the restored value is what is stored";
  }
}

TEST(LogicsCounters, TimeAndInstantaneousWriteOnPulsesAndResume) {
  for (uint32_t type : {611u, 712u}) {
    SCOPED_TRACE(type);
    const char* member = type == 611 ? "time" : "output";
    TempBase base;
    {
      // With Timeframe 1 and Value 1 the InstantaneousCounter gains 1 per second, just as the
      // TimeCounter does, so one set of expected numbers serves both types.
      BlockRig rig(base, type, R"({"Timeframe":1})");
      ASSERT_TRUE(rig.loaded());
      if (type == 611) rig.SetBool("Active", 1);
      else rig.SetDec("Value", 1);
      rig.Work(10);
      rig.Work(13);
      EXPECT_FALSE(rig.block()->m_StorageDirty) << "only pulses write";
      rig.Work(14, 5);
      EXPECT_TRUE(rig.block()->m_StorageDirty);
      // This pass raises the live total to 5, yet the file gets 4: a save writes what the last
      // pulse put into storage, not the current output.
      rig.Work(15);
      EXPECT_EQ(Stored(base, member), 4);
      rig.Work(16);
    }
    EXPECT_EQ(Stored(base, member), 4) << "the last pulse's value";
    // Time counted after the pulse at 14 is lost on reload: the first rig had reached 6, and this
    // one starts from 4.
    BlockRig rig(base, type, R"({"Timeframe":1})");
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.Dec(type == 611 ? "Time" : "Output"), 4);
  }
}

TEST(LogicsCounters, DamagedOrNonFiniteStorageKeepsTheDefault) {
  struct Case {
    const char* file;
    double output;
  };
  // Text is converted too, so "7" loads as 7, while text that yields a non-finite number, a
  // Boolean or a missing member leaves the counter at 0.
  const Case cases[] = {
      {R"({"output":12.5})", 12.5},
      {R"({"output":"7"})", 7},
      {R"({"output":"nan"})", 0},
      {R"({"output":"inf"})", 0},
      {R"({"output":true})", 0},
      {R"({"other":1})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempBase base;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the rig loads it.
    std::ofstream(base.StoragePath()) << c.file;
    BlockRig rig(base, 706);
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.Dec("Output"), c.output);
  }
}

}  // namespace
