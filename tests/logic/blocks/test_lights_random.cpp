// Random constants and hostile input values (NaN, ±inf, ±1e308, huge integers) for the
// light, dimmer and window blocks, with a fixed seed. The sanitizer build turns any
// undefined conversion into a failure; the checks hold the blocks to their output rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "logic/blocks/rgb.hpp"
#include "logic/blocks/window.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/dide_transport_pair.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Besides NaN and the infinities these sit just past integer limits: 4294967296 is 2^32, one above
// the largest uint32, and -2147483649 is one below the smallest int32. 5e-324 is the smallest
// positive double.
const double kHostile[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e308, -1e308, 4294967296.0, -2147483649.0,
                           5e-324, 0, -0.0};

// One generator feeds the whole test, so every draw shifts all later ones: adding an input or a
// constant changes the cases that follow. The distributions may also give other numbers with
// another standard library.
class Gen {
 public:
  explicit Gen(uint32_t seed) : m_Rng(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_Rng); }
  // A third of the draws are hostile, a third are fractions on both sides of the valid range, and
  // a third are integers from -3 to 120, which often land on or near the limits 0 and 100.
  double Value() {
    switch (Int(0, 2)) {
      case 0: return kHostile[Int(0, static_cast<int>(std::size(kHostile)) - 1)];
      case 1: return std::uniform_real_distribution<double>(-300, 300)(m_Rng);
      default: return Int(-3, 120);
    }
  }
  // The texts are pasted into the constants unquoted, so each must be a valid JSON value by
  // itself; strings carry their own quotes. Wrong types such as null, [] and {} are meant to be
  // there.
  std::string Constant() {
    static const char* texts[] = {"0", "1", "-1", "100", "1e308", "-1e308", "4294967297", "0.5", "\"nan\"",
                                  "\"abc\"", "true", "null", "[]", "{}", "\"#FF00FF\"", "\"#:zz\"", "-1e-300"};
    return texts[Int(0, static_cast<int>(std::size(texts)) - 1)];
  }
  std::string Colour() {
    static const char* texts[] = {"", "#", "#FFFFFF", "#12:34:56", "#GG0000", "#1", "#ABCDEF0123", "red"};
    return texts[Int(0, static_cast<int>(std::size(texts)) - 1)];
  }

 private:
  std::mt19937 m_Rng;
};

// The kind chooses the setter in Feed; anything other than BOOL or DEC is set as text.
struct Port {
  const char* kind;
  const char* name;
};

const std::vector<Port> kDimmerInputs = {
    {"BOOL", "Push"},     {"BOOL", "Toogle"},   {"BOOL", "Up"},        {"BOOL", "Down"},      {"BOOL", "SetMax"},
    {"BOOL", "SetMin"},   {"BOOL", "SetLast"},  {"BOOL", "SetOff"},    {"BOOL", "SetInput"},  {"BOOL", "HoldInput"},
    {"BOOL", "TempInput"}, {"DEC", "Input"},    {"DEC", "MaxValue"},   {"DEC", "MinValue"},   {"DEC", "Speed"}};
const std::vector<Port> kRGBInputs = {{"BOOL", "Activate"}, {"DEC", "Effect"},        {"DEC", "Speed"},
                                      {"DEC", "Brightness"}, {"STRING", "Color_LED1"}, {"STRING", "Color_LED4"}};
const std::vector<Port> kWindowInputs = {{"BOOL", "Activate"}, {"DEC", "Brightness"}, {"DEC", "Red"},
                                         {"DEC", "Green"},     {"DEC", "Blue"},       {"DEC", "Clear"},
                                         {"DEC", "Interval"},  {"STRING", "Color"}};

// Leaves out each name with a chance of one in three, so defaults are covered too. A comma is
// added only once something follows the brace, and with no names chosen the result is "{}".
std::string Constants(Gen& gen, const std::vector<const char*>& names) {
  std::string text = "{";
  for (const char* n : names) {
    if (gen.Int(0, 2) == 0) continue;
    if (text.size() > 1) text += ",";
    text += std::string("\"") + n + "\":" + gen.Constant();
  }
  return text + "}";
}

// Each input is set with a chance of one in four per pass and otherwise keeps its value, so old
// and new values mix over the passes.
void Feed(Gen& gen, BlockRig& rig, const std::vector<Port>& inputs) {
  for (const Port& p : inputs) {
    if (gen.Int(0, 3) != 0) continue;
    if (std::strcmp(p.kind, "BOOL") == 0) rig.SetBool(p.name, static_cast<uint8_t>(gen.Int(0, 1)));
    else if (std::strcmp(p.kind, "DEC") == 0) rig.SetDec(p.name, gen.Value());
    else rig.SetText(p.name, gen.Colour().c_str());
  }
}

bool IsBool(uint8_t v) { return v == 0 || v == 1; }

// The lights of a module: every value is kept so its length can be checked.
std::vector<std::vector<uint8_t>> g_Values;
int Present() { return 1; }
int Claim(const char*, const void*) { return 0; }
// Reports every value as taken, without comparing it to the last one, so that the length of each
// one the block hands over is checked.
int SetValue(const char*, const void*, const uint8_t* bytes, uint32_t length) {
  g_Values.emplace_back(bytes, bytes + length);
  return 1;
}
void Release(const char*, const void*) {}

// Records every message whatever its method, so the body checks below apply to all that reaches
// the remote side.
struct Remote {
  std::vector<std::vector<uint8_t>> m_Bodies;
  static int Received(void* context, ComMessage* m, uint64_t) {
    auto* r = static_cast<Remote*>(context);
    r->m_Bodies.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
    return 1;
  }
};
dIdeDevice* g_Device = nullptr;
dIdeDevice* CloudDevice() { return g_Device; }

TEST(LightBlocksRandom, HostileConstantsAndInputs) {
  Gen gen(20270104);
  g_LogicsRGBBinding = {Present, Claim, SetValue, Release};
  dide_test::Pair pair;
  Remote remote;
  pair.b.m_Device->m_FuncOut.m_Context = &remote;
  pair.b.m_Device->m_FuncOut.received = Remote::Received;
  g_Device = pair.a.m_Device;
  g_LogicsWindowBinding.m_CloudDevice = CloudDevice;
  int built = 0;
  // Each round builds three blocks on the same base, each in its own scope so that one is disposed
  // of before the next loads. The transport pair lives through all rounds and its clock keeps
  // running.
  for (int round = 0; round < 40; ++round) {
    TempBase base;
    {
      BlockRig rig(base, 307, Constants(gen, {"MaxValue", "MinValue", "OffValue", "Speed", "Delay"}).c_str());
      ASSERT_TRUE(rig.loaded());
      ++built;
      double now = gen.Int(0, 1000);
      // Time moves on by 0 to 2 s per pass. A step of 0 is possible, so the block also has to cope
      // with two passes at the same time.
      for (int pass = 0; pass < 100; ++pass, now += 0.05 * gen.Int(0, 40)) {
        Feed(gen, rig, kDimmerInputs);
        rig.Work(now);
        // Output may be infinite but not NaN, while Delay has to be finite and not negative.
        ASSERT_FALSE(std::isnan(rig.Dec("Output")));
        ASSERT_TRUE(std::isfinite(rig.Dec("Delay")) && rig.Dec("Delay") >= 0) << rig.Dec("Delay");
        ASSERT_TRUE(IsBool(rig.Bool("Active")) && IsBool(rig.Bool("AtMax")) && IsBool(rig.Bool("AtMin")));
      }
    }
    {
      g_Values.clear();
      BlockRig rig(base, 105,
                   Constants(gen, {"Channel", "Effect", "Speed", "Brightness", "Color_LED1", "Color_LED2"}).c_str());
      ASSERT_TRUE(rig.loaded());
      ++built;
      for (int pass = 0; pass < 50; ++pass) {
        Feed(gen, rig, kRGBInputs);
        rig.Work(pass);
      }
      // A random Channel may leave the block without a light, so no values at all is accepted
      // here; only the length of those sent is checked.
      for (const auto& v : g_Values) ASSERT_EQ(v.size(), LogicsRGB_ValueBytes);
    }
    {
      remote.m_Bodies.clear();
      std::string constants = Constants(gen, {"Brightness", "Red", "Green", "Blue", "Clear", "Interval"});
      // Inserted right after the opening brace so the block can address the remote side. The comma
      // is needed only when constants follow, that is when the text is longer than "{}".
      constants.insert(1, R"J("NetworkID":"*","FunctionID":"STRING(WIN)","ChannelID":"STRING(LVL)")J" +
                              std::string(constants.size() > 2 ? "," : ""));
      BlockRig rig(base, 1201, constants.c_str());
      ASSERT_TRUE(rig.loaded()) << constants;
      ++built;
      for (int pass = 0; pass < 100; ++pass) {
        Feed(gen, rig, kWindowInputs);
        // The block's time comes from the pair's clock, which moves 1 to 400 ms per pass, so 100
        // passes cover between 0.1 and 40 s.
        rig.Work(static_cast<double>(pair.now) / 1000.0);
        pair.Step(static_cast<uint64_t>(gen.Int(1, 400)));
        ASSERT_TRUE(IsBool(rig.Bool("Online")) && IsBool(rig.Bool("Error")));
      }
      // Without this the loop below would pass on an empty list. The block sends at its start, so
      // at least one body must have arrived.
      ASSERT_FALSE(remote.m_Bodies.empty());
      for (const auto& body : remote.m_Bodies) {
        ASSERT_EQ(body.size(), 7u);
        ASSERT_EQ(body[0], 1);
        ASSERT_TRUE(IsBool(body[1]));
        // The five levels are in half steps, so 100 % is 200 and no hostile input may push a byte
        // above it.
        for (size_t i = 2; i < body.size(); ++i) ASSERT_LE(body[i], 200) << "byte " << i;
      }
    }
  }
  // 40 rounds of three blocks each.
  EXPECT_EQ(built, 120);
  // The device belongs to the local pair, so the binding must not outlive this test.
  g_LogicsWindowBinding.m_CloudDevice = nullptr;
  g_LogicsRGBBinding = {};
}

}  // namespace
