// 16Bitstate: sixteen Boolean inputs shown as a text word, Bit1 first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Runs block type 309 through BlockRig and compares its "Output" text with literal words. The
// table cases each get a fresh rig, so no bit carries over. The step test keeps one rig, so each
// text depends on the block noticing a change since the pass before. Inputs are set first, then
// Work runs, then the text is read. The last test runs no pass and only asks which port names and
// kinds the block accepts.
constexpr const char* kZeros = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";

struct BitCase {
  const char* what;
  // Bits left out of the list stay unconnected, which lets a row tell an unconnected input from
  // one connected at 0. Both must show as 0.
  std::vector<std::pair<int, uint8_t>> bits;  // (bit number 1..16, value) to connect
  const char* expected;
};

const BitCase kBitCases[] = {
    {"nothing connected", {}, kZeros},
    {"all connected at 0", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
                            {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}}, kZeros},
    {"Bit1 is the first digit", {{1, 1}}, "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
    {"Bit16 is the last digit", {{16, 1}}, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"},
    {"Bit1 and Bit3", {{1, 1}, {3, 1}}, "1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0"},
    {"Bit10", {{10, 1}, {9, 0}}, "0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0"},
    {"all sixteen", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1},
                     {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}},
     "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1"},
    {"alternating from Bit2", {{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}, {14, 1}, {16, 1}},
     "0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1"},
};

TEST(Logics16Bitstate, WordText) {
  for (const BitCase& c : kBitCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    BlockRig rig(base, 309);
    ASSERT_TRUE(rig.loaded());
    // Read before any input or pass, so the full word must already be there once the block is
    // loaded.
    EXPECT_EQ(rig.Text("Output"), kZeros) << "initial text";
    for (const auto& [bit, v] : c.bits) rig.SetBool(("Bit" + std::to_string(bit)).c_str(), v);
    rig.Work(1.0);
    EXPECT_EQ(rig.Text("Output"), c.expected);
  }
}

TEST(Logics16Bitstate, TextIsRebuiltOnEveryChange) {
  TempBase base;
  BlockRig rig(base, 309);
  ASSERT_TRUE(rig.loaded());
  struct Step {
    uint8_t bit2, bit15;
    const char* text;
  };
  // The third row repeats the second, so a pass without a change must keep the text. The last row
  // sets Bit2 again after the all-zero word.
  const Step steps[] = {
      {1, 0, "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
      {1, 1, "0,1,0,0,0,0,0,0,0,0,0,0,0,0,1,0"},
      {1, 1, "0,1,0,0,0,0,0,0,0,0,0,0,0,0,1,0"},
      {0, 1, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0"},
      {0, 0, kZeros},
      {1, 0, "0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0"},
  };
  double now = 1;
  for (const Step& s : steps) {
    rig.SetBool("Bit2", s.bit2);
    rig.SetBool("Bit15", s.bit15);
    rig.Work(now += 0.01);
    EXPECT_EQ(rig.Text("Output"), s.text);
  }
}

TEST(Logics16Bitstate, InputNames) {
  TempBase base;
  BlockRig rig(base, 309);
  ASSERT_TRUE(rig.loaded());
  for (int i = 1; i <= 16; ++i) {
    std::string name = "Bit" + std::to_string(i);
    EXPECT_TRUE(rig.HasInput("BOOL", name.c_str())) << name;
  }
  // Near misses for the name parser. A lenient number reader would take "Bit01" or "Bit+1" as 1,
  // and 4294967297 is 2^32 + 1, which becomes 1 when cut to 32 bits.
  const char* refused[] = {"Bit0", "Bit17", "Bit99", "Bit01", "Bit-1", "Bit+1", "Bit", "bit1", "BIT1", "Bit1x",
                           "Bit 1", "Bit100", "Bit4294967297", "Output"};
  for (const char* name : refused) EXPECT_FALSE(rig.HasInput("BOOL", name)) << name;
  // The right name is not enough; the kind asked for must match as well.
  EXPECT_FALSE(rig.HasInput("DEC", "Bit1"));
  EXPECT_FALSE(rig.HasInput("STRING", "Bit1"));
  EXPECT_TRUE(rig.HasOutput("STRING", "Output"));
  EXPECT_FALSE(rig.HasOutput("BOOL", "Output"));
}

}  // namespace
