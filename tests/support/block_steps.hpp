/*
 * Drives a BlockRig through tables of steps. RunCases gives each case a fresh base folder and rig,
 * then RunSteps applies a step's inputs, runs one pass and compares the listed outputs. The short
 * builder functions tag a value with its kind, and that tag picks the rig setter or getter. Input
 * cells belong to the rig and keep their contents, so a step need list just what changes from the
 * step before.
 */
#pragma once
// Table-driven runs of one block: each step sets some inputs, runs a pass at `now` (and a
// pulse number, -1 for none) and checks some outputs.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/blocks_harness.hpp"

namespace blocks_test {

// m_Kind decides which member is read: m_Value for kBool and kDec, m_Text for kText.
struct StepInput {
  enum Kind { kBool, kDec, kText } m_Kind;
  const char* m_Name;
  double m_Value;
  const char* m_Text;
};
inline StepInput B(const char* name, int v) { return {StepInput::kBool, name, static_cast<double>(v), nullptr}; }
inline StepInput D(const char* name, double v) { return {StepInput::kDec, name, v, nullptr}; }
inline StepInput S(const char* name, const char* text) { return {StepInput::kText, name, 0, text}; }

struct StepOutput {
  enum Kind { kBool, kDec, kText } m_Kind;
  const char* m_Name;
  double m_Value;
  const char* m_Text;
  double m_Tolerance;
};
inline StepOutput OB(const char* name, int v) { return {StepOutput::kBool, name, static_cast<double>(v), nullptr, 0}; }
// A DEC output; NaN expects a NaN.
inline StepOutput OD(const char* name, double v, double tol = 1e-9) {
  return {StepOutput::kDec, name, v, nullptr, tol};
}
inline StepOutput OS(const char* name, const char* text) { return {StepOutput::kText, name, 0, text, 0}; }

struct Step {
  double m_Now;
  std::vector<StepInput> m_In;
  std::vector<StepOutput> m_Out;
  int32_t m_Pulse = -1;
};

inline void ApplyInputs(BlockRig& rig, const std::vector<StepInput>& in) {
  for (const StepInput& i : in) {
    if (i.m_Kind == StepInput::kBool) rig.SetBool(i.m_Name, static_cast<uint8_t>(i.m_Value));
    else if (i.m_Kind == StepInput::kDec) rig.SetDec(i.m_Name, i.m_Value);
    else rig.SetText(i.m_Name, i.m_Text);
  }
}

inline void CheckOutputs(BlockRig& rig, const std::vector<StepOutput>& out, double now) {
  for (const StepOutput& o : out) {
    if (o.m_Kind == StepOutput::kBool) {
      EXPECT_EQ(rig.Bool(o.m_Name), static_cast<uint8_t>(o.m_Value)) << o.m_Name << " at " << now;
    } else if (o.m_Kind == StepOutput::kDec) {
      double v = rig.Dec(o.m_Name);
      if (std::isnan(o.m_Value)) EXPECT_TRUE(std::isnan(v)) << o.m_Name << " at " << now << " is " << v;
      else EXPECT_NEAR(v, o.m_Value, o.m_Tolerance) << o.m_Name << " at " << now;
    } else {
      // rig.Text returns a std::string, so this compares characters, not pointers; m_Text must not
      // be null.
      EXPECT_EQ(rig.Text(o.m_Name), o.m_Text) << o.m_Name << " at " << now;
    }
  }
}

inline void RunSteps(BlockRig& rig, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    ApplyInputs(rig, s.m_In);
    // Inputs go in before the pass and outputs are read after it, so one row describes cause and
    // effect at the same `now`.
    rig.Work(s.m_Now, s.m_Pulse);
    CheckOutputs(rig, s.m_Out, s.m_Now);
  }
}

// One named case: a block type with constants and its step table.
struct StepCase {
  const char* m_What;
  uint32_t m_Type;
  const char* m_Constants;
  std::vector<Step> m_Steps;
};

inline void RunCases(const std::vector<StepCase>& cases) {
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.m_What);
    // Declared before the rig so that it is destroyed after it: the engine is disposed while its
    // folder still exists.
    TempBase base;
    BlockRig rig(base, c.m_Type, c.m_Constants);
    // A failed load returns from RunCases, so the remaining cases do not run either.
    ASSERT_TRUE(rig.loaded());
    RunSteps(rig, c.m_Steps);
  }
}

}  // namespace blocks_test
