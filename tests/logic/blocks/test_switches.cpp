// Push-button and selector blocks: ToggleSwitch, OnOff and Hand0Auto, including the
// outputs they keep in block storage.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::LoadJSONFile;
using blocks_test::TempBase;

namespace {

// Drives block types 301, 308 and 311 through tables of cases, each case on a new temporary base
// and rig so that no state crosses between them. A step sets only the inputs it names, runs one
// Work pass and then checks the outputs. Types 301 and 308 also keep their output in a JSON
// storage file: it is read back when a rig is created, so a test writes the file before that
// point, and calls Flush before reading the file itself. Type 311 is checked mainly as a truth
// table of one pass per case.
void WriteFile(const std::string& path, const char* text) {
  std::ofstream f(path);
  f << text;
}

// The Boolean kept under "output", or nullopt when there is none.
std::optional<bool> StoredOutput(const TempBase& base) {
  // The document owns the member looked up in it, so the value is read before the single
  // json_decref and needs no release of its own. A missing file, a missing member and a member
  // that is not a Boolean all give nullopt, which differs from a stored false.
  json_t* doc = LoadJSONFile(base.StoragePath());
  if (!doc) return std::nullopt;
  json_t* v = json_object_get(doc, "output");
  std::optional<bool> out;
  if (json_is_boolean(v)) out = json_is_true(v);
  json_decref(doc);
  return out;
}

// --- ToggleSwitch ---------------------------------------------------------------------

struct ToggleStep {
  // Seconds passed to Work. The tables depend on differences between these values, not on real
  // elapsed time.
  double now;
  std::optional<uint8_t> input;  // nullopt: leave as it was
  uint8_t output;
};

struct ToggleCase {
  const char* what;
  const char* constants;
  std::vector<ToggleStep> steps;
};

// The hold time runs from the first pass that saw 1, and reaching MinTime exactly is enough. With
// MinTime 2 and a press at 10.0, the pass at 11.99 has 1.99 s and leaves the output alone, while
// 12.0 toggles it. The output then stays put up to 60.0, so one press gives one toggle. In the
// short press case the release at 11.5 cancels the timing, and 12.1 changes nothing although it is
// 2.1 s after the press.
const ToggleCase kToggleCases[] = {
    {"held input toggles once, 2 s after the first step that saw 1",
     R"({"MinTime":2})",
     {{10.0, 1, 0}, {11.0, {}, 0}, {11.99, {}, 0}, {12.0, {}, 1}, {13.0, {}, 1}, {30.0, {}, 1}, {60.0, {}, 1}}},
    {"released and pressed again toggles back",
     R"({"MinTime":2})",
     {{10.0, 1, 0}, {12.0, {}, 1}, {12.5, 0, 1}, {13.0, 1, 1}, {14.9, {}, 1}, {15.0, {}, 0}}},
    {"a press shorter than MinTime does nothing",
     R"({"MinTime":2})",
     {{10.0, 1, 0}, {11.5, 0, 0}, {12.1, {}, 0}, {12.2, 1, 0}, {14.1, {}, 0}, {14.2, {}, 1}}},
    {"default MinTime is 0.1 s",
     "{}",
     {{5.0, 1, 0}, {5.05, {}, 0}, {5.1, {}, 1}}},
    {"MinTime as a decimal string",
     R"({"MinTime":"0.5"})",
     {{5.0, 1, 0}, {5.4, {}, 0}, {5.5, {}, 1}}},
    {"a press interrupted by 0 restarts the timing",
     R"({"MinTime":1})",
     {{1.0, 1, 0}, {1.9, 0, 0}, {2.0, 1, 0}, {2.5, {}, 0}, {3.0, {}, 1}}},
};

TEST(LogicsSwitches, ToggleSwitchSequences) {
  for (const ToggleCase& c : kToggleCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 301, c.constants);
    ASSERT_TRUE(rig.loaded());
    for (const ToggleStep& s : c.steps) {
      // An empty input skips the call, so the block keeps seeing the last value set.
      if (s.input) rig.SetBool("Input", *s.input);
      rig.Work(s.now);
      EXPECT_EQ(rig.Bool("Output"), s.output) << "at " << s.now;
    }
  }
}

TEST(LogicsSwitches, ToggleSwitchWithoutInputDoesNothing) {
  TempBase base;
  // With MinTime 0 no hold time can mask a toggle, so an unconnected input has to be what keeps
  // the output at 0 and the storage unmarked.
  BlockRig rig(base, 301, R"({"MinTime":0})");
  ASSERT_TRUE(rig.loaded());
  for (double t = 1; t < 5; t += 0.5) rig.Work(t);
  EXPECT_EQ(rig.Bool("Output"), 0);
  EXPECT_FALSE(rig.block()->m_StorageDirty);
}

TEST(LogicsSwitches, ToggleSwitchKeepsItsOutputInStorage) {
  // The base outlives both inner scopes, so the second rig starts from the file the first one
  // left. Each rig is gone before the file is checked.
  TempBase base;
  {
    BlockRig rig(base, 301, R"({"MinTime":1})");
    ASSERT_TRUE(rig.loaded());
    rig.SetBool("Input", 1);
    rig.Work(1.0);
    rig.Work(2.0);
    ASSERT_EQ(rig.Bool("Output"), 1);
    // Written for the engine's next storage save, not immediately.
    EXPECT_TRUE(rig.block()->m_StorageDirty);
    EXPECT_FALSE(rig.block()->m_StorageSaveNow);
    // Flush has to succeed here, since both the file check and the restore in the next scope
    // depend on what it wrote.
    EXPECT_EQ(rig.Flush(), 0);
  }
  EXPECT_EQ(StoredOutput(base), std::optional<bool>(true));
  {
    BlockRig rig(base, 301, R"({"MinTime":1})");
    ASSERT_TRUE(rig.loaded());
    EXPECT_EQ(rig.Bool("Output"), 1) << "restored at creation";
    // A second press toggles from the restored state and stores false.
    rig.SetBool("Input", 1);
    // The new rig times its press from its own first pass: 1 is seen at 1.0 and has been held for
    // MinTime at 2.0.
    rig.Work(1.0);
    rig.Work(2.0);
    EXPECT_EQ(rig.Bool("Output"), 0);
    EXPECT_EQ(rig.Flush(), 0);
  }
  EXPECT_EQ(StoredOutput(base), std::optional<bool>(false));
}

// What a switch restores from a storage file written by hand.
struct RestoreCase {
  const char* what;
  const char* file;  // null: no storage file
  uint8_t output;
};

// Numbers count as true only when above zero. The 0.25 row shows that the value is not truncated
// to an integer first, and the -1 row that being nonzero is not enough.
const RestoreCase kRestoreCases[] = {
    {"no storage file", nullptr, 0},
    {"no member", R"({"other":true})", 0},
    {"true", R"({"output":true})", 1},
    {"false", R"({"output":false})", 0},
    {"number above 0", R"({"output":2})", 1},
    {"small real above 0", R"({"output":0.25})", 1},
    {"number 0", R"({"output":0})", 0},
    {"negative number", R"({"output":-1})", 0},
    {"string is not a Boolean", R"({"output":"true"})", 0},
};

TEST(LogicsSwitches, RestoreFromStorage) {
  // Both switch types must read the same stored forms alike, so one table serves them.
  for (uint32_t type : {301u, 308u}) {
    for (const RestoreCase& c : kRestoreCases) {
      SCOPED_TRACE(std::string(type == 301 ? "ToggleSwitch " : "OnOff ") + c.what);
      TempBase base;
      // The file has to exist before the rig is built, because the output is restored at creation
      // and no Work pass follows.
      if (c.file) WriteFile(base.StoragePath(), c.file);
      BlockRig rig(base, type);
      ASSERT_TRUE(rig.loaded());
      EXPECT_EQ(rig.Bool("Output"), c.output);
    }
  }
}

// --- OnOff ----------------------------------------------------------------------------

struct OnOffStep {
  std::optional<uint8_t> on, off, trigger;  // nullopt: unconnected (or left as it was)
  uint8_t output;
};

struct OnOffCase {
  const char* what;
  std::vector<OnOffStep> steps;
  // This tells a stored false from nothing written. Toggling through Trigger alone leaves nullopt,
  // while On or Off at 1 leaves a Boolean.
  std::optional<bool> stored;  // "output" in storage after the steps (nullopt: none written)
};

// On is tested before Off, and Off before Trigger. In the rising edge case the trigger runs 1, 1,
// 0, 1, 0, 1 and the output 1, 1, 1, 0, 0, 1: it changes only where a 1 follows a 0. In the last
// case the release in step 2 and the press in step 3 both fall under Off, so step 4 still counts
// as held. Step 5 is the first release that registers, and step 6 toggles.
const OnOffCase kOnOffCases[] = {
    {"nothing connected", {{{}, {}, {}, 0}}, std::nullopt},
    {"On sets and stores", {{1, {}, {}, 1}}, true},
    {"Off clears and stores", {{{}, 1, {}, 0}}, false},
    {"On and Off both 1 gives true", {{1, 1, {}, 1}}, true},
    {"On then Off", {{1, 0, {}, 1}, {0, 1, {}, 0}}, false},
    {"On released keeps the output", {{1, 0, {}, 1}, {0, 0, {}, 1}}, true},
    {"Trigger toggles on each rising edge, not stored",
     {{{}, {}, 1, 1}, {{}, {}, 1, 1}, {{}, {}, 0, 1}, {{}, {}, 1, 0}, {{}, {}, 0, 0}, {{}, {}, 1, 1}},
     std::nullopt},
    {"On wins over Trigger", {{1, {}, 1, 1}, {1, {}, 0, 1}, {1, {}, 1, 1}}, true},
    {"Off wins over Trigger", {{0, 1, 1, 0}, {0, 1, 0, 0}, {0, 1, 1, 0}}, false},
    {"a trigger held through an On does not toggle after it",
     {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 1, 1}}, true},
    // The trigger is only looked at when neither On nor Off is 1, so a release that
    // happens during an Off does not re-arm it.
    {"a trigger released only during an Off does not toggle after it",
     {{0, 0, 1, 1}, {0, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 1, 1}}, false},
};

TEST(LogicsSwitches, OnOffSequences) {
  for (const OnOffCase& c : kOnOffCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    {
      BlockRig rig(base, 308);
      ASSERT_TRUE(rig.loaded());
      double now = 1;
      int i = 0;
      for (const OnOffStep& s : c.steps) {
        if (s.on) rig.SetBool("On", *s.on);
        if (s.off) rig.SetBool("Off", *s.off);
        if (s.trigger) rig.SetBool("Trigger", *s.trigger);
        // Time moves 10 ms a pass, starting at 1.01. The expected outputs depend on the order of
        // the passes, not on their spacing.
        rig.Work(now += 0.01);
        EXPECT_EQ(rig.Bool("Output"), s.output) << "step " << i++;
      }
      EXPECT_FALSE(rig.block()->m_StorageSaveNow);
      rig.Flush();
    }
    EXPECT_EQ(StoredOutput(base), c.stored);
  }
}

// --- Hand0Auto ------------------------------------------------------------------------

struct H0ACase {
  const char* what;
  // An empty entry leaves the input unconnected, which is not the same as 0: with no input at 1,
  // unconnected modes are selected and those connected at 0 are not.
  std::optional<uint8_t> handIn, offIn, autoIn, handOv, offOv, autoOv;
  std::optional<double> value;
  // The last of these is 1 only when an override input or OverrideValue made the choice. An
  // OverrideValue of -1 leaves it at 0.
  uint8_t hand, off, aut, overriden;
  double out;
};

constexpr auto kNone = std::nullopt;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The override inputs are tried first, in the order hand, off, auto, then OverrideValue, then the
// mode inputs. OverrideValue is truncated toward zero: 1.7 becomes 1 (off), -0.5 becomes 0 (hand),
// and 5.9 becomes 5, which selects auto and is passed on as the value. A negative result such as
// -1 drops to the mode inputs. There, hand alone gives 0, off alone gives 1, and a selection that
// includes auto gives 2.
const H0ACase kH0ACases[] = {
    {"nothing connected selects all three", kNone, kNone, kNone, kNone, kNone, kNone, kNone, 1, 1, 1, 0, 2},
    {"HandOverride", kNone, kNone, kNone, 1, kNone, kNone, kNone, 1, 0, 0, 1, 0},
    {"OffOverride", kNone, kNone, kNone, 0, 1, kNone, kNone, 0, 1, 0, 1, 1},
    {"AutoOverride", kNone, kNone, kNone, 0, 0, 1, kNone, 0, 0, 1, 1, 2},
    {"HandOverride wins over the others", kNone, kNone, kNone, 1, 1, 1, 2.0, 1, 0, 0, 1, 0},
    {"OffOverride wins over AutoOverride", kNone, kNone, kNone, kNone, 1, 1, kNone, 0, 1, 0, 1, 1},
    {"overrides at 0 fall through", 1, kNone, kNone, 0, 0, 0, kNone, 1, 0, 0, 0, 0},
    {"OverrideValue 1.7 is off", kNone, kNone, kNone, kNone, kNone, kNone, 1.7, 0, 1, 0, 1, 1},
    {"OverrideValue 0 is hand", kNone, kNone, kNone, kNone, kNone, kNone, 0.0, 1, 0, 0, 1, 0},
    {"OverrideValue 2 is auto", kNone, kNone, kNone, kNone, kNone, kNone, 2.0, 0, 0, 1, 1, 2},
    {"OverrideValue 5.9 is auto with value 5", kNone, kNone, kNone, kNone, kNone, kNone, 5.9, 0, 0, 1, 1, 5},
    {"OverrideValue -0.5 truncates to 0", kNone, kNone, kNone, kNone, kNone, kNone, -0.5, 1, 0, 0, 1, 0},
    {"OverrideValue -1 falls through to the normal selection", kNone, kNone, kNone, kNone, kNone, kNone, -1.0, 1, 1,
     1, 0, 2},
    {"OverrideValue -1 with OffInput 1", kNone, 1, kNone, kNone, kNone, kNone, -1.0, 0, 1, 0, 0, 1},
    {"OverrideValue beats the mode inputs", 1, kNone, kNone, kNone, kNone, kNone, 2.0, 0, 0, 1, 1, 2},
    {"OverrideValue huge saturates", kNone, kNone, kNone, kNone, kNone, kNone, 1e12, 0, 0, 1, 1, 2147483647.0},
    {"OverrideValue -huge saturates negative", kNone, kNone, kNone, kNone, kNone, kNone, -1e12, 1, 1, 1, 0, 2},
    {"OverrideValue NaN reads as 0", kNone, kNone, kNone, kNone, kNone, kNone, kNaN, 1, 0, 0, 1, 0},
    {"HandInput", 1, kNone, kNone, kNone, kNone, kNone, kNone, 1, 0, 0, 0, 0},
    {"HandInput wins over OffInput", 1, 1, 1, kNone, kNone, kNone, kNone, 1, 0, 0, 0, 0},
    {"OffInput", 0, 1, 1, kNone, kNone, kNone, kNone, 0, 1, 0, 0, 1},
    {"AutoInput", 0, 0, 1, kNone, kNone, kNone, kNone, 0, 0, 1, 0, 2},
    {"AutoInput with hand and off unconnected", kNone, kNone, 1, kNone, kNone, kNone, kNone, 0, 0, 1, 0, 2},
    {"all three connected at 0 falls back to auto", 0, 0, 0, kNone, kNone, kNone, kNone, 0, 0, 1, 0, 2},
    {"hand connected at 0: off and auto unconnected", 0, kNone, kNone, kNone, kNone, kNone, kNone, 0, 1, 1, 0, 2},
    {"hand and off at 0: auto unconnected", 0, 0, kNone, kNone, kNone, kNone, kNone, 0, 0, 1, 0, 2},
    {"hand and auto at 0: off unconnected", 0, kNone, 0, kNone, kNone, kNone, kNone, 0, 1, 0, 0, 1},
    {"off and auto at 0: hand unconnected", kNone, 0, 0, kNone, kNone, kNone, kNone, 1, 0, 0, 0, 0},
};

TEST(LogicsSwitches, Hand0AutoKnownAnswers) {
  for (const H0ACase& c : kH0ACases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 311);
    ASSERT_TRUE(rig.loaded());
    // Only entries with a value are set. Writing 0 for the empty ones would connect them and
    // change the fallback rows.
    if (c.handIn) rig.SetBool("HandInput", *c.handIn);
    if (c.offIn) rig.SetBool("OffInput", *c.offIn);
    if (c.autoIn) rig.SetBool("AutoInput", *c.autoIn);
    if (c.handOv) rig.SetBool("HandOverride", *c.handOv);
    if (c.offOv) rig.SetBool("OffOverride", *c.offOv);
    if (c.autoOv) rig.SetBool("AutoOverride", *c.autoOv);
    if (c.value) rig.SetDec("OverrideValue", *c.value);
    rig.Work(1.0);
    EXPECT_EQ(rig.Bool("Hand"), c.hand);
    EXPECT_EQ(rig.Bool("Off"), c.off);
    EXPECT_EQ(rig.Bool("Auto"), c.aut);
    EXPECT_EQ(rig.Bool("Overriden"), c.overriden);
    EXPECT_EQ(rig.Dec("Value"), c.out);
  }
}

TEST(LogicsSwitches, Hand0AutoClearsEveryStep) {
  TempBase base;
  BlockRig rig(base, 311);
  ASSERT_TRUE(rig.loaded());
  rig.SetBool("HandInput", 0);
  rig.SetBool("OffInput", 0);
  rig.SetBool("AutoInput", 0);
  // All three modes are connected at 0, so auto comes from the override here and not from an
  // unconnected input.
  rig.SetBool("AutoOverride", 1);
  rig.Work(1.0);
  EXPECT_EQ(rig.Bool("Auto"), 1);
  EXPECT_EQ(rig.Bool("Overriden"), 1);
  // Override released, hand selected: nothing of the previous step survives.
  rig.SetBool("AutoOverride", 0);
  rig.SetBool("HandInput", 1);
  rig.Work(2.0);
  EXPECT_EQ(rig.Bool("Hand"), 1);
  EXPECT_EQ(rig.Bool("Auto"), 0);
  EXPECT_EQ(rig.Bool("Off"), 0);
  EXPECT_EQ(rig.Bool("Overriden"), 0);
  EXPECT_EQ(rig.Dec("Value"), 0);
}

}  // namespace
