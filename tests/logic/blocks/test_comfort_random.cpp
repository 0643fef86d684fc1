// Random constants and hostile input values (NaN, ±inf, ±1e308) for every comfort, filter,
// learning, local alarm, sun, spot-price and preheat block, with a fixed seed. The
// sanitizer build turns any undefined conversion or overflow into a failure; the checks
// below hold the blocks to their rules for non-finite values.

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "logic/blocks/library.hpp"
#include "logic/blocks/neuralnetwork.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/factory.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// The members are plain pointers, so they must point at string literals or other text that
// outlives the table.
struct Port {
  const char* kind;
  const char* name;
};

// One row per block type. Inputs are connected and constants set at random by the hostile run, so
// a name missing here is simply never exercised.
struct TypeSpec {
  uint32_t type;
  std::vector<Port> inputs;
  std::vector<const char*> constants;
};

// Rows must stay in ascending type order, because the provider test compares them with the
// provider's array index by index. A new block needs its row at its sorted place.
const std::vector<TypeSpec>& Types() {
  static const std::vector<TypeSpec> types = {
      {305, {{"BOOL", "Input"}, {"BOOL", "Reset"}, {"DEC", "LatchTime"}, {"DEC", "LatchCount"}},
       {"LatchTime", "LatchCount"}},
      // Without "Address" the booking block never asks anyone: no network here.
      {608,
       {{"DEC", "SetpHigh"}, {"DEC", "SetpLow"}, {"DEC", "SetpClean"}, {"DEC", "Setpoint1"}, {"DEC", "Setpoint5"},
        {"DEC", "SetpMax"}},
       {"Port", "UpdateInterval"}},
      {609, {{"DEC", "Time"}, {"DEC", "Latitude"}, {"DEC", "Longitude"}, {"DEC", "IsNightOffset"}, {"DEC", "IsDayOffset"}},
       {"Latitude", "Longitude", "IsNightOffset", "IsDayOffset"}},
      {615, {{"DEC", "IndoorTemp"}, {"DEC", "Setpoint"}, {"DEC", "OutdoorTemp"}, {"DEC", "LeadTime"}},
       {"LeadTime", "UseWeatherForecast"}},
      {707, {{"DEC", "Temperature"}, {"DEC", "Humidity"}}, {}},
      {714,
       {{"DEC", "Input"}, {"BOOL", "Bypass"}, {"DEC", "Level"}, {"DEC", "Threshold"}, {"DEC", "Aggression"}},
       {"StartupTime", "Level", "Threshold", "Aggression"}},
      {1303,
       {{"DEC", "Input"}, {"DEC", "Reference"}, {"DEC", "ReferenceShift"}, {"DEC", "Differential"},
        {"DEC", "DelayTime"}, {"BOOL", "Disable"}},
       {"Type", "Reference", "ReferenceShift", "Differential", "DelayTime"}},
      {1304,
       {{"DEC", "Temperature"}, {"DEC", "Humidity"}, {"DEC", "Speed"}, {"DEC", "TrigThreshold"},
        {"DEC", "TrigHysteresis"}, {"DEC", "TempThreshold"}, {"DEC", "HumidThreshold"}, {"BOOL", "Reset"}},
       {"Speed", "TrigThreshold", "TrigHysteresis", "TempThreshold", "HumidThreshold"}},
      {1401, {{"DEC", "Type"}, {"DEC", "StartTime"}, {"DEC", "EndTime"}}, {"Type"}},
      {1402, {}, {}},
      {1403, {{"DEC", "Hours"}, {"DEC", "Time"}}, {"Hours", "DefaultState"}},
      {1501,
       {{"DEC", "Input1"}, {"DEC", "Input2"}, {"DEC", "Input3"}, {"DEC", "Input4"}, {"DEC", "Input5"},
        {"DEC", "Input6"}, {"DEC", "Input7"}, {"DEC", "Input8"}, {"DEC", "Expected"}, {"BOOL", "Learn"}},
       {"HiddenLayers", "HiddenSize", "LearnIterations", "LearningRate", "AutoLearnThreshold"}},
  };
  return types;
}

// The values sit just outside common integer ranges: 4294967296 is one above UINT32_MAX and
// -2147483649 one below INT32_MIN, so an unchecked cast to 32 bits is undefined. 5e-324 is the
// smallest positive double.
const double kHostile[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           1e308,
                           -1e308,
                           4294967296.0,
                           -2147483649.0,
                           5e-324,
                           0,
                           -0.0};

// All draws share one engine, so the values depend on the order of the calls. An added or removed
// draw shifts everything after it, even with the same seed.
class Gen {
 public:
  explicit Gen(uint32_t seed) : m_Rng(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_Rng); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_Rng) < p; }
  // Four equally likely sources: the hostile table, ordinary values, a range that just passes 2^32
  // (4.3e9 against 4294967296), and small whole numbers from -3 to 70.
  double Value() {
    switch (Int(0, 3)) {
      case 0: return kHostile[Int(0, static_cast<int>(std::size(kHostile)) - 1)];
      case 1: return std::uniform_real_distribution<double>(-100, 100)(m_Rng);
      case 2: return std::uniform_real_distribution<double>(0, 4.3e9)(m_Rng);
      default: return Int(-3, 70);
    }
  }
  // A constant as JSON text: numbers of every size, number-like strings, other kinds.
  std::string Constant() {
    // The entries are JSON fragments, so the escaped quotes make strings of them. 4294967297 is
    // 2^32 + 1, which would turn into a harmless-looking 1 if it were cut to 32 bits.
    static const char* texts[] = {"0", "1", "-1", "2", "8", "9", "64", "65", "1000", "1001", "1e308", "-1e308",
                                  "4294967297", "-4294967297", "0.5", "1e-300", "\"nan\"", "\"1e999\"",
                                  "\"-1e999\"", "\"12.5\"", "\"abc\"", "true", "false", "null", "[]", "{}"};
    if (Chance(0.3)) {
      char buf[64];
      // Seventeen significant digits bring the same double back when parsed, and the text stays
      // far below 64 characters.
      snprintf(buf, sizeof buf, "%.17g", std::uniform_real_distribution<double>(-1e6, 1e6)(m_Rng));
      return buf;
    }
    return texts[Int(0, static_cast<int>(std::size(texts)) - 1)];
  }

 private:
  std::mt19937 m_Rng;
};

// Wall time in seconds. It is a global because the clock hook is a plain function pointer without
// room for state.
uint32_t g_Wall = 0;
// Widening comes before the multiplication: UINT32_MAX seconds gives 4294967295000 ms, which does
// not fit in 32 bits.
uint64_t RandomWall() { return static_cast<uint64_t>(g_Wall) * 1000; }

bool IsBool(uint8_t v) { return v == 0 || v == 1; }

// What must hold after every pass, whatever came in.
void CheckRules(BlockRig& rig, uint32_t type) {
  // A failed ASSERT returns from this function only, so the caller has to ask HasFatalFailure()
  // after each call.
  switch (type) {
    case 305:
      ASSERT_TRUE(IsBool(rig.Bool("Status")) && IsBool(rig.Bool("Latch")));
      break;
    case 608:
      // Never asked anyone: no booking, whatever the inputs and clocks.
      ASSERT_EQ(rig.Bool("HasBooking"), 0);
      ASSERT_EQ(rig.Bool("Active"), 0);
      ASSERT_EQ(rig.Text("NextTitle"), "Ingen bokning");
      break;
    case 609:
      ASSERT_TRUE(IsBool(rig.Bool("IsNight")) && IsBool(rig.Bool("IsDay")));
      break;
    case 615:
      ASSERT_EQ(rig.Bool("Active"), 0);
      ASSERT_EQ(rig.Dec("TimeToOn"), 0);
      break;
    case 714:
      // A non-finite value never enters the filter's output.
      ASSERT_TRUE(std::isfinite(rig.Dec("Output"))) << rig.Dec("Output");
      break;
    case 1303:
      ASSERT_TRUE(IsBool(rig.Bool("Status")));
      break;
    case 1304:
      // An exact comparison with 0 also rejects NaN, which is equal to nothing.
      ASSERT_EQ(rig.Dec("Risk"), 0);
      ASSERT_EQ(rig.Dec("Cumulative"), 0);
      break;
    case 1401:
      ASSERT_EQ(rig.Bool("Error"), 1);
      ASSERT_EQ(rig.Dec("Price"), 0);
      break;
    case 1402:
      ASSERT_EQ(rig.Bool("Error"), 1);
      ASSERT_EQ(rig.Dec("Value"), 0);
      break;
    case 1403:
      ASSERT_EQ(rig.Bool("Output"), 0);
      ASSERT_EQ(rig.Text("MapToday"), "????????????????????????");
      break;
    case 1501: {
      ASSERT_TRUE(IsBool(rig.Bool("Learning")));
      // Learning never leaves a non-finite weight behind.
      auto* n = static_cast<LogicsNeuralNetwork*>(rig.block()->m_Instance);
      for (size_t i = 0; i < n->m_Net.m_WeightCount; ++i) ASSERT_TRUE(std::isfinite(n->m_Net.m_Weights[i]));
      break;
    }
    default:
      break;
  }
}

// The family's provider gives the factory every type of this test under the factory's own
// names, sorted by type.
TEST(ComfortBlocksLibrary, ProviderCoversEveryTypeUnderItsFactoryName) {
  LogicsBlocks_Register();
  uint32_t count = 0;
  const LogicsBlockType* types = LogicsBlocks_GetComfortTypes(&count);
  // Fatal on purpose: with a larger count the loop would index past the end of Types().
  ASSERT_EQ(count, Types().size());
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(types[i].m_Type, Types()[i].type);
    // EXPECT_STREQ treats two null pointers as equal, so a missing name is ruled out first.
    ASSERT_NE(LogicsFactory_Name(types[i].m_Type), nullptr);
    EXPECT_STREQ(types[i].m_Name, LogicsFactory_Name(types[i].m_Type));
    // Compares addresses, so a copy of the entry with the same contents would not pass.
    EXPECT_EQ(LogicsFactory_Find(types[i].m_Type), &types[i]) << types[i].m_Type;
    EXPECT_TRUE(types[i].m_Initialize && types[i].m_GetInputPtr && types[i].m_GetOutputPtr && types[i].m_Work &&
                types[i].m_Dispose);
  }
}

// Each of the 12 types gets 60 rounds of up to 25 passes. Use no ASSERT directly in this body: it
// would return early and leave the random clock and the changed working directory to later tests.
TEST(ComfortBlocksRandom, HostileConstantsAndInputs) {
  TempBase base;
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(base.path());  // the preheat store goes into the test's folder
  uint64_t (*oldClock)() = g_LogicsBinding.m_WallClockMS;
  g_LogicsBinding.m_WallClockMS = RandomWall;
  Gen gen(20261224);
  int built = 0, refused = 0, passes = 0;
  for (const TypeSpec& entry : Types()) {
    for (int round = 0; round < 60; ++round) {
      std::string constants = "{";
      for (const char* c : entry.constants) {
        if (!gen.Chance(0.7)) continue;
        // A length above 1 means something already follows the opening brace, so a comma is due.
        if (constants.size() > 1) constants += ",";
        constants += std::string("\"") + c + "\":" + gen.Constant();
      }
      constants += "}";
      // Keep the learning block's cost per pass small enough for a sanitizer build.
      if (entry.type == 1501) constants.insert(1, "\"LearnIterations\":3,");
      // With no other constant drawn, the insertion gives {"LearnIterations":3,} and the comma
      // before the brace would make the JSON invalid.
      if (entry.type == 1501 && constants.size() > 2 && constants[constants.size() - 2] == ',')
        constants.erase(constants.size() - 2, 1);
      g_Wall = gen.Chance(0.2) ? (gen.Chance(0.5) ? 0u : UINT32_MAX) : static_cast<uint32_t>(gen.Int(0, INT32_MAX));
      LogCapture_Start();
      {
        // The inner scope ends the rig's life before the capture stops below, so output from its
        // destruction is captured as well.
        BlockRig rig(base, entry.type, constants.c_str());
        if (!rig.loaded()) {
          ++refused;
          // The continue skips the regular stop after the scope, so this path has to end the
          // capture itself.
          LogCapture_Stop();
          EXPECT_EQ(entry.type, 1501u) << constants;  // only sizes beyond the limits refuse
          continue;
        }
        ++built;
        // Chosen once per round: an input left out here stays unconnected through all the passes.
        std::vector<Port> connected;
        for (const Port& p : entry.inputs)
          if (gen.Chance(0.8)) connected.push_back(p);
        double now = gen.Chance(0.5) ? 0 : gen.Int(0, 1000000);
        for (int pass = 0; pass < 25; ++pass) {
          for (const Port& p : connected) {
            if (std::string(p.kind) == "BOOL") rig.SetBool(p.name, static_cast<uint8_t>(gen.Int(0, 1)));
            else rig.SetDec(p.name, gen.Value());
          }
          // Doubling in unsigned arithmetic reaches 4294967294 without signed overflow. The new
          // value ignores the old one, so the wall clock can also jump backwards.
          if (gen.Chance(0.3)) g_Wall = static_cast<uint32_t>(gen.Int(0, INT32_MAX)) * 2u;
          // The pass clock never runs backwards: it stands still, moves by 0.5 to 1.5, or leaps by
          // 1e6.
          now += gen.Chance(0.1) ? 1e6 : gen.Int(0, 3) * 0.5;
          rig.Work(now, gen.Chance(0.5) ? pass + 1 : -1);
          ++passes;
          CheckRules(rig, entry.type);
          // Leaves the pass loop only. The check after the scope then reports the constants and
          // ends this type's rounds.
          if (HasFatalFailure()) break;
        }
      }
      std::string out = LogCapture_Stop();
      if (HasFatalFailure()) {
        ADD_FAILURE() << "type " << entry.type << " constants " << constants;
        break;
      }
    }
  }
  g_LogicsBinding.m_WallClockMS = oldClock;
  // Moves back before base is destroyed at the end of the test.
  std::filesystem::current_path(old);
  printf("random: %d blocks built, %d refused, %d passes\n", built, refused, passes);
  // Only type 1501 may refuse, at most 60 of the 720 rounds, so a good run builds at least 660.
  // The bound catches a run that tested next to nothing.
  EXPECT_GT(built, 400);
  // Shows that the drawn constants really reach the sizes that 1501 refuses.
  EXPECT_GT(refused, 0);
}

}  // namespace
