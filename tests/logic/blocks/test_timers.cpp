// Timers and pulse generators: the seven Timer types, Pulser, PWM, MinOnMinOff (with its
// wall-clock hold in block storage) and SineWave, as tables of passes.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "logic/engine/binding.hpp"
#include "tests/support/block_steps.hpp"

using namespace blocks_test;

namespace {

// Drives the timer, pulser, PWM, hold and sine blocks through passes at chosen times and compares
// their outputs with worked values. A table row holds the pass time in seconds, the inputs changed
// for that pass and the outputs expected after it; an input not named keeps its last value, so the
// order of rows matters. The MinOnMinOff tests run a rig by hand instead, because that hold
// follows the wall clock, which they move through g_WallMs and a hook in g_LogicsBinding. T pairs
// Active with the remaining Time and allows 1e-9, since pass times such as 115.1 are not exact in
// binary.
std::vector<StepOutput> T(int active, double left) { return {OB("Active", active), OD("Time", left, 1e-9)}; }

// The rows pin which side of the deadline a pass falls on. Type 2 enabled at 110 with Time 5 is
// still inactive at 115 with 0 left and turns active at 115.1; a type 1 pulse from 100 with Time 2
// is still active at 102 and gone at 102.5. Type 4 differs: its output is already off at exactly
// 105. Changing a comparison from "less" to "less or equal" in the block breaks these rows.
TEST(LogicsTimers, TimerTypes) {
  // Types 1, 5 and 7 differ in what Enabled 0 does to a running pulse. Type 1 lets it run on (1 s
  // left at 101), type 5 holds it until the minimum has passed and then follows Enabled (still on
  // at 116, off at 120), and type 7 drops it at once (113). Type 6 starts its 5 s lockout when
  // Enabled falls at 101, so the new request at 102 waits with 4 s left and is active at 106.
  RunCases({
      {"type 2 with Time 5: 3 s gives nothing, 6 s gives Active after 5 s", 601, R"({"Type":2,"Time":5})",
       {{100, {B("Enabled", 1)}, T(0, 5)},
        {102, {}, T(0, 3)},
        {103, {B("Enabled", 0)}, T(0, 0)},
        {104, {}, T(0, 5)},
        {110, {B("Enabled", 1)}, T(0, 5)},
        {115, {}, T(0, 0)},
        {115.1, {}, T(1, 0)},
        {116, {B("Enabled", 0)}, T(0, 0)},
        {117, {}, T(0, 5)}}},
      {"type 2: Reset returns to idle with the full time", 601, R"({"Type":2,"Time":5})",
       {{100, {B("Enabled", 1), B("Reset", 0)}, T(0, 5)},
        {106, {}, T(1, 0)},
        {107, {B("Reset", 1)}, T(0, 5)},
        {108, {B("Reset", 0)}, T(0, 5)},  // started again at 108
        {113.5, {}, T(1, 0)}}},
      {"type 1, Enabled unconnected: one pulse after load and no more", 601, R"({"Type":1,"Time":2})",
       {{100, {}, T(1, 2)}, {101, {}, T(1, 1)}, {102, {}, T(1, 0)}, {102.5, {}, T(0, 0)}, {200, {}, T(0, 0)}}},
      {"type 1: a new rising edge retriggers the pulse", 601, R"({"Type":1,"Time":2})",
       {{100, {B("Enabled", 1)}, T(1, 2)},
        {101, {B("Enabled", 0)}, T(1, 1)},
        {101.5, {B("Enabled", 1)}, T(1, 2)},
        {103.5, {}, T(1, 0)},
        {103.6, {}, T(0, 0)},
        {104, {B("Enabled", 0)}, T(0, 0)},
        {105, {}, T(0, 2)},
        {106, {B("Enabled", 1)}, T(1, 2)}}},
      {"type 1: Reset ends the pulse and re-arms only after Reset and Enabled are 0", 601,
       R"({"Type":1,"Time":10})",
       {{100, {B("Enabled", 1), B("Reset", 0)}, T(1, 10)},
        {100.5, {B("Reset", 1)}, T(0, 10)},
        {101, {B("Reset", 0)}, T(0, 10)},
        {102, {B("Enabled", 0)}, T(0, 10)},
        {103, {B("Enabled", 1)}, T(1, 10)}}},
      {"type 3: latched on-delay", 601, R"({"Type":3,"Time":5})",
       {{100, {B("Enabled", 1), B("Reset", 0)}, T(0, 5)},
        {101, {B("Enabled", 0)}, T(0, 4)},
        {105, {}, T(0, 0)},
        {105.1, {}, T(1, 0)},
        {200, {}, T(1, 0)},
        {201, {B("Reset", 1)}, T(0, 5)},
        {202, {B("Reset", 0)}, T(0, 5)}}},
      {"type 4: off-delay", 601, R"({"Type":4,"Time":5})",
       {{100, {B("Enabled", 1), B("Reset", 0)}, T(1, 5)},
        {101, {B("Enabled", 0)}, T(1, 4)},
        {104.5, {}, T(1, 0.5)},  // counted from the last pass with Enabled 1
        {105, {}, T(0, 0)},
        {106, {}, T(0, 5)},
        {108, {B("Enabled", 1)}, T(1, 5)},
        {109, {B("Reset", 1)}, T(0, 5)}}},
      {"type 5: minimum pulse", 601, R"({"Type":5,"Time":5})",
       {{100, {B("Enabled", 1)}, T(1, 5)},
        {101, {B("Enabled", 0)}, T(1, 4)},
        {105, {}, T(0, 0)},
        {110, {B("Enabled", 1)}, T(1, 5)},
        {116, {}, T(1, 0)},
        {120, {B("Enabled", 0)}, T(0, 0)}}},
      {"type 6: off-lockout", 601, R"({"Type":6,"Time":5})",
       {{100, {B("Enabled", 1)}, T(1, 5)},
        {101, {B("Enabled", 0)}, T(0, 5)},
        {102, {B("Enabled", 1)}, T(0, 4)},
        {106, {}, T(1, 0)},
        {107, {}, T(1, 5)},
        {108, {B("Enabled", 0)}, T(0, 5)},
        {113, {}, T(0, 0)},
        {114, {}, T(0, 5)}}},
      {"type 7: non-retriggerable pulse", 601, R"({"Type":7,"Time":5})",
       {{100, {B("Enabled", 1)}, T(1, 5)},
        {103, {}, T(1, 2)},
        {105, {}, T(1, 0)},
        {105.5, {}, T(0, 0)},
        {110, {}, T(0, 0)},
        {111, {B("Enabled", 0)}, T(0, 5)},
        {112, {B("Enabled", 1)}, T(1, 5)},
        {113, {B("Enabled", 0)}, T(0, 5)}}},
      {"Time from the input; an unknown type does nothing", 601, R"({"Type":9,"Time":3})",
       {{100, {B("Enabled", 1), D("Time", 7)}, T(0, 3)}, {200, {}, T(0, 3)}}},
  });
}

// On a pass that switches, the block reports the full length of the new phase even when the pass
// is late: at 102.5 TimeToOn is 3, although the next switch is due at 105. Later passes report the
// true remainder, as with 112 - 110.04 = 1.96 once the catch-up is over.
TEST(LogicsTimers, PulserTables) {
  // When OffPeriod drops to 1 at 103, the 2 s still to wait are cut to 1, so the output comes on
  // at 104. The Reset edge at 104.5 plans the next switch for 106.5; Reset is still 1 at 105, yet
  // 1.5 s remain, which shows that a held Reset does not restart again.
  RunCases({
      {"OnPeriod 2, OffPeriod 3: on 2 s, off 3 s, starting on", 602, R"({"OnPeriod":2,"OffPeriod":3})",
       {{100, {}, {OB("State", 1), OD("TimeToOn", 0), OD("TimeToOff", 2)}},
        {101, {}, {OB("State", 1), OD("TimeToOff", 1)}},
        {102, {}, {OB("State", 0), OD("TimeToOn", 3), OD("TimeToOff", 0)}},
        {104, {}, {OB("State", 0), OD("TimeToOn", 1)}},
        {105, {}, {OB("State", 1)}},
        {106.9, {}, {OB("State", 1)}},
        {107, {}, {OB("State", 0)}},
        {110, {}, {OB("State", 1)}}}},
      // Switching times advance from the previous one: after a 10 s gap the block catches
      // up one switch per pass.
      {"catch-up after a late pass", 602, R"({"OnPeriod":2,"OffPeriod":3})",
       {{100, {}, {OB("State", 1)}},                       // next 102
        {110, {}, {OB("State", 0), OD("TimeToOn", 3)}},     // next 105
        {110.01, {}, {OB("State", 1)}},                     // next 107
        {110.02, {}, {OB("State", 0)}},                     // next 110
        {110.03, {}, {OB("State", 1)}},                     // next 112
        {110.04, {}, {OB("State", 1), OD("TimeToOff", 1.96, 1e-9)}}}},
      {"Enabled 0 clears, Reset restarts, a shortened period applies at once", 602,
       R"({"OnPeriod":2,"OffPeriod":3})",
       {{100, {B("Enabled", 1), B("Reset", 0)}, {OB("State", 1)}},
        {102.5, {}, {OB("State", 0), OD("TimeToOn", 3)}},  // next switch at 105
        {103, {D("OffPeriod", 1)}, {OB("State", 0), OD("TimeToOn", 1)}},
        {104, {}, {OB("State", 1)}},
        {104.5, {B("Reset", 1)}, {OB("State", 1), OD("TimeToOff", 2)}},  // restarted with the on phase
        {105, {}, {OB("State", 1), OD("TimeToOff", 1.5)}},
        {106, {B("Enabled", 0)}, {OB("State", 0), OD("TimeToOn", 0), OD("TimeToOff", 0)}},
        {107, {B("Enabled", 1)}, {OB("State", 1), OD("TimeToOff", 2)}}}},
      {"periods below 0.001 s are raised to it", 602, R"({"OnPeriod":0,"OffPeriod":-5})",
       {{100, {}, {OB("State", 1), OD("TimeToOff", 0.001)}},
        {100.002, {}, {OB("State", 0), OD("TimeToOn", 0.001)}}}},
  });
}

// The on time is Duty percent of Interval, then both phases are kept at MinWidth or longer while
// the cycle length stays the same. Duty 10 of 240 s gives 24 s, raised to 30, which leaves 210 s
// off. Duty 95 of 100 s would leave 5 s off, raised to 10, which leaves 90 s on.
TEST(LogicsTimers, PWMTables) {
  // The cycle is counted from the pass that starts it, not from a multiple of Interval: started at
  // 5, the 90 s on phase ends at 95. Duty 0 and 100 plan no switch, so TimeToNext is 0, and moving
  // from there to Duty 50 at 3 begins a fresh on phase that ends at 13.
  RunCases({
      {"Duty 10, Interval 240, MinWidth 30: 30 s on, 210 s off", 606, R"({"Interval":240,"MinWidth":30})",
       {{0, {D("Duty", 10)}, {OB("Output", 1), OD("TimeToNext", 30)}},
        {29.9, {}, {OB("Output", 1), OD("TimeToNext", 0.1, 1e-9)}},
        {30, {}, {OB("Output", 0), OD("TimeToNext", 210)}},
        {239.9, {}, {OB("Output", 0)}},
        {240, {}, {OB("Output", 1), OD("TimeToNext", 30)}},
        {270, {}, {OB("Output", 0)}}}},
      {"StartMode true starts with the off phase", 606, R"({"Interval":240,"MinWidth":30,"StartMode":true})",
       {{0, {D("Duty", 10)}, {OB("Output", 0), OD("TimeToNext", 210)}},
        {210, {}, {OB("Output", 1), OD("TimeToNext", 30)}},
        {240, {}, {OB("Output", 0)}}}},
      {"a short off time becomes MinWidth", 606, R"({"Interval":100,"MinWidth":10})",
       {{5, {D("Duty", 95)}, {OB("Output", 1), OD("TimeToNext", 90)}},
        {95, {}, {OB("Output", 0), OD("TimeToNext", 10)}}}},
      {"Duty limits, a NaN duty is off, Interval input in place of the constant", 606, "{}",
       {{0, {D("Duty", 0)}, {OB("Output", 0), OD("TimeToNext", 0)}},
        {1, {D("Duty", 100)}, {OB("Output", 1), OD("TimeToNext", 0)}},
        {2, {D("Duty", std::nan(""))}, {OB("Output", 0)}},
        {3, {D("Duty", 50), D("Interval", 20)}, {OB("Output", 1), OD("TimeToNext", 10)}},
        {13, {}, {OB("Output", 0), OD("TimeToNext", 10)}}}},
  });
}

// The wall clock the blocks see, in milliseconds.
uint64_t g_WallMs = 0;
// Reads g_WallMs at the moment of the call, so a test moves the clock by assigning the variable
// between two passes.
uint64_t TestWall() { return g_WallMs; }

// Installs the test clock for the lifetime of the object. The destructor also runs when an ASSERT
// leaves the test early, so the hook does not leak into later tests. Declare it before the rig:
// locals are destroyed in reverse order, and the block then sees the same clock until it is gone.
class WallClock {
 public:
  WallClock() { g_LogicsBinding.m_WallClockMS = TestWall; }
  ~WallClock() { g_LogicsBinding.m_WallClockMS = nullptr; }
};

// Returns NaN when no document can be loaded. NaN equals nothing, so a missing file fails an
// EXPECT_EQ instead of passing by chance. The member is a borrowed reference, so the document
// alone is released, and json_decref accepts null.
double StoredNumber(const TempBase& base, const char* name) {
  json_t* doc = LoadJSONFile(base.StoragePath());
  double v = std::nan("");
  if (doc) Logics_JSONToWLDEC(json_object_get(doc, name), &v);
  json_decref(doc);
  return v;
}

// The block stores the end of a hold as wall time in seconds under "nextTime": on at 1001 with
// MinOn 60 gives 1061, off at 1062 with MinOff 30 gives 1092. An absolute time is what lets the
// second half of the test resume the hold in a new rig over the same folder.
TEST(LogicsTimers, MinOnMinOffHoldsOnTheWallClock) {
  WallClock clock;
  TempBase base;
  {
    BlockRig rig(base, 614, R"({"MinOn":60,"MinOff":30})");
    ASSERT_TRUE(rig.loaded());
    // Monotonic time runs on its own; only the wall clock counts for the hold.
    struct Pass {
      // Wall time in seconds; the loop turns it into the milliseconds that the hook returns.
      double wall;
      int input;
      int output, blocked;
      double left;
    };
    // Remaining time is the stored end minus the wall clock: 1061 - 1011 = 50, later 1092 - 1070 =
    // 22. Expiry and switching take two passes: at 1061 the block is released but still on, and
    // the input that has been 0 since 1011 takes effect at 1062.
    const Pass passes[] = {
        {1000, 0, 0, 0, 0},  // the first pass only starts the block
        {1001, 1, 1, 1, 60},
        {1011, 0, 1, 1, 50},  // input off after 10 s: held on
        {1060.5, 0, 1, 1, 0.5},
        {1061, 0, 1, 0, 0},  // expired: cleared, "nextTime" 0
        {1062, 0, 0, 1, 30},  // follows at the next change, with the MinOff hold
        {1070, 1, 0, 1, 22},
    };
    double mono = 5;
    for (const Pass& p : passes) {
      g_WallMs = static_cast<uint64_t>(p.wall * 1000);
      rig.SetBool("Input", static_cast<uint8_t>(p.input));
      rig.Work(mono += 0.25);
      SCOPED_TRACE(p.wall);
      EXPECT_EQ(rig.Bool("Output"), p.output);
      EXPECT_EQ(rig.Bool("Blocked"), p.blocked);
      EXPECT_NEAR(rig.Dec("Time"), p.left, 1e-6);
      // This row starts the MinOn hold. The save flag is read before the next Work call, because
      // that pass does the writing.
      if (p.wall == 1001) {
        EXPECT_TRUE(rig.block()->m_StorageSaveNow) << "a new hold is saved at once";
        rig.Work(mono += 0.25);  // the engine writes it on the next pass
        EXPECT_EQ(StoredNumber(base, "nextTime"), 1061);
        json_t* doc = LoadJSONFile(base.StoragePath());
        EXPECT_TRUE(json_is_true(json_object_get(doc, "currentOutput")));
        json_decref(doc);
      }
    }
    rig.Work(mono += 0.25);
    // The hold began in the row for 1062, so its end is 1062 + 30. The extra pass leaves the wall
    // clock at 1070 and does not move it.
    EXPECT_EQ(StoredNumber(base, "nextTime"), 1092) << "the MinOff hold";
  }
  // Reload while that hold runs: the output and the hold come back from storage.
  {
    // 1080 s lies inside the stored hold, which leaves 1092 - 1080 = 12 s. The first rig went out
    // of scope above, while TempBase lives on and keeps the storage file.
    g_WallMs = 1080000;
    BlockRig rig(base, 614, R"({"MinOn":60,"MinOff":30})");
    ASSERT_TRUE(rig.loaded());
    // The input asks for on, so an output of 0 below can come only from the restored hold.
    rig.SetBool("Input", 1);
    // Pass times start again at 1, below those of the first rig, and the hold must not care. Two
    // passes are run because the first one just starts the block.
    rig.Work(1);
    rig.Work(2);
    EXPECT_EQ(rig.Bool("Output"), 0);
    EXPECT_EQ(rig.Bool("Blocked"), 1);
    EXPECT_NEAR(rig.Dec("Time"), 12, 1e-9);
    // Exactly at the end the block is released, and as in the table the output follows on a later
    // pass, at 1093.
    g_WallMs = 1092000;
    rig.Work(3);
    EXPECT_EQ(rig.Bool("Blocked"), 0);
    g_WallMs = 1093000;
    rig.Work(4);
    EXPECT_EQ(rig.Bool("Output"), 1);
  }
}

// With Input unconnected the block must stay off and leave its storage unmarked, so that an idle
// block causes no file writes.
TEST(LogicsTimers, MinOnMinOffWithoutInput) {
  WallClock clock;
  TempBase base;
  g_WallMs = 5000;
  BlockRig rig(base, 614, "{}");
  ASSERT_TRUE(rig.loaded());
  rig.Work(1);
  rig.Work(2);
  EXPECT_EQ(rig.Bool("Output"), 0);
  EXPECT_EQ(rig.Dec("Time"), 0);
  EXPECT_FALSE(rig.block()->m_StorageDirty);
}

// Phase is elapsed seconds times Frequency times 360, reduced to one turn. One second at 0.25 Hz
// is 90 degrees, so the output is 1 + 2 * sin(90) = 3. The first pass gives 0 rather than the
// offset.
TEST(LogicsTimers, SineWaveTables) {
  // With -0.25 Hz, 5 s make -1.25 turns, and the remainder keeps its sign: -90 degrees. In the
  // Pause case the time from 11 to 20 is dropped; the pass at 21 adds the second since the last
  // paused pass and moves the phase from 90 to 180.
  RunCases({
      {"0.25 Hz, amplitude 2, offset 1", 713, R"({"Frequency":0.25,"Amplitude":2,"Offset":1})",
       {{10.7, {}, {OD("Output", 0), OD("Phase", 0)}},  // first pass: time 10 (whole seconds)
        {11, {}, {OD("Phase", 90), OD("Output", 3)}},
        {12, {}, {OD("Phase", 180), OD("Output", 1)}},
        {13, {}, {OD("Phase", 270), OD("Output", -1)}},
        {14, {}, {OD("Phase", 0), OD("Output", 1)}}}},
      {"negative frequency keeps the sign of the remainder", 713, R"({"Frequency":-0.25,"Amplitude":1,"Offset":0})",
       {{10, {}, {}}, {11, {}, {OD("Phase", -90), OD("Output", -1)}}, {15, {}, {OD("Phase", -90)}}}},
      {"Pause stands still, Sync restarts the phase, Enable 0 clears", 713,
       R"({"Frequency":0.25,"Amplitude":1,"Offset":0})",
       {{10, {B("Pause", 0), B("Sync", 0)}, {}},
        {11, {}, {OD("Phase", 90)}},
        {12, {B("Pause", 1)}, {OD("Phase", 90)}},
        {20, {}, {OD("Phase", 90)}},
        {21, {B("Pause", 0)}, {OD("Phase", 180)}},
        {21.5, {B("Sync", 1)}, {OD("Phase", 0), OD("Output", 0)}},
        {22.5, {}, {OD("Phase", 90)}},  // a held Sync is no new edge
        {23, {B("Enable", 0)}, {OD("Phase", 0), OD("Output", 0)}}}},
  });
}

}  // namespace
