// Arithmetic and comparison blocks: Math, If, Min, MAX, Average and Span.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Compares results that may be NaN or infinite. NaN is unequal even to itself, so it needs isnan.
// For an infinite expectation the tolerance below would be infinite as well, so that case is
// compared exactly.
void ExpectSame(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    // The tolerance is absolute near zero and relative for large values: 1e-12 when 0 is expected,
    // about 1.01e-10 when 100 is.
    EXPECT_NEAR(actual, expected, 1e-12 * (1 + std::fabs(expected)));
  }
}

// A binary block's inputs: connected values or, when unconnected, the block's constants.
struct Operands {
  std::optional<double> in1, in2;
};

// Tests whether a value is present, not whether it is nonzero: {0, 5} connects a real 0 to Input1,
// while {} connects nothing and leaves both operands to the constants.
void Connect(BlockRig& rig, const Operands& o) {
  if (o.in1) rig.SetDec("Input1", *o.in1);
  if (o.in2) rig.SetDec("Input2", *o.in2);
}

// --- Math -----------------------------------------------------------------------------

struct MathCase {
  const char* what;
  const char* constants;
  Operands in;
  double output;
  uint8_t error;
};

// Some rows pin down which rule wins. A zero divisor gives 0 without an error even when the
// dividend is NaN, while NaN / 2 stays NaN and sets Error. The remainder follows a quotient cut
// toward zero: -7 / 3 gives -2, and -7 - (-2 * 3) = -1. Type 2.9 is cut to 2, so 3 and 4 are
// multiplied to 12. For unknown types the expected 0 is the output as it was before Work.
const MathCase kMathCases[] = {
    {"0 add", R"({"Type":0})", {2, 3}, 5, 0},
    {"default type is add", "{}", {2, 3}, 5, 0},
    {"add from constants", R"({"Input1":4,"Input2":"2.5"})", {}, 6.5, 0},
    {"constants default to 0", R"({"Type":0})", {}, 0, 0},
    {"connected input wins over its constant", R"({"Input1":100,"Input2":1})", {5.0, std::nullopt}, 6, 0},
    {"1 subtract", R"({"Type":1})", {2, 3}, -1, 0},
    {"2 multiply", R"({"Type":2})", {-2, 3.5}, -7, 0},
    {"3 divide", R"({"Type":3})", {7, 2}, 3.5, 0},
    {"3 divide by 0 gives 0, no error", R"({"Type":3})", {7, 0}, 0, 0},
    {"3 divide 0 by x gives 0", R"({"Type":3})", {0, 5}, 0, 0},
    {"3 divide NaN by 0 gives 0", R"({"Type":3})", {kNaN, 0}, 0, 0},
    {"3 divide NaN by 2 is an error", R"({"Type":3})", {kNaN, 2}, kNaN, 1},
    {"4 remainder", R"({"Type":4})", {7, 3}, 1, 0},
    {"4 remainder has the sign of Input1", R"({"Type":4})", {-7, 3}, -1, 0},
    {"4 remainder with negative divisor", R"({"Type":4})", {7, -3}, 1, 0},
    {"4 remainder of reals", R"({"Type":4})", {5.5, 2}, 1.5, 0},
    {"4 remainder by 0 gives 0", R"({"Type":4})", {5, 0}, 0, 0},
    {"4 remainder of 0 gives 0", R"({"Type":4})", {0, 3}, 0, 0},
    {"5 absolute value", R"({"Type":5})", {-4.5, 99}, 4.5, 0},
    {"6 floor", R"({"Type":6})", {2.7, 0}, 2, 0},
    {"6 floor of a negative", R"({"Type":6})", {-2.5, 0}, -3, 0},
    {"7 ceiling", R"({"Type":7})", {2.1, 0}, 3, 0},
    {"7 ceiling of a negative", R"({"Type":7})", {-2.1, 0}, -2, 0},
    {"8 sine", R"({"Type":8})", {kPi / 2, 0}, 1, 0},
    {"8 sine of 0", R"({"Type":8})", {0, 0}, 0, 0},
    {"9 cosine", R"({"Type":9})", {0, 0}, 1, 0},
    {"9 cosine of pi", R"({"Type":9})", {kPi, 0}, -1, 0},
    {"NaN operand is an error", R"({"Type":0})", {kNaN, 1}, kNaN, 1},
    {"inf times 0 is an error", R"({"Type":2})", {kInf, 0}, kNaN, 1},
    {"inf is not an error", R"({"Type":0})", {kInf, 1}, kInf, 0},
    {"sine of inf is an error", R"({"Type":8})", {kInf, 0}, kNaN, 1},
    {"type as a real is truncated", R"({"Type":2.9})", {3, 4}, 12, 0},
    {"unknown type leaves the output", R"({"Type":10})", {2, 3}, 0, 0},
    {"negative type leaves the output", R"({"Type":-1})", {2, 3}, 0, 0},
};

// Each row gets its own base and rig, so no output or error carries over from the row before. This
// matters for the unknown types, which expect an untouched output.
TEST(LogicsArithmetic, MathKnownAnswers) {
  for (const MathCase& c : kMathCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 701, c.constants);
    ASSERT_TRUE(rig.loaded());
    // Inputs are connected before the single Work call, whose results are read straight
    // afterwards.
    Connect(rig, c.in);
    rig.Work(1.0);
    ExpectSame(rig.Dec("Output"), c.output);
    EXPECT_EQ(rig.Bool("Error"), c.error);
  }
}

// Both runs use the same rig: NaN + 1 sets Error, then 1 + 1 must clear it and give 2. Input2 is
// set only once, so its value has to last into the second run.
TEST(LogicsArithmetic, MathErrorClearsWhenTheResultIsANumberAgain) {
  TempBase base;
  BlockRig rig(base, 701);
  ASSERT_TRUE(rig.loaded());
  rig.SetDec("Input1", kNaN);
  rig.SetDec("Input2", 1);
  rig.Work(1.0);
  EXPECT_EQ(rig.Bool("Error"), 1);
  rig.SetDec("Input1", 1);
  rig.Work(1.1);
  EXPECT_EQ(rig.Bool("Error"), 0);
  EXPECT_EQ(rig.Dec("Output"), 2);
}

// --- If -------------------------------------------------------------------------------

struct IfCase {
  const char* what;
  const char* constants;
  Operands in;
  uint8_t output;
};

// The NaN rows guard against building "greater or equal" as "not less", which would turn NaN into
// 1. The unknown type row uses equal inputs on purpose: falling back to type 0 would give 1 and
// fail.
const IfCase kIfCases[] = {
    {"0 equal", R"({"Type":0})", {2, 2}, 1},
    {"0 not equal", R"({"Type":0})", {2, 3}, 0},
    {"default type is equal, constants 0", "{}", {}, 1},
    {"1 greater", R"({"Type":1})", {3, 2}, 1},
    {"1 not greater when equal", R"({"Type":1})", {2, 2}, 0},
    {"2 less", R"({"Type":2})", {2, 3}, 1},
    {"2 not less when equal", R"({"Type":2})", {3, 3}, 0},
    {"3 greater or equal", R"({"Type":3})", {3, 3}, 1},
    {"3 greater or equal, less", R"({"Type":3})", {2, 3}, 0},
    {"4 less or equal", R"({"Type":4})", {3, 3}, 1},
    {"4 less or equal, greater", R"({"Type":4})", {4, 3}, 0},
    {"constants against input", R"({"Type":1,"Input2":20.5})", {21.0, std::nullopt}, 1},
    {"NaN equal to NaN is false", R"({"Type":0})", {kNaN, kNaN}, 0},
    {"NaN greater or equal is false", R"({"Type":3})", {kNaN, 1}, 0},
    {"NaN less or equal is false", R"({"Type":4})", {1, kNaN}, 0},
    {"unknown type leaves the output", R"({"Type":5})", {1, 1}, 0},
};

TEST(LogicsArithmetic, IfKnownAnswers) {
  for (const IfCase& c : kIfCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 702, c.constants);
    ASSERT_TRUE(rig.loaded());
    // With {} nothing is connected, so the default row compares two constants of 0 and expects 1.
    Connect(rig, c.in);
    rig.Work(1.0);
    EXPECT_EQ(rig.Bool("Output"), c.output);
  }
}

// --- Min / MAX ------------------------------------------------------------------------

struct MinMaxCase {
  const char* what;
  uint32_t type;  // 704 Min, 705 MAX
  const char* constants;
  Operands in;
  double output;
  // 0 when the first operand is chosen, 1 when the second is.
  uint8_t selected;
};

// Each input is multiplied by its factor before the comparison, and the output is the product: in
// "MAX factors" 10 * 0.5 = 5 loses to 3 * 2 = 6, so the output is 6 and Selected is 1. The first
// operand wins only if it is strictly smaller or larger. A tie therefore selects the second, and
// so does any NaN, since comparisons with it are false: NaN and 3 give 3, but 3 and NaN give NaN.
const MinMaxCase kMinMaxCases[] = {
    {"Min defaults 1 and 1", 704, "{}", {}, 1, 1},
    {"Min first smaller", 704, "{}", {2, 3}, 2, 0},
    {"Min second smaller", 704, "{}", {3, 2}, 2, 1},
    {"Min equal selects the second", 704, "{}", {4, 4}, 4, 1},
    {"Min factor on the first", 704, R"({"Factor1":-1})", {2, 1}, -2, 0},
    {"Min factor on the second", 704, R"({"Factor2":10})", {2, 0.5}, 2, 0},
    {"Min factor on a constant", 704, R"({"Input1":3,"Factor1":2})", {std::nullopt, 5.0}, 5, 1},
    {"Min constant Input2", 704, R"({"Input2":-7})", {0.0, std::nullopt}, -7, 1},
    {"Min NaN first gives the second", 704, "{}", {kNaN, 3}, 3, 1},
    {"Min NaN second gives NaN", 704, "{}", {3, kNaN}, kNaN, 1},
    {"MAX defaults 1 and 1", 705, "{}", {}, 1, 1},
    {"MAX first larger", 705, "{}", {3, 2}, 3, 0},
    {"MAX second larger", 705, "{}", {2, 3}, 3, 1},
    {"MAX equal selects the second", 705, "{}", {4, 4}, 4, 1},
    {"MAX factors", 705, R"({"Factor1":0.5,"Factor2":2})", {10, 3}, 6, 1},
    {"MAX factors as strings", 705, R"({"Factor1":"3","Factor2":"1"})", {2, 5}, 6, 0},
    {"MAX NaN first gives the second", 705, "{}", {kNaN, 3}, 3, 1},
    {"MAX NaN second gives NaN", 705, "{}", {3, kNaN}, kNaN, 1},
    {"MAX negative values", 705, "{}", {-5, -2}, -2, 1},
};

TEST(LogicsArithmetic, MinMaxKnownAnswers) {
  for (const MinMaxCase& c : kMinMaxCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    // The block type comes from the row, so one loop covers both blocks.
    BlockRig rig(base, c.type, c.constants);
    ASSERT_TRUE(rig.loaded());
    Connect(rig, c.in);
    rig.Work(1.0);
    ExpectSame(rig.Dec("Output"), c.output);
    EXPECT_EQ(rig.Bool("Selected"), c.selected);
  }
}

// --- Average --------------------------------------------------------------------------

struct AverageCase {
  const char* what;
  const char* constants;
  Operands in;
  // Empty leaves Percent unconnected, so its constant or default applies.
  std::optional<double> percent;
  double output;
};

// Percent is the weight of Input1, and Input2 gets the rest: 25 gives 10 * 0.25 + 20 * 0.75 =
// 17.5. The weight is not limited to 100, so 150 gives 10 * 1.5 + 20 * (-0.5) = 5. Without a
// Percent the weights are equal.
const AverageCase kAverageCases[] = {
    {"defaults", "{}", {}, std::nullopt, 1},
    {"half and half", "{}", {10, 20}, std::nullopt, 15},
    {"from constants", R"({"Input1":4,"Input2":8})", {}, std::nullopt, 6},
    {"Percent constant 25 weighs Input1 a quarter", R"({"Percent":25})", {10, 20}, std::nullopt, 17.5},
    {"Percent input 100 is Input1", "{}", {10, 20}, 100.0, 10},
    {"Percent input 0 is Input2", "{}", {10, 20}, 0.0, 20},
    {"Percent input wins over its constant", R"({"Percent":90})", {10, 20}, 30.0, 17},
    {"Percent above 100 extrapolates", "{}", {10, 20}, 150.0, 5},
};

TEST(LogicsArithmetic, AverageKnownAnswers) {
  for (const AverageCase& c : kAverageCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 711, c.constants);
    ASSERT_TRUE(rig.loaded());
    Connect(rig, c.in);
    // A Percent of 0 is still a connected value and must give pure Input2, not the default weight.
    if (c.percent) rig.SetDec("Percent", *c.percent);
    rig.Work(1.0);
    ExpectSame(rig.Dec("Output"), c.output);
  }
}

// --- Span -----------------------------------------------------------------------------

struct SpanCase {
  const char* what;
  const char* constants;
  // The value for Input; when empty, Input stays unconnected and the output is expected to stay 0.
  std::optional<double> x;
  std::optional<double> x2;  // a connected X2, when given
  double output;
};

// A line of slope 10 through the origin, shared by the rows that vary only the connected values.
constexpr const char* kSpan0to10 = R"({"X1":0,"X2":10,"Y1":0,"Y2":100})";

// Inside the range the output is interpolated: the falling line at 2.5 gives 100 + 2.5 * (0 - 100)
// / 10 = 75. Outside it, a clamp gives Y1 or Y2, while a disabled clamp passes the raw input: 12
// stays 12 and is not extended to 120. With X1 = X2 the point itself counts as the lower side, so
// no row reaches a division by zero. NaN is neither below nor above the limits, so it goes through
// the formula and comes out as NaN.
const SpanCase kSpanCases[] = {
    {"input unconnected does nothing", kSpan0to10, std::nullopt, std::nullopt, 0},
    {"middle", kSpan0to10, 5.0, std::nullopt, 50},
    {"at X1", kSpan0to10, 0.0, std::nullopt, 0},
    {"at X2", kSpan0to10, 10.0, std::nullopt, 100},
    {"below X1 clamps to Y1", kSpan0to10, -1.0, std::nullopt, 0},
    {"above X2 clamps to Y2", kSpan0to10, 12.0, std::nullopt, 100},
    {"below X1 unclamped passes the input", R"({"X1":0,"X2":10,"Y1":0,"Y2":100,"Y1Clamp":false})", -1.0,
     std::nullopt, -1},
    {"above X2 unclamped passes the input", R"({"X1":0,"X2":10,"Y1":0,"Y2":100,"Y2Clamp":false})", 12.0,
     std::nullopt, 12},
    {"clamp flags as numbers", R"({"X1":0,"X2":10,"Y1":0,"Y2":100,"Y2Clamp":0})", 12.0, std::nullopt, 12},
    {"falling line", R"({"X1":0,"X2":10,"Y1":100,"Y2":0})", 2.5, std::nullopt, 75},
    {"offset line", R"({"X1":-20,"X2":20,"Y1":60,"Y2":20})", 0.0, std::nullopt, 40},
    {"connected X2", kSpan0to10, 5.0, 20.0, 25},
    {"X1 = X2 at the point gives Y1", R"({"X1":5,"X2":5,"Y1":1,"Y2":9})", 5.0, std::nullopt, 1},
    {"X1 = X2 at the point unclamped gives the input", R"({"X1":5,"X2":5,"Y1":1,"Y2":9,"Y1Clamp":false})", 5.0,
     std::nullopt, 5},
    {"X1 = X2 below gives Y1", R"({"X1":5,"X2":5,"Y1":1,"Y2":9})", 3.0, std::nullopt, 1},
    {"X1 = X2 above takes the upper clamp", R"({"X1":5,"X2":5,"Y1":1,"Y2":9})", 7.0, std::nullopt, 9},
    {"all defaults 0: any positive input clamps to Y2 0", "{}", 3.0, std::nullopt, 0},
    {"NaN input runs into the line", kSpan0to10, kNaN, std::nullopt, kNaN},
};

TEST(LogicsArithmetic, SpanKnownAnswers) {
  for (const SpanCase& c : kSpanCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 703, c.constants);
    ASSERT_TRUE(rig.loaded());
    if (c.x) rig.SetDec("Input", *c.x);
    // Overrides the constant end of the range: with X2 at 20 in place of 10, input 5 gives 5 * 100
    // / 20 = 25.
    if (c.x2) rig.SetDec("X2", *c.x2);
    rig.Work(1.0);
    ExpectSame(rig.Dec("Output"), c.output);
  }
}

}  // namespace
