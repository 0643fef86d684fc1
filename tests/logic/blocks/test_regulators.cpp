// Regulators: PIDRegulator, PIDRegulatorv2, Thermostat, IncreaseDecrease and Damper, each
// driven through a table of passes whose expected outputs are worked out by hand from the
// regulators' formulas.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/block_steps.hpp"

using namespace blocks_test;

namespace {

// Serves both as an input and as an expected Raw. NaN is unequal even to itself, so a step that
// expects it can pass only if the check tests for NaN explicitly.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- PIDRegulator -----------------------------------------------------------------------

TEST(LogicsRegulators, PIDRegulatorTables) {
  // Each step gives the time, the inputs that change and the expected outputs; an empty input list
  // keeps the earlier values. Error is temperature minus set point, so 18 against 20 shows -2
  // while the regulator works with e = 2. In the dead zone row the first pass computes although e
  // is only 0.05; Lock takes effect at 13, when e = 2 leaves the zone, and Raw keeps its 0.05. In
  // the saturation row Undamped waits from 10 to 11, but follows after 0.2 s once the output is
  // back inside the range.
  RunCases({
      {"T 18, SP 20, P 1, I 0, D 0, no damping: Output 2 on the first pass", 1002,
       R"({"Proportional":1,"Integral":0,"Derivative":0,"Damping":0})",
       {{10, {D("Temperature", 18)}, {OD("Output", 2), OD("Undamped", 2), OD("Raw", 2), OD("Error", -2)}}}},
      {"Damping 100 over 0..100: the output rises by at most 1 per second", 1002,
       R"({"Proportional":10,"Integral":0,"Derivative":0,"Damping":100})",
       {{10, {D("Temperature", 0)}, {OD("Output", 0), OD("Undamped", 100), OD("Raw", 200)}},
        {11, {}, {OD("Output", 1)}},
        {11.5, {}, {OD("Output", 1.5)}},
        {20, {}, {OD("Output", 10)}},
        {20.257, {}, {OD("Output", 10.25)}}}},  // two decimals, truncated
      {"inside the dead zone the output holds, even when Lock becomes 1", 1002,
       R"({"Proportional":1,"Integral":0,"Derivative":0,"Damping":0,"LockValue":50,"SampleTime":1})",
       {{10, {D("Temperature", 19.95), B("Lock", 0)}, {OD("Output", 0.05)}},
        {12, {B("Lock", 1)}, {OD("Output", 0.05)}},
        {13, {D("Temperature", 18)}, {OD("Output", 50), OD("Raw", 0.05), OD("Error", -2)}}}},
      // A saturated output refreshes Undamped at most once per second.
      {"Undamped at a saturated output", 1002,
       R"({"Proportional":10,"Integral":0,"Derivative":0,"Damping":0})",
       {{10, {D("Temperature", 0)}, {OD("Output", 100), OD("Undamped", 100)}},
        {10.5, {D("Temperature", 19)}, {OD("Undamped", 100), OD("Raw", 10)}},
        {11, {}, {OD("Output", 10), OD("Undamped", 10)}},
        {11.2, {D("Temperature", 18)}, {OD("Output", 20)}}}},
      {"Direction 1: a temperature above the set point raises the output", 1002,
       R"({"Proportional":1,"Integral":0,"Derivative":0,"Damping":0,"Direction":1})",
       {{10, {D("Temperature", 22)}, {OD("Output", 2), OD("Error", 2)}}}},
      // The integral grows by e * SampleTime per computation and the last computation's
      // time is truncated to whole seconds: 12.2 counts as 12, so 13.0 is due already.
      {"integral in whole-second pacing", 1002,
       R"({"Proportional":0,"Integral":1,"Derivative":0,"Damping":0,"SampleTime":1,"DeadZone":0.1})",
       {{10, {D("Temperature", 19)}, {OD("Output", 1)}},
        {10.5, {}, {OD("Output", 1)}},
        {11, {}, {OD("Output", 2)}},
        {11.7, {}, {OD("Output", 2)}},
        {12.2, {}, {OD("Output", 3)}},
        {13.0, {}, {OD("Output", 4)}}}},
      {"the derivative acts on the change of the error per SampleTime", 1002,
       R"({"Proportional":0,"Integral":0,"Derivative":2,"Damping":0,"SampleTime":1,"DeadZone":0})",
       {{10, {D("Temperature", 19)}, {OD("Output", 2)}},      // 2 * (1 - 0) / 1
        {11, {D("Temperature", 18)}, {OD("Output", 2)}},      // 2 * (2 - 1)
        {12, {D("Temperature", 18.5)}, {OD("Output", 0), OD("Raw", -1)}}}},  // 2 * (1.5 - 2), clamped
      {"Max not above Min: the range is 0..100", 1002,
       R"({"Proportional":1000,"Integral":0,"Derivative":0,"Damping":0,"Min":50,"Max":50})",
       {{10, {D("Temperature", 0)}, {OD("Output", 100), OD("Raw", 20000)}}}},
      // The first pass computes even with a NaN: the output becomes 0, and neither the
      // integral nor the last error keeps the NaN, so the next pass computes normally.
      {"a NaN temperature does not latch the integral or the derivative", 1002,
       R"({"Proportional":0,"Integral":1,"Derivative":0,"Damping":0,"SampleTime":1})",
       {{10, {D("Temperature", std::nan(""))}, {OD("Output", 0), OD("Undamped", 0), OD("Raw", kNaN)}},
        {11, {D("Temperature", 19)}, {OD("Output", 1), OD("Raw", 1)}},
        {12, {D("Temperature", std::numeric_limits<double>::infinity())}, {OD("Output", 0)}},  // 0 * inf
        {13, {D("Temperature", 19)}, {OD("Output", 2)}}}},
      {"an unconnected temperature gives 0 and keeps Raw", 1002, R"({"Damping":0})",
       {{10, {}, {OD("Output", 0), OD("Error", 0), OD("Raw", 0), OD("Undamped", 0)}}}},
  });
}

// Tells a real retune from an ignored one by what happens to the integral. The new gain at 12
// drops the integral of 2, so 13 starts again with 3 + 1 = 4. The negative gain at 14 costs a pass
// but keeps the integral, so 15 gives 3 + 2 = 5; a reset there would give 4 again. The reversal at
// 16 resets once more, which is why 17 yields 2 with nothing left over from the earlier integral.
TEST(LogicsRegulators, PIDRegulatorRetuneResetsAndSkipsOnePass) {
  TempBase base;
  BlockRig rig(base, 1002, R"({"Proportional":1,"Integral":1,"Derivative":0,"Damping":0,"SampleTime":1})");
  ASSERT_TRUE(rig.loaded());
  // The first step connects Proportional with the value the constant already has, so connecting
  // the input is not itself a retune and the pass computes. A skipped pass repeats the previous
  // Output, so the expected value at 12, 14 and 16 equals the one before it.
  RunSteps(rig, {
                    {10, {D("Temperature", 19), D("Proportional", 1)}, {OD("Output", 2)}},  // 1*1 + 1*1
                    {11, {}, {OD("Output", 3)}},                                           // 1 + 2
                    // Retuned: integral and last error reset, no computation on this pass.
                    {12, {D("Proportional", 3)}, {OD("Output", 3)}},
                    {13, {}, {OD("Output", 4)}},  // 3*1 + 1*1
                    // A negative gain is ignored (the pass is still skipped).
                    {14, {D("Proportional", -1)}, {OD("Output", 4)}},
                    {15, {}, {OD("Output", 5)}},  // 3*1 + 1*2
                    // Reverse input: direction change negates the gains and skips a pass.
                    {16, {D("Proportional", 1), B("Reverse", 1)}, {OD("Output", 5)}},
                    // Gains -1, -1: e = -1 gives (-1)(-1) + (-1)(-1) = 2.
                    {17, {D("Temperature", 21)}, {OD("Output", 2), OD("Raw", 2)}},
                });
}

// --- PIDRegulatorv2 ---------------------------------------------------------------------

TEST(LogicsRegulators, PIDRegulatorv2Tables) {
  // The integral gained per second for an error of 1, about 0.0833. The trapezoidal step
  // multiplies it by the mean of two errors: 0.25 * j on a first pass with e = 0.5, then 0.5 * j
  // once both errors are 0.5.
  const double j = 100.0 / 1200.0;  // band 1 over 0..100, divided by the default Integral
  // Proportional is a band, not a gain: over 0..100 a band of 1 gives a gain of 100 and a band of
  // 100 gives 1. In the first row the outputs are about 50.5208 and then 50.0625, because the
  // derivative falls to 0 when e stays the same. After saturation the pass at 11 adds only half a
  // trapezoidal step, as a first pass does, giving about 90.4167. In the pacing row 14 comes 4 s
  // after the last computation, yet the integral grows by e * SampleTime = 4, not by e times the
  // elapsed time.
  RunCases({
      // e 0.5: P = 0.5 * 100 = 50, D = 0.5, rectangular I = 0.5, M = 51 (Raw); the
      // trapezoidal step replaces I by 0.5 * (100/1200) * 0.5.
      {"defaults, error 0.5: proportional part 50", 1003, R"({"Damping":0})",
       {{10, {D("Temperature", 19.5)},
         {OD("Output", 50 + 0.25 * j + 0.5), OD("Raw", 51), OB("IntegralActive", 1), OD("Error", -0.5)}},
        {10.5, {}, {OD("Output", 50 + 0.25 * j + 0.5)}},  // SampleTime 1 not yet over
        {11, {},
         {OD("Output", 50 + 0.25 * j + 0.5 * j), OD("Raw", 50 + 0.25 * j + 0.5), OB("IntegralActive", 1)}}}},
      // e 10: M = 1000 + 10 + 10 = 1020 > 100: Output 100, I = 10 - 920 = -910.
      {"saturation winds the integral back", 1003, R"({"Damping":0})",
       {{10, {D("Temperature", 10)}, {OD("Output", 100), OD("Raw", 100), OB("IntegralActive", 0)}},
        {11, {}, {OD("Output", 1000 - 910 + 10 * j * 0.5), OD("Raw", 100), OB("IntegralActive", 1)}}}},
      {"below the low limit", 1003, R"({"Damping":0})",
       {{10, {D("Temperature", 30)}, {OD("Output", 0), OD("Raw", 0)}}}},
      // IntegrErrLimit 1 > |e| 0.5: rectangular integral, output M.
      {"error below IntegrErrLimit: rectangular integral", 1003, R"({"Damping":0,"IntegrErrLimit":1})",
       {{10, {D("Temperature", 19.5)}, {OD("Output", 51), OD("Raw", 51), OB("IntegralActive", 0)}}}},
      {"Integral 0: output M", 1003, R"({"Damping":0,"Integral":0,"Offset":2})",
       {{10, {D("Temperature", 19.5)}, {OD("Output", 53), OB("IntegralActive", 0)}}}},
      {"dead zone and SampleTime pace the computation", 1003,
       R"({"Damping":0,"Integral":0,"DeadZone":1,"SampleTime":2,"Proportional":100})",
       {{10, {D("Temperature", 19.5)}, {OD("Output", 0.5 + 1 + 0.25)}},  // e*1 + e*2 + 1*(0.5)/2
        {13, {}, {OD("Output", 1.75)}},                                   // |e| 0.5 inside the dead zone
        {14, {D("Temperature", 18)}, {OD("Output", 7.75)}}}},  // 2*1 + (1 + 2*2) + 1*(2 - 0.5)/2
      {"a NaN first pass leaves integral and errors clean", 1003, R"({"Damping":0,"Integral":0})",
       {{10, {D("Temperature", kNaN)}, {OD("Output", 0), OD("Undamped", 0)}},
        {11, {D("Temperature", 19.5)}, {OD("Output", 51)}}}},
      {"Derivative 0 is replaced by 1", 1003, R"({"Damping":0,"Integral":0,"Derivative":0})",
       {{10, {D("Temperature", 19.5)}, {OD("Output", 51)}}}},
      {"damping 100 over 0..100 moves 1 per second", 1003, R"({"Integral":0})",
       {{10, {D("Temperature", 0)}, {OD("Output", 0), OD("Undamped", 100)}},
        {12, {}, {OD("Output", 2)}},
        {12.5, {}, {OD("Output", 2.5)}}}},
  });
}

// Checks that leaving tracking causes no jump. The constants leave Damping at its default, which
// would limit the output to 1 per second; the steps from 0 to 100 and from 100 to 40 therefore
// show that tracking bypasses it. With e = 0 after release, the proportional and derivative parts
// are 0 and the integral alone has to carry the 40.
TEST(LogicsRegulators, PIDRegulatorv2PilotTracksWithoutDamping) {
  TempBase base;
  BlockRig rig(base, 1003, "{}");
  ASSERT_TRUE(rig.loaded());
  RunSteps(rig, {
                    // Position 150 clamped to 100; no damping while tracking.
                    {10, {D("Temperature", 20), B("Pilot", 1), D("Position", 150)},
                     {OD("Output", 100), OD("Undamped", 100)}},
                    {11, {D("Position", 40)}, {OD("Output", 40)}},
                    // Released with e = 0: the integral was set to 40, so M = 40.
                    {12, {B("Pilot", 0)}, {OD("Output", 40), OD("Undamped", 40)}},
                    {13, {}, {OD("Output", 40)}},
                });
}

// Both passes depend on the limits twice, for clamping and for the gain. At 10 the band of 1 over
// 20..60 gives a gain of 40, and lifting M from 0 to the low limit leaves 20 in the integral. That
// 20 is part of the 62 at 11. Falling back to 0..100 for a reversed pair, as PIDRegulator does,
// would give 100 here instead of 60.
TEST(LogicsRegulators, PIDRegulatorv2LimitInputs) {
  TempBase base;
  BlockRig rig(base, 1003, R"({"Damping":0})");
  ASSERT_TRUE(rig.loaded());
  RunSteps(rig, {
                    // Range 20..60 from the inputs: M = 0 < 20 gives 20.
                    {10, {D("Temperature", 20), D("LowLimit", 20), D("HighLimit", 60)}, {OD("Output", 20)}},
                    // A reversed pair is ignored for clamping (the range stays 20..60); e = 1:
                    // M = 1*40 + (20 + 1) + 1 = 62 > 60.
                    {11, {D("LowLimit", 80), D("HighLimit", 10), D("Temperature", 19)}, {OD("Output", 60)}},
                });
}

// --- Thermostat -------------------------------------------------------------------------

TEST(LogicsRegulators, ThermostatTables) {
  // The switching points are inclusive: heating turns on at 20 - 2 = 18 and off at 20 + 2 = 22,
  // and between them the state holds, so 21.9 stays on and 18.1 stays off. Cooling mirrors this,
  // on at 24 + 1 = 25 and off at 24 - 1 = 23. In the last row 9 would turn heating on with the
  // defaults too; it is 11 that proves the inputs are used, since the default band would keep it
  // on.
  RunCases({
      {"heating, SetPoint 20, Hysteresis 2", 1001, "{}",
       {{1, {D("Temperature", 19)}, {OB("Active", 0), OB("Error", 0)}},
        {2, {D("Temperature", 18)}, {OB("Active", 1)}},
        {3, {D("Temperature", 21.9)}, {OB("Active", 1)}},
        {4, {D("Temperature", 22)}, {OB("Active", 0)}},
        {5, {D("Temperature", 18.1)}, {OB("Active", 0)}},
        {6, {D("Temperature", kNaN)}, {OB("Active", 0), OB("Error", 1)}},
        {7, {D("Temperature", 17)}, {OB("Active", 1), OB("Error", 0)}}}},
      {"cooling", 1001, R"({"Cooling":true,"SetPoint":24,"Hysteresis":1})",
       {{1, {D("Temperature", 24.9)}, {OB("Active", 0)}},
        {2, {D("Temperature", 25)}, {OB("Active", 1)}},
        {3, {D("Temperature", 23.1)}, {OB("Active", 1)}},
        {4, {D("Temperature", 23)}, {OB("Active", 0)}}}},
      {"set point and hysteresis from inputs", 1001, "{}",
       {{1, {D("Temperature", 9), D("SetPoint", 10), D("Hysteresis", 1)}, {OB("Active", 1)}},
        {2, {D("Temperature", 11)}, {OB("Active", 0)}}}},
  });
}

// --- IncreaseDecrease -------------------------------------------------------------------

TEST(LogicsRegulators, IncreaseDecreaseTables) {
  // Startup counts down from the travel time while Decrease drives to the closed end, and only
  // then does Position start to move. At 10 % per second the 3 s from 113 to 116 would reach 60,
  // but Position stops at 50; Increase is still 1 on the arriving pass and drops on the next. The
  // tolerance at 219.9 allows for floating-point rounding in the time difference. In the last row
  // one second of travel covers about 0.83, enough to reach 0.15, so Position 0 shows that the
  // dead zone stopped it.
  RunCases({
      {"right after load: Decrease for 120 s with Position 0", 607, "{}",
       {{100, {D("Input", 50)}, {OB("Decrease", 1), OB("Increase", 0), OD("Position", 0), OD("Startup", 120)}},
        {160, {}, {OB("Decrease", 1), OD("Startup", 60)}},
        {219.9, {}, {OB("Decrease", 1), OD("Startup", 0.1, 1e-6)}},
        {220, {}, {OB("Decrease", 0), OB("Increase", 0), OD("Startup", 0)}}}},
      // Time 10 over 0..100: 10 % per second.
      {"travel at (Max - Min) / Time, stop at the target, end positions held", 607, R"({"Time":10})",
       {{100, {D("Input", 50)}, {OB("Decrease", 1)}},
        {110, {}, {OD("Startup", 0), OD("Position", 0), OB("Increase", 0), OB("Decrease", 0)}},
        {111, {}, {OD("Position", 10), OB("Increase", 1)}},
        {113, {}, {OD("Position", 30), OB("Increase", 1)}},
        {116, {}, {OD("Position", 50), OB("Increase", 1)}},
        {117, {}, {OD("Position", 50), OB("Increase", 0), OB("Decrease", 0)}},
        {117.5, {D("Input", 50.1)}, {OD("Position", 50), OB("Increase", 0)}},  // inside the dead zone
        {118, {D("Input", 100)}, {OD("Position", 55), OB("Increase", 1)}},
        {119, {D("Input", 0.1)}, {OD("Position", 45), OB("Decrease", 1), OB("Increase", 0)}},
        {200, {}, {OD("Position", 0.1), OB("Decrease", 1)}},    // end position: Decrease held
        // Target 0 (clamped) is inside the dead zone of 0.1: no travel, end position held.
        {201, {D("Input", -20)}, {OD("Position", 0.1), OB("Decrease", 1)}},
        {202, {B("Disable", 1)}, {OD("Position", 0.1), OB("Decrease", 0), OB("Increase", 0)}}}},
      {"Time 0 means 120 s, a negative dead zone 0.2", 607, R"({"Time":0,"DeadZone":-1})",
       {{100, {D("Input", 10)}, {OD("Startup", 120)}},
        {220, {}, {OD("Startup", 0)}},
        {221, {D("Input", 0.15)}, {OD("Position", 0), OB("Decrease", 1)}}}},
  });
}

// --- Damper -----------------------------------------------------------------------------

TEST(LogicsRegulators, DamperTables) {
  // The largest move per pass is Span / Time times the seconds since the last pass: 2 * 0.5 = 1
  // from 102 to 102.5. Pause keeps recording the time, so 106 moves by one second's worth to 51
  // and does not make up for the paused seconds. In the last row the new rate is 1 / 0.5 = 2,
  // hence 7 to 9. The NaN at 104 holds the 9, but Set at 105 with the NaN still connected gives 0.
  RunCases({
      {"Span 10, Time 5: 2 per second toward a step", 709, R"({"Span":10,"Time":5})",
       {{100, {D("Input", 100)}, {OD("Output", 0)}},  // the first pass only records the time
        {101, {}, {OD("Output", 2)}},
        {102, {}, {OD("Output", 4)}},
        {102.5, {}, {OD("Output", 5)}},
        {103, {D("Input", 4)}, {OD("Output", 4)}},  // never overshoots
        {104, {D("Input", -10)}, {OD("Output", 2)}}}},
      {"Set copies at once, Pause holds and records the time", 709, R"({"Span":1,"Time":1})",
       {{100, {D("Input", 50)}, {OD("Output", 0)}},
        {101, {B("Set", 1)}, {OD("Output", 50)}},
        {102, {B("Set", 0), D("Input", 60), B("Pause", 1)}, {OD("Output", 50)}},
        {105, {}, {OD("Output", 50)}},
        {106, {B("Pause", 0)}, {OD("Output", 51)}}}},
      {"Span or Time 0 passes the input through; a NaN input holds", 709, R"({"Span":0})",
       {{100, {D("Input", 7)}, {OD("Output", 0)}},
        {101, {}, {OD("Output", 7)}},
        {102, {D("Span", 1), D("Time", 0.5)}, {OD("Output", 7)}},
        {103, {D("Input", 17)}, {OD("Output", 9)}},
        {104, {D("Input", kNaN)}, {OD("Output", 9)}},
        {105, {B("Set", 1)}, {OD("Output", 0)}}}},
  });
}

}  // namespace
