// The factory entries of the regulators, timers, pulses and counters, their named inputs
// and outputs, and a randomized run of every one of them with a fixed seed: random
// constants and inputs drawn from NaN, the infinities, +-1e308 and ordinary numbers. The
// sanitizer build turns any undefined behaviour into a failure; the NaN rules of the blocks
// are checked on every pass.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "logic/blocks/library.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/factory.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// The name is an owned string because Numbered() composes names at run time.
struct Port {
  const char* kind;
  std::string name;
};

// The interface a block must offer. The order of the inputs matters: the random run keeps its
// connection flags and last values in vectors with the same indexes. The constants serve only the
// random run.
struct TypeInterface {
  uint32_t type;
  const char* name;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  std::vector<std::string> constants;
};

// Numbering starts at 1: ("DEC", "Stage", "Time", 8) yields Stage1Time to Stage8Time.
std::vector<Port> Numbered(const char* kind, const char* prefix, const char* suffix, int n) {
  std::vector<Port> v;
  for (int i = 1; i <= n; ++i) v.push_back({kind, std::string(prefix) + std::to_string(i) + suffix});
  return v;
}

// Callers write Cat<Port> in full, since T cannot be deduced from a braced list. The first list is
// taken by value and extended, which leaves the caller's list alone.
template <class T>
std::vector<T> Cat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives 16 names: four timings and an ON and OFF level for each of six stages.
std::vector<std::string> SequencerConstants() {
  std::vector<std::string> v = {"MinOn", "MinOff", "StageDelayOn", "StageDelayOff"};
  for (int i = 1; i <= 6; ++i) {
    v.push_back("Stage" + std::to_string(i) + "_ON");
    v.push_back("Stage" + std::to_string(i) + "_OFF");
  }
  return v;
}

// Keep the rows sorted by type number, as the factory test compares them by index. Temperature of
// 1001 and Input of 607 must also stay first in their rows, because CheckNaNRules reads them as
// decs[0].
const std::vector<TypeInterface>& Interfaces() {
  static const std::vector<TypeInterface> v = {
      {310, "Sequencer", {{"BOOL", "Enable"}, {"DEC", "Input"}},
       Cat<Port>({{"BOOL", "Enabled"}, {"DEC", "StageCount"}}, Numbered("BOOL", "Stage", "", 6)),
       SequencerConstants()},
      {501, "SecondsToString", {{"DEC", "Input"}}, {{"STRING", "Output"}}, {}},
      {504, "TimeToString", {{"DEC", "Time"}, {"STRING", "Format"}, {"BOOL", "UTC"}}, {{"STRING", "String"}},
       {"Format", "UTC"}},
      {601, "Timer", {{"BOOL", "Enabled"}, {"BOOL", "Reset"}, {"DEC", "Time"}}, {{"BOOL", "Active"}, {"DEC", "Time"}},
       {"Type", "Time"}},
      {602, "Pulser", {{"BOOL", "Enabled"}, {"BOOL", "Reset"}, {"DEC", "OnPeriod"}, {"DEC", "OffPeriod"}},
       {{"BOOL", "State"}, {"DEC", "TimeToOn"}, {"DEC", "TimeToOff"}}, {"OnPeriod", "OffPeriod"}},
      {603, "SystemTime", {}, {{"DEC", "Time"}}, {}},
      {604, "SystemMonotonic", {}, {{"DEC", "Monotonic"}}, {}},
      {606, "PWM", {{"DEC", "Duty"}, {"DEC", "Interval"}}, {{"BOOL", "Output"}, {"DEC", "TimeToNext"}},
       {"Interval", "MinWidth", "StartMode"}},
      {607, "IncreaseDecrease", {{"DEC", "Input"}, {"BOOL", "Disable"}},
       {{"DEC", "Position"}, {"BOOL", "Increase"}, {"BOOL", "Decrease"}, {"DEC", "Startup"}},
       {"Time", "Max", "Min", "Edges", "DeadZone"}},
      {610, "MultiStage",
       Cat<Port>({{"BOOL", "Enabled"}, {"BOOL", "Pause"}, {"BOOL", "NextStage"}, {"BOOL", "Inhibit"},
                  {"DEC", "ForceStage"}},
                 Numbered("DEC", "Stage", "Time", 8)),
       Cat<Port>({{"BOOL", "Active"}, {"DEC", "CurrentStage"}, {"DEC", "TimeToNext"}}, Numbered("BOOL", "Stage", "", 8)),
       {"Delay", "Stage1Time", "Stage2Time", "Stage3Time", "Stage8Time"}},
      {611, "TimeCounter", {{"BOOL", "Active"}, {"BOOL", "Reset"}}, {{"DEC", "Time"}}, {"Persistent"}},
      {612, "TimeSinceBoot", {}, {{"DEC", "Time"}}, {}},
      {613, "TimeSinceStart", {}, {{"DEC", "Time"}}, {}},
      {614, "MinOnMinOff", {{"BOOL", "Input"}, {"DEC", "MinOn"}, {"DEC", "MinOff"}},
       {{"BOOL", "Output"}, {"BOOL", "Blocked"}, {"DEC", "Time"}}, {"MinOn", "MinOff"}},
      {706, "PulseCounter", {{"BOOL", "Input"}, {"BOOL", "Reset"}}, {{"DEC", "Output"}}, {"Factor", "AutoResetAt"}},
      {709, "Damper",
       {{"DEC", "Input"}, {"BOOL", "Set"}, {"BOOL", "Pause"}, {"DEC", "Span"}, {"DEC", "Time"}},
       {{"DEC", "Output"}}, {"Span", "Time", "Acceleration", "Break"}},
      {712, "InstantaneousCounter", {{"BOOL", "Enable"}, {"DEC", "Value"}, {"DEC", "Factor"}, {"BOOL", "Reset"}},
       {{"DEC", "Output"}}, {"Timeframe", "Factor"}},
      {713, "SineWave",
       {{"BOOL", "Enable"}, {"BOOL", "Sync"}, {"BOOL", "Pause"}, {"DEC", "Frequency"}, {"DEC", "Amplitude"},
        {"DEC", "Offset"}},
       {{"DEC", "Output"}, {"DEC", "Phase"}}, {"Frequency", "Amplitude", "Offset"}},
      {1001, "Thermostat", {{"DEC", "Temperature"}, {"DEC", "SetPoint"}, {"DEC", "Hysteresis"}},
       {{"BOOL", "Active"}, {"BOOL", "Error"}}, {"SetPoint", "Hysteresis", "Cooling"}},
      {1002, "PIDRegulator",
       {{"DEC", "Temperature"}, {"DEC", "SetPoint"}, {"DEC", "Proportional"}, {"DEC", "Integral"},
        {"DEC", "Derivative"}, {"BOOL", "Lock"}, {"BOOL", "Reverse"}},
       {{"DEC", "Output"}, {"DEC", "Undamped"}, {"DEC", "Raw"}, {"DEC", "Error"}},
       {"SetPoint", "Proportional", "Integral", "Derivative", "Min", "Max", "SampleTime", "DeadZone", "LockValue",
        "Damping", "Direction"}},
      {1003, "PIDRegulatorv2",
       {{"DEC", "Temperature"}, {"DEC", "SetPoint"}, {"DEC", "Proportional"}, {"DEC", "Integral"},
        {"DEC", "Derivative"}, {"DEC", "LowLimit"}, {"DEC", "HighLimit"}, {"BOOL", "Pilot"}, {"DEC", "Position"}},
       {{"DEC", "Output"}, {"DEC", "Undamped"}, {"DEC", "Raw"}, {"DEC", "Error"}, {"BOOL", "IntegralActive"}},
       {"SetPoint", "Proportional", "Integral", "Derivative", "LowLimit", "HighLimit", "IntegrErrLimit", "Offset",
        "SampleTime", "DeadZone", "Damping", "Direction"}},
  };
  return v;
}

TEST(LogicsLibraryControl, EntriesMatchTheFactory) {
  LogicsBlocks_Register();
  uint32_t count = 0;
  const LogicsBlockType* types = LogicsBlocks_GetControlTypes(&count);
  ASSERT_TRUE(types);
  // Must stop the test on a mismatch, because the loop uses one index for both tables.
  ASSERT_EQ(count, Interfaces().size());
  for (uint32_t i = 0; i < count; ++i) {
    const TypeInterface& want = Interfaces()[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(types[i].m_Type, want.type) << "sorted by type number";
    EXPECT_STREQ(types[i].m_Name, want.name);
    EXPECT_TRUE(types[i].m_Initialize && types[i].m_GetInputPtr && types[i].m_GetOutputPtr && types[i].m_Work &&
                types[i].m_Dispose);
    // Identity of the address is required here, not just an equal type number.
    EXPECT_EQ(LogicsFactory_Find(want.type), &types[i]) << "the engine builds this type from this entry";
    EXPECT_STREQ(LogicsFactory_Name(want.type), want.name);
  }
}

// Builds each block with its default constants and asks for every listed port through the block's
// own function pointers. This proves that each name is known, that it answers to its own kind
// only, and that no two ports share memory.
TEST(LogicsLibraryControl, InputsAndOutputsByKindAndName) {
  for (const TypeInterface& t : Interfaces()) {
    SCOPED_TRACE(t.name);
    TempBase base;
    BlockRig rig(base, t.type);
    ASSERT_TRUE(rig.loaded());
    std::set<const void*> slots;
    for (const Port& p : t.inputs) {
      LogicsBlock* b = rig.block();
      // Starts as null, so a getter that reports success without filling it in is caught as a
      // shared slot from the second such port on.
      const void** slot = nullptr;
      EXPECT_EQ(b->m_GetInputPtr(b->m_Instance, p.kind, p.name.c_str(), &slot), 1) << p.name;
      EXPECT_TRUE(slots.insert(slot).second) << p.name << " shares a slot";
      // No row uses CARRIER_LINE, so that kind has to be refused for every input.
      for (const char* other : {"BOOL", "DEC", "STRING", "CARRIER_LINE"}) {
        if (std::string(other) != p.kind) {
          EXPECT_FALSE(rig.HasInput(other, p.name.c_str())) << p.name << " " << other;
        }
      }
    }
    // Outputs get a set of their own. A name may occur on both sides, as Time does on 601, and
    // only clashes among the outputs are checked here.
    std::set<const void*> values;
    for (const Port& p : t.outputs) {
      LogicsBlock* b = rig.block();
      void* value = nullptr;
      EXPECT_EQ(b->m_GetOutputPtr(b->m_Instance, p.kind, p.name.c_str(), &value), 1) << p.name;
      EXPECT_TRUE(values.insert(value).second) << p.name << " shares a value";
    }
    for (const char* kind : {"BOOL", "DEC", "STRING"}) {
      EXPECT_FALSE(rig.HasInput(kind, "Unknown"));
      EXPECT_FALSE(rig.HasOutput(kind, "Unknown"));
      // One past the last stage of 610, which has eight. This catches a number parser that accepts
      // any digit after the prefix.
      EXPECT_FALSE(rig.HasInput(kind, "Stage9Time"));
      EXPECT_FALSE(rig.HasOutput(kind, "Stage9"));
    }
    LogicsBlock* b = rig.block();
    const void** slot = nullptr;
    void* value = nullptr;
    // A null kind or a null name has to be answered with 0 rather than compared as text.
    EXPECT_EQ(b->m_GetInputPtr(b->m_Instance, nullptr, "Input", &slot), 0);
    EXPECT_EQ(b->m_GetOutputPtr(b->m_Instance, "DEC", nullptr, &value), 0);
  }
}

// Creation alone must produce these lines, as no pass is run. Searching the whole capture checks
// that each line is present, not the order they come in.
TEST(LogicsLibraryControl, CreationLogsAndCorrections) {
  TempBase base;
  LogCapture_Start();
  {
    BlockRig a(base, 1002, R"({"SampleTime":0.25})");
    BlockRig b(base, 1003, R"({"SampleTime":2,"LowLimit":10,"HighLimit":90})");
    BlockRig c(base, 706, R"({"AutoResetAt":3.5})");
  }
  std::string out = LogCapture_Stop();
  // SampleTime is given in seconds and logged in milliseconds: 0.25 becomes 250, and the 2 of the
  // next block becomes 2000.
  EXPECT_NE(out.find("PID1_setsampletime: 250"), std::string::npos) << out;
  EXPECT_NE(out.find("PID2_setsampletime: 2000"), std::string::npos) << out;
  // The 0 to 100 limits appear in the log although the constants ask for 10 to 90, so both lines
  // are expected.
  EXPECT_NE(out.find("PID2_limits: 0.00 - 100.00\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PID2_limits: 10.00 - 90.00\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("_PulseCounter->m_AutoResetAt: 3.50\r\n"), std::string::npos) << out;
}

// --- Randomized run ---------------------------------------------------------------------

uint64_t g_RandomWall = 0;

// Draws one input value. The pool has 14 entries and the pick runs from 0 to 19, so about 70 % of
// the draws are special values, each equally likely, and the other 30 % lie between -200 and 200.
// A pick of 13 gives the smallest denormal, a pick of 14 an ordinary number.
double Draw(std::mt19937_64& rng) {
  static const double pool[] = {std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                1e308,
                                -1e308,
                                0,
                                -0.0,
                                1,
                                -1,
                                100,
                                4294967296.0,
                                -2147483649.0,
                                1e-300,
                                std::numeric_limits<double>::denorm_min()};
  std::uniform_int_distribution<int> pick(0, 19);
  int k = pick(rng);
  if (k < static_cast<int>(std::size(pool))) return pool[k];
  std::uniform_real_distribution<double> normal(-200, 200);
  return normal(rng);
}

// A JSON constant: a number from the pool (non-finite ones as text, which WLDEC reads), a
// Boolean, or a short format text.
json_t* DrawConstant(std::mt19937_64& rng) {
  // Kinds 3 to 5 all fall to the default branch, so half of the constants are JSON numbers. The
  // caller receives a new reference and has to hand it on or release it.
  std::uniform_int_distribution<int> kind(0, 5);
  double v = Draw(rng);
  switch (kind(rng)) {
    case 0:
      return json_boolean(v > 0);
    case 1:
      return json_string(rng() % 2 ? "%Y-%m-%d %H:%M:%S %% %c %j" : "");
    case 2: {
      char text[64];
      // Non-finite values survive only on this path, printed as text such as nan or inf.
      std::snprintf(text, sizeof text, "%.17g", v);
      return json_string(text);
    }
    default:
      // json_real() returns null for NaN and the infinities, so a huge finite number takes their
      // place.
      if (!std::isfinite(v)) v = 1e308;
      // Whole numbers below 1e15 fit the integer type exactly, so 4294967296 is sent as an
      // integer, while 1e308 is whole but too large for the cast and goes out as a real.
      if (v == std::trunc(v) && std::fabs(v) < 1e15) return json_integer(static_cast<json_int_t>(v));
      return json_real(v);
  }
}

// decs holds the last value given to each input, by its index in the row; an input that is
// unconnected or not DEC keeps 0. The checks are non-fatal, so one broken rule does not end the
// run.
void CheckNaNRules(const TypeInterface& t, BlockRig& rig, const std::vector<double>& decs, bool tempConnected) {
  switch (t.type) {
    case 1002:
    case 1003:
      EXPECT_FALSE(std::isnan(rig.Dec("Output"))) << "a NaN Output becomes 0";
      EXPECT_FALSE(std::isnan(rig.Dec("Undamped"))) << "a NaN Undamped becomes 0";
      break;
    case 1001:
      // decs[0] is the Temperature of this pass. Only NaN is held to this rule; an infinite
      // temperature is not checked.
      if (tempConnected && std::isnan(decs[0])) {
        EXPECT_EQ(rig.Bool("Error"), 1);
        EXPECT_EQ(rig.Bool("Active"), 0);
      }
      break;
    case 709:
      EXPECT_FALSE(std::isnan(rig.Dec("Output")));
      break;
    case 611:
      EXPECT_TRUE(std::isfinite(rig.Dec("Time")));
      break;
    case 706:
    case 712:
      EXPECT_TRUE(std::isfinite(rig.Dec("Output"))) << "a total stays finite";
      break;
    case 606:
      // NaN fails this as well, because every ordered comparison with it is false.
      EXPECT_GE(rig.Dec("TimeToNext"), 0);
      break;
    case 607:
      // Position may be non-finite only in a pass whose Input is non-finite. With Input
      // unconnected decs[0] is 0, so Position must be finite.
      EXPECT_TRUE(std::isfinite(rig.Dec("Position")) || !std::isfinite(decs[0])) << rig.Dec("Position");
      break;
    case 501: {
      // An empty text is accepted; anything else has to end in the letter s.
      std::string s = rig.Text("Output");
      EXPECT_TRUE(s.empty() || s.back() == 's') << s;
      break;
    }
    default:
      break;
  }
}

TEST(LogicsLibraryControl, RandomConstantsAndInputsWithAFixedSeed) {
  // Both lambdas read a global and capture nothing, which lets them convert to plain function
  // pointers.
  g_LogicsBinding.m_WallClockMS = [] { return g_RandomWall; };
  // Half the wall time, so the two clocks differ in value and in speed and a block that mixes them
  // up gets different numbers.
  g_LogicsBinding.m_MonotonicMS = [] { return g_RandomWall / 2; };
  std::mt19937_64 rng(20261224);
  int runs = 0;
  for (const TypeInterface& t : Interfaces()) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(t.name) + " round " + std::to_string(round));
      // A fresh folder per round, so no block starts from the state that another round stored.
      TempBase base;
      json_t* constants = json_object();
      // Each constant is set in about three rounds of four and otherwise keeps its default.
      // json_object_set_new() takes over the reference, so releasing the object frees the values
      // too.
      for (const std::string& c : t.constants)
        if (rng() % 4) json_object_set_new(constants, c.c_str(), DrawConstant(rng));
      char* text = json_dumps(constants, JSON_COMPACT);
      json_decref(constants);
      g_RandomWall = 1700000000000ull + rng() % 1000000;
      BlockRig rig(base, t.type, text ? text : "{}");
      // The text came from json_dumps() and is freed only once the rig has been constructed from
      // it.
      free(text);
      // Unlike the sizes of a learning block, no constant drawn here may make a block refuse to
      // load.
      ASSERT_TRUE(rig.loaded());
      // Some inputs stay unconnected for the whole run.
      std::vector<bool> connected;
      for (size_t i = 0; i < t.inputs.size(); ++i) connected.push_back(rng() % 5 != 0);
      std::vector<double> decs(t.inputs.size(), 0);
      // Division by 7 gives start times with fractions that binary cannot hold exactly, up to
      // about 14285.57.
      double now = static_cast<double>(rng() % 100000) / 7.0;
      // Counts pulses, not passes: it rises only when a pass carries a pulse, and the other passes
      // are given -1.
      int32_t pulse = 0;
      for (int pass = 0; pass < 120; ++pass) {
        for (size_t i = 0; i < t.inputs.size(); ++i) {
          if (!connected[i]) continue;
          const Port& p = t.inputs[i];
          if (std::string(p.kind) == "BOOL") rig.SetBool(p.name.c_str(), rng() % 3 == 0 ? 0 : 1);
          else if (std::string(p.kind) == "DEC") rig.SetDec(p.name.c_str(), decs[i] = Draw(rng));
          else rig.SetText(p.name.c_str(), rng() % 2 ? "%H:%M %Z %s" : "%%%%");
        }
        // Mostly small steps, sometimes none and sometimes a jump of hours.
        int step = static_cast<int>(rng() % 10);
        // A step of 0 repeats the same time, 1 to 7 add 0.01 to 0.07 s, and 8 and 9 add 28800 s
        // and 32400 s.
        now += step == 0 ? 0 : step < 8 ? 0.01 * step : 3600.0 * step;
        // Moves by 0 to 4999 ms regardless of the step above, so the wall clock and the pass clock
        // drift apart.
        g_RandomWall += static_cast<uint64_t>(rng() % 5000);
        bool isPulse = rng() % 3 == 0;
        rig.Work(now, isPulse ? ++pulse : -1);
        // The empty check has to come first, since types such as 603 have no inputs and inputs[0]
        // would not exist.
        bool tempConnected = !t.inputs.empty() && t.inputs[0].name == "Temperature" && connected[0];
        CheckNaNRules(t, rig, decs, tempConnected);
      }
      // Has to succeed even for a block that never stored anything.
      EXPECT_EQ(rig.Flush(), 0);
      // Whatever was stored is valid JSON with finite numbers.
      json_t* stored = blocks_test::LoadJSONFile(base.StoragePath());
      // A null document is no failure here, as not every block writes storage.
      if (stored) {
        const char* key;
        json_t* value;
        json_object_foreach(stored, key, value) {
          // Only reals need the check, because a JSON integer is always finite. The value is
          // borrowed from the document and must not be released on its own.
          if (json_is_real(value)) {
            EXPECT_TRUE(std::isfinite(json_real_value(value))) << key;
          }
        }
        json_decref(stored);
      }
      ++runs;
    }
  }
  // The hooks are global, so without this later tests in the same process would go on reading the
  // random clock.
  g_LogicsBinding.m_WallClockMS = nullptr;
  g_LogicsBinding.m_MonotonicMS = nullptr;
  // 21 types with 25 rounds each make 525 runs. The factor has to follow the bound of the round
  // loop.
  EXPECT_EQ(runs, 25 * static_cast<int>(Interfaces().size()));
}

}  // namespace
