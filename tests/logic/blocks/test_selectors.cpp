// Selection, text and conversion blocks: DecimalSelector, StringSelector, StringConcat,
// Converter and Constant.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Stands both for a NaN input and, in an expected value, for the wish that the output be NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- DecimalSelector ------------------------------------------------------------------

struct DecSelCase {
  const char* what;
  const char* constants;
  // An empty optional leaves the input unconnected, which differs from connecting 0: without
  // Select the block does not write its output at all.
  std::optional<uint8_t> select;
  std::optional<double> in1, in2;
  double expected;
};

// The first row connects both inputs with values other than 0, so the expected 0 can only be the
// untouched output. Where an input is connected, its constant differs from it, so a result of 10
// rather than 3 shows which source was used.
const DecSelCase kDecSelCases[] = {
    {"Select unconnected does nothing", R"({"Input1":3,"Input2":7})", std::nullopt, 4.0, 5.0, 0},
    {"Select 0 takes the Input1 constant", R"({"Input1":3,"Input2":7})", 0, std::nullopt, std::nullopt, 3},
    {"Select 1 takes the Input2 constant", R"({"Input1":3,"Input2":7})", 1, std::nullopt, std::nullopt, 7},
    {"constants as decimal strings", R"({"Input1":"-2.5","Input2":"1e3"})", 1, std::nullopt, std::nullopt, 1000},
    {"constant defaults are 0", "{}", 1, std::nullopt, std::nullopt, 0},
    {"connected Input1 wins over its constant", R"({"Input1":3,"Input2":7})", 0, 10.0, std::nullopt, 10},
    {"connected Input2 wins over its constant", R"({"Input1":3,"Input2":7})", 1, std::nullopt, -4.25, -4.25},
    {"any Select other than 0 takes Input2", R"({"Input1":3,"Input2":7})", 2, std::nullopt, std::nullopt, 7},
};

// A fresh rig per row keeps connections and outputs of one case out of the next; SCOPED_TRACE
// names the row when a check fails.
TEST(LogicsSelectors, DecimalSelector) {
  for (const DecSelCase& c : kDecSelCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 302, c.constants);
    ASSERT_TRUE(rig.loaded());
    if (c.select) rig.SetBool("Select", *c.select);
    if (c.in1) rig.SetDec("Input1", *c.in1);
    if (c.in2) rig.SetDec("Input2", *c.in2);
    rig.Work(1.0);
    EXPECT_EQ(rig.Dec("Output"), c.expected);
  }
}

// Changes one thing per pass: first the selection, then the value of the input already selected. A
// block that reacted only to Select would still show 2.5 on the last pass.
TEST(LogicsSelectors, DecimalSelectorFollowsItsInputs) {
  TempBase base;
  BlockRig rig(base, 302);
  ASSERT_TRUE(rig.loaded());
  rig.SetBool("Select", 0);
  rig.SetDec("Input1", 1.5);
  rig.SetDec("Input2", 2.5);
  rig.Work(1.0);
  EXPECT_EQ(rig.Dec("Output"), 1.5);
  rig.SetBool("Select", 1);
  rig.Work(1.1);
  EXPECT_EQ(rig.Dec("Output"), 2.5);
  rig.SetDec("Input2", 9);
  rig.Work(1.2);
  EXPECT_EQ(rig.Dec("Output"), 9);
}

// --- StringSelector -------------------------------------------------------------------

struct StrSelCase {
  const char* what;
  const char* constants;
  std::optional<uint8_t> select;
  // A pointer rather than a std::string, so that null can mean unconnected while "" is a connected
  // text of length zero.
  const char* in1;  // null: unconnected
  const char* in2;
  const char* expected;
};

// Select is read differently here than in DecimalSelector: only 1 takes Input2, so 2 falls back to
// Input1, whereas the decimal block takes Input2 for 2.
const StrSelCase kStrSelCases[] = {
    {"Select unconnected does nothing", R"({"Input1":"a","Input2":"b"})", std::nullopt, "x", "y", ""},
    {"Select 0 takes the Input1 constant", R"({"Input1":"a","Input2":"b"})", 0, nullptr, nullptr, "a"},
    {"Select 1 takes the Input2 constant", R"({"Input1":"a","Input2":"b"})", 1, nullptr, nullptr, "b"},
    {"Select 2 is not 1: Input1", R"({"Input1":"a","Input2":"b"})", 2, nullptr, nullptr, "a"},
    {"connected Input2", R"({"Input1":"a","Input2":"b"})", 1, nullptr, "xyz", "xyz"},
    {"connected Input1", R"({"Input1":"a","Input2":"b"})", 0, "left", "right", "left"},
    {"connected empty text wins over the constant", R"({"Input1":"a"})", 0, "", nullptr, ""},
    {"constant of another kind gives the empty default", R"({"Input2":5})", 1, nullptr, nullptr, ""},
    {"UTF-8 text passes unchanged", R"({"Input2":"Värme °C"})", 1, nullptr, nullptr, "Värme °C"},
};

TEST(LogicsSelectors, StringSelector) {
  for (const StrSelCase& c : kStrSelCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 303, c.constants);
    ASSERT_TRUE(rig.loaded());
    if (c.select) rig.SetBool("Select", *c.select);
    // Tests the pointer, not the text, so "" is still connected and has to win over the constant
    // "a".
    if (c.in1) rig.SetText("Input1", c.in1);
    if (c.in2) rig.SetText("Input2", c.in2);
    rig.Work(1.0);
    EXPECT_EQ(rig.Text("Output"), c.expected);
  }
}

TEST(LogicsSelectors, StringSelectorTracksChangesOfTheChosenText) {
  TempBase base;
  BlockRig rig(base, 303, R"({"Input1":"idle"})");
  ASSERT_TRUE(rig.loaded());
  rig.SetBool("Select", 1);
  rig.SetText("Input2", "heating");
  rig.Work(1.0);
  EXPECT_EQ(rig.Text("Output"), "heating");
  rig.SetText("Input2", "heat");  // shorter: no stale tail may remain
  rig.Work(1.1);
  EXPECT_EQ(rig.Text("Output"), "heat");
  // Input1 was never connected, so switching back has to find the constant again after a connected
  // text has been in the output.
  rig.SetBool("Select", 0);
  rig.Work(1.2);
  EXPECT_EQ(rig.Text("Output"), "idle");
}

// --- StringConcat ---------------------------------------------------------------------

struct ConcatCase {
  const char* what;
  const char* constants;
  const char* in1;
  const char* in2;
  // A pulse number, or -1 for a pass without a pulse.
  int32_t pulse;
  const char* expected;
};

// The row without a pulse has the same constants as the first, so its empty result comes from the
// missing pulse alone. The row with 3 shows that the pulse number need not be 1.
const ConcatCase kConcatCases[] = {
    {"constants on a pulse", R"({"Input1":"ab","Input2":"cd"})", nullptr, nullptr, 1, "abcd"},
    {"not on a pass without pulse", R"({"Input1":"ab","Input2":"cd"})", nullptr, nullptr, -1, ""},
    {"connected Input1 and constant Input2", R"({"Input1":"ab","Input2":" °C"})", "21.5", nullptr, 3, "21.5 °C"},
    {"both connected", R"({"Input1":"ab","Input2":"cd"})", "x", "y", 1, "xy"},
    {"defaults are empty", "{}", nullptr, nullptr, 1, ""},
    {"only Input2", "{}", nullptr, "tail", 1, "tail"},
};

TEST(LogicsSelectors, StringConcat) {
  for (const ConcatCase& c : kConcatCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 506, c.constants);
    ASSERT_TRUE(rig.loaded());
    // A divisor of 1 asks for each pulse, which the rebuild on pulses 1 and 2 in the next test
    // relies on.
    EXPECT_EQ(rig.block()->m_PulseDivisor, 1) << "bound to pulses";
    if (c.in1) rig.SetText("Input1", c.in1);
    if (c.in2) rig.SetText("Input2", c.in2);
    rig.Work(1.0, c.pulse);
    EXPECT_EQ(rig.Text("Output"), c.expected);
  }
}

// Input1 changes between two pulses, so the pass at 0.5 shows whether the block picks up a new
// text too early. The old result has to survive that pass untouched.
TEST(LogicsSelectors, StringConcatRebuildsOnEveryPulseOnly) {
  TempBase base;
  BlockRig rig(base, 506, R"({"Input2":"!"})");
  ASSERT_TRUE(rig.loaded());
  rig.SetText("Input1", "one");
  rig.Work(0.0, 1);
  EXPECT_EQ(rig.Text("Output"), "one!");
  rig.SetText("Input1", "two");
  rig.Work(0.5, -1);
  EXPECT_EQ(rig.Text("Output"), "one!") << "no pulse, no rebuild";
  rig.Work(1.0, 2);
  EXPECT_EQ(rig.Text("Output"), "two!");
}

// Guards the order of reading and writing: the block has to take in the old Output before it
// replaces it. Clearing Output first would give "ab" on each pulse instead of a growing text.
TEST(LogicsSelectors, StringConcatWiredToItself) {
  // Input1 reads the block's own output: every pulse appends Input2 once.
  TempBase base;
  BlockRig rig(base, R"([{"id":1,"type":506,"uuid":"2b9d0c4e-8f61-4a3b-b7e2-5c1a9d8e0f33",
      "constant":{"Input2":"ab"},
      "input":[{"type":"STRING","name":"Input1","output":"Output","block":1}]}])");
  ASSERT_TRUE(rig.loaded());
  const char* expected[] = {"ab", "abab", "ababab"};
  // The counter is both the time and the pulse number, so each pass carries a new pulse. The first
  // reads the still empty output and gives "ab", the second gives "ab" + "ab".
  for (int p = 1; p <= 3; ++p) {
    rig.Work(p, p);
    EXPECT_EQ(rig.Text("Output"), expected[p - 1]);
  }
}

// --- Converter ------------------------------------------------------------------------

struct ConvCase {
  const char* what;
  std::optional<uint8_t> boolean;
  std::optional<double> decimal;
  const char* text;  // null: unconnected
  // The three expected outputs are checked together, since one connected input sets them all.
  uint8_t outBool;
  double outDec;  // NaN: expect NaN
  const char* outText;
};

// Zero inputs equal the default outputs, so only the text, "false" or "0.0000", shows that the
// first step converted them. A decimal counts as true from 1 upward, so 0.999 and -3 are false. A
// text is true only as one of three exact spellings, so "1" gives Decimal 1 but Boolean 0.
// Rounding to four places affects the text only; Decimal keeps 12345.67891. In the precedence row
// the decimal 0.0 would give false, so a result of 1 has to come from Boolean.
const ConvCase kConvCases[] = {
    {"nothing connected leaves the defaults", std::nullopt, std::nullopt, nullptr, 0, 0, ""},
    {"Boolean 1", 1, std::nullopt, nullptr, 1, 1, "true"},
    {"Boolean 0 on the first step still converts", 0, std::nullopt, nullptr, 0, 0, "false"},
    {"Decimal 2.5", std::nullopt, 2.5, nullptr, 1, 2.5, "2.5000"},
    {"Decimal 0 on the first step still converts", std::nullopt, 0.0, nullptr, 0, 0, "0.0000"},
    {"Decimal 0.999 is false", std::nullopt, 0.999, nullptr, 0, 0.999, "0.9990"},
    {"Decimal 1 is true", std::nullopt, 1.0, nullptr, 1, 1, "1.0000"},
    {"Decimal negative", std::nullopt, -3.0, nullptr, 0, -3, "-3.0000"},
    {"Decimal rounds to four places", std::nullopt, 12345.67891, nullptr, 1, 12345.67891, "12345.6789"},
    {"Decimal NaN", std::nullopt, kNaN, nullptr, 0, kNaN, "nan"},
    {"String TRUE", std::nullopt, std::nullopt, "TRUE", 1, 1, "TRUE"},
    {"String true", std::nullopt, std::nullopt, "true", 1, 1, "true"},
    {"String True", std::nullopt, std::nullopt, "True", 1, 1, "True"},
    {"String tRUE is no true-word", std::nullopt, std::nullopt, "tRUE", 0, 0, "tRUE"},
    {"String true with a space is no true-word", std::nullopt, std::nullopt, "true ", 0, 0, "true "},
    {"String 2.5", std::nullopt, std::nullopt, "2.5", 0, 2.5, "2.5"},
    {"String number with a unit", std::nullopt, std::nullopt, "21.5 C", 0, 21.5, "21.5 C"},
    {"String leading blanks are skipped by the scan", std::nullopt, std::nullopt, "  -7", 0, -7, "  -7"},
    {"String 1 is a number, not a true-word", std::nullopt, std::nullopt, "1", 0, 1, "1"},
    {"String abc", std::nullopt, std::nullopt, "abc", 0, 0, "abc"},
    {"String empty on the first step", std::nullopt, std::nullopt, "", 0, 0, ""},
    {"Boolean wins over Decimal and String", 1, 0.0, "abc", 1, 1, "true"},
    {"Decimal wins over String", std::nullopt, 4.0, "abc", 1, 4, "4.0000"},
};

TEST(LogicsSelectors, ConverterKnownAnswers) {
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 503);
    ASSERT_TRUE(rig.loaded());
    if (c.boolean) rig.SetBool("Boolean", *c.boolean);
    if (c.decimal) rig.SetDec("Decimal", *c.decimal);
    if (c.text) rig.SetText("String", c.text);
    rig.Work(1.0);
    // Boolean, Decimal and String are names of inputs and of outputs alike: the setters above feed
    // the inputs, and these reads return the converted outputs.
    EXPECT_EQ(rig.Bool("Boolean"), c.outBool);
    // NaN never compares equal, so EXPECT_DOUBLE_EQ would fail even for the right result.
    if (std::isnan(c.outDec)) {
      EXPECT_TRUE(std::isnan(rig.Dec("Decimal")));
    } else {
      EXPECT_DOUBLE_EQ(rig.Dec("Decimal"), c.outDec);
    }
    EXPECT_EQ(rig.Text("String"), c.outText);
  }
}

// Goes from a true-word to a number on the same rig, so Boolean has to fall back to 0 and Decimal
// has to move from 1 to 0.5; nothing of the first conversion may stay behind.
TEST(LogicsSelectors, ConverterFollowsChanges) {
  TempBase base;
  BlockRig rig(base, 503);
  ASSERT_TRUE(rig.loaded());
  rig.SetText("String", "TRUE");
  rig.Work(1.0);
  EXPECT_EQ(rig.Bool("Boolean"), 1);
  rig.SetText("String", "0.5");
  rig.Work(1.1);
  EXPECT_EQ(rig.Bool("Boolean"), 0);
  EXPECT_EQ(rig.Dec("Decimal"), 0.5);
  EXPECT_EQ(rig.Text("String"), "0.5");
}

TEST(LogicsSelectors, ConverterChainedBehindConstant) {
  // Constant "Value" feeds the converter's String input through a real connection.
  TempBase base;
  BlockRig rig(base, R"([
      {"id":1,"type":708,"uuid":"11111111-1111-4111-8111-111111111111","constant":{"Value":"True"}},
      {"id":2,"type":503,"uuid":"22222222-2222-4222-8222-222222222222",
       "input":[{"type":"STRING","name":"String","output":"String","block":1}]}])");
  ASSERT_TRUE(rig.loaded(1));
  ASSERT_TRUE(rig.loaded(2));
  // One pass is enough because the Constant's outputs are fixed at creation. Decimal 1 comes from
  // the converter reading the text "True"; the Constant's own Decimal is 0 for that text, so the
  // expected values also show that the String output was wired.
  rig.Work(1.0);
  EXPECT_EQ(rig.Bool("Boolean", 2), 1);
  EXPECT_EQ(rig.Dec("Decimal", 2), 1);
  EXPECT_EQ(rig.Text("String", 2), "True");
}

// --- Constant -------------------------------------------------------------------------

struct ConstCase {
  const char* what;
  const char* constants;
  uint8_t outBool;
  double outDec;
  const char* outText;
};

// Unlike in the Converter, a true-word sets only Boolean and leaves Decimal at 0. A number is read
// from the front of the text, so "3.25kW" gives 3.25 and the text keeps its unit. A Value of 5
// without quotes is not converted to text and acts like a missing one.
const ConstCase kConstCases[] = {
    {"abc", R"({"Value":"abc"})", 0, 0, "abc"},
    {"true", R"({"Value":"true"})", 1, 0, "true"},
    {"TRUE", R"({"Value":"TRUE"})", 1, 0, "TRUE"},
    {"True", R"({"Value":"True"})", 1, 0, "True"},
    {"yes is no true-word", R"({"Value":"yes"})", 0, 0, "yes"},
    {"12.5", R"({"Value":"12.5"})", 0, 12.5, "12.5"},
    {"1 is a number only", R"({"Value":"1"})", 0, 1, "1"},
    {"number with text after it", R"({"Value":"3.25kW"})", 0, 3.25, "3.25kW"},
    {"no Value", "{}", 0, 0, ""},
    {"Value that is not a string", R"({"Value":5})", 0, 0, ""},
};

TEST(LogicsSelectors, ConstantKnownAnswers) {
  for (const ConstCase& c : kConstCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 708, c.constants);
    ASSERT_TRUE(rig.loaded());
    // Fixed at creation: no work step, no inputs.
    EXPECT_TRUE(rig.block()->m_WorkFn == nullptr);
    // Value is a constant only, so no other block can be wired to it.
    EXPECT_FALSE(rig.HasInput("STRING", "Value"));
    // The outputs are read after a pass, so they also have to survive one for a block without a
    // work function.
    rig.Work(1.0);
    EXPECT_EQ(rig.Bool("Boolean"), c.outBool);
    EXPECT_EQ(rig.Dec("Decimal"), c.outDec);
    EXPECT_EQ(rig.Text("String"), c.outText);
  }
}

}  // namespace
