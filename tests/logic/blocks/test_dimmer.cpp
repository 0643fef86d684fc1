// Dimmer (307) as tables of passes on an explicit clock: short presses that toggle, presses
// held into ramps with their end pauses in both directions, a second press that reverses
// the direction, the edge and level inputs, the Input overrides, the limit inputs and the
// clamping of the level.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/block_steps.hpp"

using namespace blocks_test;

namespace {

std::vector<StepOutput> L(double level, int active, int atMax, int atMin) {
  return {OD("Output", level), OB("Active", active), OB("AtMax", atMax), OB("AtMin", atMin)};
}
std::vector<StepOutput> LD(double level, double delay) { return {OD("Output", level), OD("Delay", delay)}; }

TEST(LogicsDimmer, PushButton) {
  RunCases({
      {"short press: on to the last level half a delay after the release, then off again", 307, "{}",
       {{100, {B("Push", 1)}, LD(0, 0)},
        {100.3, {B("Push", 0)}, LD(0, 0)},
        {100.5, {}, LD(0, 0.3)},
        {100.8, {}, L(10, 1, 0, 1)},
        {101, {}, LD(10, 0)},
        {102, {B("Push", 1)}, LD(10, 0)},
        {102.2, {B("Push", 0)}, LD(10, 0)},
        {102.7, {}, L(0, 0, 0, 0)}}},
      {"held: waits the hold, pauses at the low end, reverses, ramps up 18/s, pauses at Max, dims down", 307,
       "{}",
       {{100, {B("Push", 1)}, LD(0, 0)},
        {100.5, {}, LD(0, 0.5)},
        {101, {}, LD(0, 0)},     // past the hold at the low end: pause starts
        {101.5, {}, LD(0, 0.5)},
        {102, {}, LD(0, 0)},     // pause over: direction up
        {102.5, {}, LD(0, 0)},   // the ramp starts
        {103, {}, L(10, 1, 0, 1)},  // 9 would be below Min: jumps to Min
        {104, {}, L(28, 1, 0, 0)},
        {106, {}, L(64, 1, 0, 0)},
        {108, {}, L(100, 1, 1, 0)},
        {108.5, {}, LD(100, 0)},  // at Max: pause
        {109, {}, LD(100, 0.5)},
        {109.5, {}, LD(100, 0)},  // pause over: direction down
        {110, {}, LD(100, 0)},
        {111, {}, L(82, 1, 0, 0)},
        {111.5, {B("Push", 0)}, L(82, 1, 0, 0)},  // a long press never toggles
        {113, {}, L(82, 1, 0, 0)}}},
      {"a second press inside the toggle window reverses the direction instead of toggling", 307, "{}",
       {{100, {D("Input", 50), B("SetInput", 1)}, L(50, 1, 0, 0)},
        {100.1, {B("SetInput", 0)}, L(50, 1, 0, 0)},
        {101, {B("Push", 1)}, LD(50, 0)},
        {101.2, {B("Push", 0)}, LD(50, 0)},
        {101.4, {B("Push", 1)}, LD(50, 0)},   // toggle cancelled, direction now up
        {102.4, {}, LD(50, 0)},               // past the hold: the ramp starts
        {103.4, {}, LD(68, 0)},               // up, not down to 32
        {104, {B("Push", 0)}, LD(68, 0)},
        {105, {}, LD(68, 0)}}},
      {"a negative Delay is 0: a press dims at once and a short press cannot toggle", 307, R"({"Delay":-5})",
       {{100, {B("Push", 1)}, LD(0, 0)},
        {100.5, {}, LD(0, 0)},  // at the low end: a pause of 0
        {101, {}, LD(0, 0)},    // reversed
        {101.5, {}, LD(0, 0)},
        {102, {}, L(10, 1, 0, 1)},
        {102.1, {B("Push", 0)}, L(10, 1, 0, 1)},
        {103, {}, L(10, 1, 0, 1)}}},
  });
}

TEST(LogicsDimmer, EdgesLevelsAndOverrides) {
  RunCases({
      {"Toogle toggles on its rising edge only", 307, "{}",
       {{100, {B("Toogle", 1)}, L(10, 1, 0, 1)},
        {101, {}, L(10, 1, 0, 1)},
        {102, {B("Toogle", 0)}, L(10, 1, 0, 1)},
        {103, {B("Toogle", 1)}, L(0, 0, 0, 0)},
        {104, {B("Toogle", 0)}, L(0, 0, 0, 0)},
        {105, {B("Toogle", 1)}, L(10, 1, 0, 1)}}},
      {"Up and Down ramp while held, from the second pass on", 307, "{}",
       {{100, {B("Up", 1)}, L(0, 0, 0, 0)},
        {101, {}, L(18, 1, 0, 0)},
        {102, {}, L(36, 1, 0, 0)},
        {103, {B("Up", 0)}, L(36, 1, 0, 0)},
        {104, {B("Down", 1)}, L(36, 1, 0, 0)},
        {105, {}, L(18, 1, 0, 0)},
        {106, {}, L(0, 0, 0, 0)},  // reaches Off exactly
        {107, {}, L(0, 0, 0, 0)}}},
      {"presets act while true, in the order Max, Min, Last, Off", 307, "{}",
       {{100, {B("SetMax", 1)}, L(100, 1, 1, 0)},
        {101, {B("SetMax", 0), B("SetMin", 1)}, L(10, 1, 0, 1)},
        {102, {B("SetMin", 0), B("SetMax", 1), B("SetOff", 1)}, L(0, 0, 0, 0)},
        {103, {B("SetMax", 0), B("SetOff", 0), B("SetLast", 1)}, L(10, 1, 0, 1)}}},
      {"TempInput shows Input while true and restores the level after", 307, "{}",
       {{100, {B("SetMin", 1)}, L(10, 1, 0, 1)},
        {101, {B("SetMin", 0), D("Input", 75), B("TempInput", 1)}, L(75, 1, 0, 0)},
        {102, {D("Input", 80)}, L(75, 1, 0, 0)},  // on the edge only
        {103, {B("TempInput", 0)}, L(10, 1, 0, 1)}}},
      {"HoldInput follows Input every pass; SetInput takes it on the edge", 307, "{}",
       {{100, {D("Input", 40), B("HoldInput", 1)}, L(40, 1, 0, 0)},
        {101, {D("Input", 45)}, L(45, 1, 0, 0)},
        {102, {B("HoldInput", 0), D("Input", 5)}, L(45, 1, 0, 0)},
        {103, {B("SetInput", 1)}, L(10, 1, 0, 1)},  // 5 is below Min
        {104, {D("Input", 60)}, L(10, 1, 0, 1)},
        {105, {B("SetInput", 0)}, L(10, 1, 0, 1)},
        {106, {B("SetInput", 1)}, L(60, 1, 0, 0)}}},
      {"limit inputs: MinValue 120 above MaxValue 100 raises Max to 120", 307, "{}",
       {{100, {D("MinValue", 120), D("MaxValue", 100), B("SetMax", 1)}, L(120, 1, 1, 1)},
        {101, {D("MinValue", 20), B("SetMax", 0), B("SetMin", 1)}, L(20, 1, 0, 1)}}},
      {"OffValue above MinValue lifts Min; levels are Off or within Min..Max", 307,
       R"({"OffValue":15,"MinValue":10,"MaxValue":50})",
       {{100, {D("Input", 12), B("HoldInput", 1)}, L(15, 0, 0, 1)},  // Min became 15 = Off
        {101, {D("Input", 90)}, L(50, 1, 1, 0)},
        {102, {D("Input", -4)}, L(15, 0, 0, 1)},
        {103, {D("Input", std::numeric_limits<double>::quiet_NaN())}, L(15, 0, 0, 1)},  // NaN is 0: below Off
        {104, {D("Input", std::numeric_limits<double>::infinity())}, L(50, 1, 1, 0)}}},
      {"a Speed input sets the sweep time", 307, "{}",
       {{100, {D("Speed", 1), B("Up", 1)}, L(0, 0, 0, 0)}, {100.5, {}, L(45, 1, 0, 0)}, {101, {}, L(90, 1, 0, 0)}}},
  });
}

}  // namespace
