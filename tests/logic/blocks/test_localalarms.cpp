// BinaryAlarm and AnalogAlarm: sequences of passes with the outputs worked out from the
// blocks' rules.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// --- BinaryAlarm ----------------------------------------------------------------------

struct BinaryPass {
  double now;
  int input;  // -1: leave as it is
  int reset;
  int status, latch;
  double timer, counter;
};

struct BinaryCase {
  const char* what;
  const char* constants;
  double countInput;  // NaN: "LatchCount" unconnected
  std::vector<BinaryPass> passes;
};

const double kNone = std::numeric_limits<double>::quiet_NaN();

const BinaryCase kBinaryCases[] = {
    {"three edges inside one 60 s window latch until reset",
     R"({"LatchCount":3,"LatchTime":60})",
     kNone,
     {
         {0, 0, 0, 0, 0, 60, 0},    // the window opens
         {1, 1, 0, 1, 0, 59, 1},    // event 1
         {2, 0, 0, 0, 0, 58, 1},
         {3, 1, 0, 1, 0, 57, 2},    // event 2
         {4, 0, 0, 0, 0, 56, 2},
         {5.5, 1, 0, 1, 1, 54, 3},  // event 3: latched (LatchTimer rounds down)
         {6, 0, 0, 1, 1, 60, 4},    // latched: timer shows w, counter n + 1
         {500, 0, 0, 1, 1, 60, 4},
         {501, 0, 1, 0, 0, 0, 0},   // reset clears everything
         {502, 0, 0, 0, 0, 60, 0},  // a fresh window
     }},
    {"edges spread over two windows do not latch",
     R"({"LatchCount":3,"LatchTime":60})",
     kNone,
     {
         {0, 0, 0, 0, 0, 60, 0},
         {50, 1, 0, 1, 0, 10, 1},
         {51, 0, 0, 0, 0, 9, 1},
         {55, 1, 0, 1, 0, 5, 2},
         {56, 0, 0, 0, 0, 4, 2},
         {60, 1, 0, 0, 0, 60, 0},   // new window at 60: this edge is not counted, Status kept
         {61, 0, 0, 0, 0, 59, 0},
         {62, 1, 0, 1, 0, 58, 1},
         {63, 0, 0, 0, 0, 57, 1},
         {64, 1, 0, 1, 0, 56, 2},
     }},
    {"without a window every edge counts until reset",
     R"({"LatchCount":2})",
     kNone,
     {
         {0, 0, 0, 0, 0, 0, 0},
         {1, 1, 0, 1, 0, 0, 1},
         {2, 1, 0, 1, 0, 0, 1},     // held: no new edge
         {3, 0, 0, 0, 0, 0, 1},
         {9000, 1, 0, 1, 1, 0, 2},  // the second edge, however late, latches
         {9001, 0, 0, 1, 1, 0, 3},
     }},
    {"a held input is not an event when the reset is released",
     R"({"LatchCount":1})",
     kNone,
     {
         {0, 1, 1, 0, 0, 0, 0},
         {1, 1, 0, 1, 0, 0, 0},     // Status follows the input; no event
         {2, 0, 0, 0, 0, 0, 0},
         {3, 1, 0, 1, 1, 0, 1},
     }},
    {"the LatchCount input is used instead of the constant",
     R"({"LatchCount":5})",
     1,
     {
         {0, 0, 0, 0, 0, 0, 0},
         {1, 1, 0, 1, 1, 0, 1},
         {2, 0, 0, 1, 1, 0, 2},     // n + 1 with the input's n
     }},
};

TEST(BinaryAlarm, SequencesFollowTheRules) {
  for (const BinaryCase& c : kBinaryCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 305, c.constants);
    ASSERT_TRUE(rig.loaded());
    if (!std::isnan(c.countInput)) rig.SetDec("LatchCount", c.countInput);
    for (const BinaryPass& p : c.passes) {
      if (p.input >= 0) rig.SetBool("Input", static_cast<uint8_t>(p.input));
      rig.SetBool("Reset", static_cast<uint8_t>(p.reset));
      rig.Work(p.now);
      EXPECT_EQ(rig.Bool("Status"), p.status) << "now " << p.now;
      EXPECT_EQ(rig.Bool("Latch"), p.latch) << "now " << p.now;
      EXPECT_EQ(rig.Dec("LatchTimer"), p.timer) << "now " << p.now;
      EXPECT_EQ(rig.Dec("LatchCounter"), p.counter) << "now " << p.now;
    }
  }
}

TEST(BinaryAlarm, NothingWithoutAnInput) {
  TempBase base;
  BlockRig rig(base, 305, R"({"LatchTime":10})");
  rig.Work(0);
  rig.Work(5);
  EXPECT_EQ(rig.Dec("LatchTimer"), 0);
  EXPECT_EQ(rig.Bool("Status"), 0);
}

// --- AnalogAlarm ----------------------------------------------------------------------

struct AnalogPass {
  double now;
  double input;
  int disable;
  int status;
  double timeToAlarm;
};

struct AnalogCase {
  const char* what;
  const char* constants;
  std::vector<AnalogPass> passes;
};

const AnalogCase kAnalogCases[] = {
    {"high alarm: 26 for 15 s turns on after 10 s and off at 23",
     R"({"Type":0,"Reference":25,"Differential":2,"DelayTime":10})",
     {
         {0, 20, 0, 0, 0},
         {1, 26, 0, 0, 10},  // the delay starts
         {5, 26, 0, 0, 6},
         {10.5, 26, 0, 0, 0.5},
         {11, 26, 0, 1, 0},  // 10 s after the start
         {16, 26, 0, 1, 0},
         {17, 24, 0, 1, 0},  // above 25 - 2: stays on
         {18, 23, 0, 0, 0},  // off at 23
         {19, 25, 0, 0, 10}, // at the limit: the delay starts again
         {20, 24.9, 0, 0, 0},// the condition ends: delay cleared
         {21, 30, 0, 0, 10},
     }},
    {"low alarm with a shifted reference and no delay",
     R"({"Type":1,"Reference":5,"ReferenceShift":1,"Differential":1})",
     {
         {0, 6, 0, 0, 0},    // the delay of 0 starts
         {1, 6, 0, 1, 0},    // and ends at the next pass
         {2, 6.5, 0, 1, 0},
         {3, 7, 0, 0, 0},    // 6 + 1
     }},
    {"other types never alarm",
     R"({"Type":2,"Reference":0})",
     {{0, 100, 0, 0, 0}, {100, 100, 0, 0, 0}, {200, -100, 0, 0, 0}}},
    {"disable clears status, time and delay",
     R"({"Type":0,"Reference":10,"DelayTime":5})",
     {
         {0, 11, 0, 0, 5},
         {5, 11, 0, 1, 0},
         {6, 11, 1, 0, 0},
         {7, 11, 0, 0, 5},   // a new delay from here
         {8, 11, 1, 0, 0},
         {9, 11, 0, 0, 5},
         {14, 11, 0, 1, 0},
     }},
};

TEST(AnalogAlarm, SequencesFollowTheRules) {
  for (const AnalogCase& c : kAnalogCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 1303, c.constants);
    ASSERT_TRUE(rig.loaded());
    for (const AnalogPass& p : c.passes) {
      rig.SetDec("Input", p.input);
      rig.SetBool("Disable", static_cast<uint8_t>(p.disable));
      rig.Work(p.now);
      EXPECT_EQ(rig.Bool("Status"), p.status) << "now " << p.now;
      EXPECT_DOUBLE_EQ(rig.Dec("TimeToAlarm"), p.timeToAlarm) << "now " << p.now;
    }
  }
}

TEST(AnalogAlarm, InputsReplaceTheConstantsAndNaNNeverAlarms) {
  TempBase base;
  BlockRig rig(base, 1303, R"({"Reference":100,"DelayTime":100})");
  rig.Work(0);  // no input: nothing
  EXPECT_EQ(rig.Dec("TimeToAlarm"), 0);
  rig.SetDec("Reference", 10);
  rig.SetDec("DelayTime", 2);
  rig.SetDec("Input", 10);
  rig.Work(1);
  EXPECT_EQ(rig.Dec("TimeToAlarm"), 2);
  rig.Work(3);
  EXPECT_EQ(rig.Bool("Status"), 1);
  rig.SetDec("Input", std::numeric_limits<double>::quiet_NaN());
  rig.Work(4);
  EXPECT_EQ(rig.Bool("Status"), 1);  // a NaN is not below the limit either
  rig.SetDec("Input", 0);
  rig.Work(5);
  EXPECT_EQ(rig.Bool("Status"), 0);
  rig.SetDec("Input", std::numeric_limits<double>::quiet_NaN());
  rig.Work(6);
  rig.Work(100);
  EXPECT_EQ(rig.Bool("Status"), 0);
  EXPECT_EQ(rig.Dec("TimeToAlarm"), 0);
}

}  // namespace
