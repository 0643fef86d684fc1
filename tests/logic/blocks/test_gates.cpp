// Boolean gates: AND, OR, XOR, NOT and Inverter through the engine's block interface.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Checks the two-input gates against a truth table and the one-input gates across two passes. Each
// table row gets its own BlockRig, so no state carries over between rows; an input is connected
// only when the row holds a value for it, then a pass runs and Output is compared. One further
// test keeps a single AND gate over several passes to show that its output follows the inputs both
// ways.
struct GateCase {
  const char* what;
  uint32_t type;
  const char* constants;
  std::optional<uint8_t> in1;  // nullopt: unconnected
  std::optional<uint8_t> in2;
  uint8_t expected;
};

// An unconnected input counts as 0 before inversion, so AND with both inputs inverted and nothing
// connected gives 1. A byte of 2 is neither 1 nor 0: a plain AND input wants exactly 1 and an
// inverted one exactly 0, so both rows expect 0. InvertOutput given as 1 or 0 acts as true or
// false, while the text "yes" leaves it off.
const GateCase kGateCases[] = {
    // AND
    {"AND nothing connected", 201, "{}", std::nullopt, std::nullopt, 0},
    {"AND nothing connected, both inputs inverted", 201, R"({"InvertInput1":true,"InvertInput2":true})",
     std::nullopt, std::nullopt, 1},
    {"AND 1 1", 201, "{}", 1, 1, 1},
    {"AND 1 0", 201, "{}", 1, 0, 0},
    {"AND 0 1", 201, "{}", 0, 1, 0},
    {"AND 0 0", 201, "{}", 0, 0, 0},
    {"AND one side unconnected", 201, "{}", 1, std::nullopt, 0},
    {"AND inverted output 1 1", 201, R"({"InvertOutput":true})", 1, 1, 0},
    {"AND inverted output 1 0", 201, R"({"InvertOutput":true})", 1, 0, 1},
    {"AND inverted input1 0 1", 201, R"({"InvertInput1":true})", 0, 1, 1},
    {"AND inverted input1 1 1", 201, R"({"InvertInput1":true})", 1, 1, 0},
    {"AND byte 2 is not true", 201, "{}", 2, 1, 0},
    {"AND byte 2 is not false either when inverted", 201, R"({"InvertInput1":true})", 2, 1, 0},
    {"AND numeric constant > 0 counts as set", 201, R"({"InvertOutput":1})", 1, 1, 0},
    {"AND numeric constant 0 counts as clear", 201, R"({"InvertOutput":0})", 1, 1, 1},
    {"AND constant of another kind keeps the default", 201, R"({"InvertOutput":"yes"})", 1, 1, 1},
    // OR
    {"OR nothing connected", 202, "{}", std::nullopt, std::nullopt, 0},
    {"OR 0 1", 202, "{}", 0, 1, 1},
    {"OR 1 0", 202, "{}", 1, 0, 1},
    {"OR 0 0", 202, "{}", 0, 0, 0},
    {"OR 1 1", 202, "{}", 1, 1, 1},
    {"OR inverted output 0 0", 202, R"({"InvertOutput":true})", 0, 0, 1},
    {"OR inverted input1, input1 unconnected", 202, R"({"InvertInput1":true})", std::nullopt, 0, 1},
    {"OR inverted input1 1 0", 202, R"({"InvertInput1":true})", 1, 0, 0},
    {"OR inverted input2 0 0", 202, R"({"InvertInput2":true})", 0, 0, 1},
    // XOR
    {"XOR nothing connected", 203, "{}", std::nullopt, std::nullopt, 0},
    {"XOR 1 0", 203, "{}", 1, 0, 1},
    {"XOR 0 1", 203, "{}", 0, 1, 1},
    {"XOR 1 1", 203, "{}", 1, 1, 0},
    {"XOR 0 0", 203, "{}", 0, 0, 0},
    {"XOR inverted output 1 1", 203, R"({"InvertOutput":true})", 1, 1, 1},
    {"XOR inverted output 1 0", 203, R"({"InvertOutput":true})", 1, 0, 0},
    {"XOR inverted input1 1 1", 203, R"({"InvertInput1":true})", 1, 1, 1},
    {"XOR inverted input2, nothing connected", 203, R"({"InvertInput2":true})", std::nullopt, std::nullopt, 1},
};

TEST(LogicsGates, KnownAnswers) {
  for (const GateCase& c : kGateCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, c.type, c.constants);
    ASSERT_TRUE(rig.loaded());
    // This asks whether the row has a value, not whether it is 1: an input of 0 is still connected
    // and set.
    if (c.in1) rig.SetBool("Input1", *c.in1);
    if (c.in2) rig.SetBool("Input2", *c.in2);
    rig.Work(1.0);
    EXPECT_EQ(rig.Bool("Output"), c.expected);
  }
}

TEST(LogicsGates, OutputFollowsInputsPassByPass) {
  TempBase base;
  BlockRig rig(base, 201);
  ASSERT_TRUE(rig.loaded());
  // Columns are Input1, Input2 and the expected Output. The return to 1 in the third row would
  // fail for a gate that sticks at 0 after the second.
  const uint8_t steps[][3] = {{1, 1, 1}, {0, 1, 0}, {1, 1, 1}, {1, 0, 0}};
  double now = 0;
  for (const auto& s : steps) {
    rig.SetBool("Input1", s[0]);
    rig.SetBool("Input2", s[1]);
    rig.Work(now += 0.01);
    EXPECT_EQ(rig.Bool("Output"), s[2]) << "at " << now;
  }
}

// NOT and Inverter differ only when their input is not connected.
struct NotCase {
  const char* what;
  uint32_t type;
  std::optional<uint8_t> first;   // input on the first pass (nullopt: unconnected)
  uint8_t afterFirst;
  bool disconnect;                // second pass without a connection
  // Without a disconnect the second pass sees the same input, so this repeats afterFirst.
  uint8_t afterSecond;
};

// NOT compares with 1, so a byte of 2 gives 1. A missing input is not read as 0: NOT then gives 0,
// where a connected 0 gives 1, and Inverter leaves Output as it was, which is 0 at the start and 1
// after a pass with input 0.
const NotCase kNotCases[] = {
    {"NOT unconnected", 204, std::nullopt, 0, false, 0},
    {"NOT 0", 204, 0, 1, false, 1},
    {"NOT 1", 204, 1, 0, false, 0},
    {"NOT byte 2 is not 1", 204, 2, 1, false, 1},
    {"NOT loses its input", 204, 0, 1, true, 0},
    {"Inverter unconnected", 304, std::nullopt, 0, false, 0},
    {"Inverter 0", 304, 0, 1, false, 1},
    {"Inverter 1", 304, 1, 0, false, 0},
    {"Inverter keeps its last output without input", 304, 0, 1, true, 1},
};

TEST(LogicsGates, NotAndInverter) {
  for (const NotCase& c : kNotCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, c.type);
    ASSERT_TRUE(rig.loaded());
    if (c.first) rig.SetBool("Input", *c.first);
    rig.Work(1.0);
    EXPECT_EQ(rig.Bool("Output"), c.afterFirst);
    if (c.disconnect) rig.Disconnect("Input", "BOOL");
    rig.Work(2.0);
    EXPECT_EQ(rig.Bool("Output"), c.afterSecond);
  }
}

}  // namespace
