/*
 * Turns a demand from 0 to 100 into a binary code k whose low four bits switch the stages.
 * Initialize stores the constants, the two tables map port names to fields of the instance, and
 * Work reads the connected inputs and computes the outputs from them. Without a connected demand,
 * Work returns early and the outputs keep their last values.
 */
#include "logic/blocks/binarysequencer.hpp"

#include <cmath>
#include <cstddef>

namespace {

// StageNumber exposes only the m_Slot part of its LogicsDecInput, so connecting it leaves the
// constant in m_Value until the next refresh.
const LogicsPort kSequencerInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsBinarySequencer, m_Input)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsBinarySequencer, m_Disable)},
    {LOGICS_KIND_DEC, "StageNumber", offsetof(LogicsBinarySequencer, m_StageNumber.m_Slot)},
};
const LogicsPort kSequencerOutputs[] = {
    {LOGICS_KIND_BOOL, "Stage1", offsetof(LogicsBinarySequencer, m_Stage) + 0},
    {LOGICS_KIND_BOOL, "Stage2", offsetof(LogicsBinarySequencer, m_Stage) + 1},
    {LOGICS_KIND_BOOL, "Stage3", offsetof(LogicsBinarySequencer, m_Stage) + 2},
    {LOGICS_KIND_BOOL, "Stage4", offsetof(LogicsBinarySequencer, m_Stage) + 3},
    {LOGICS_KIND_DEC, "Effective", offsetof(LogicsBinarySequencer, m_Effective)},
    {LOGICS_KIND_DEC, "Remaining", offsetof(LogicsBinarySequencer, m_Remaining)},
};

}  // namespace

int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsBinarySequencer>(block);
  if (!s) return -1;
  s->m_StageNumber.m_Value = LogicsBlocks_ConstDEC(block, "StageNumber", 0);
  s->m_Kind = LogicsBlocks_ConstENUM(block, "Type", 0);
  *instance = s;
  return 0;
}

int Logics_BinarySequencer_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSequencerInputs, std::size(kSequencerInputs), instance, kind, name, slot);
}

int Logics_BinarySequencer_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kSequencerOutputs, std::size(kSequencerOutputs), instance, kind, name, value);
}

void Logics_BinarySequencer_Work(void* instance, int32_t, double) {
  auto* s = static_cast<LogicsBinarySequencer*>(instance);
  if (!s->m_Input) return;
  double n = LogicsDecInput_Refresh(&s->m_StageNumber);
  double x = LogicsSlot_DEC(s->m_Input, 0);

  // Written as a negated test so that a NaN stage count also lands here and clears the outputs.
  if (!(n > 1)) {
    s->m_Stage[0] = s->m_Stage[1] = s->m_Stage[2] = s->m_Stage[3] = 0;
    s->m_Effective = 0;
    s->m_Remaining = 0;
    return;
  }
  if (x >= 100) {
    // Full demand: every configured stage on; stages beyond n are left alone.
    s->m_Stage[0] = s->m_Stage[1] = 1;
    if (n > 2) s->m_Stage[2] = 1;
    if (n > 3) s->m_Stage[3] = 1;
    s->m_Effective = 100;
    s->m_Remaining = 0;
    return;
  }
  if (n > 4) n = 4;
  double p = std::pow(2.0, n);
  // n is in (1, 4], so p is in (2, 16] and each search ends within 16 steps, also for a
  // negative or NaN demand, which runs the code up to its limit.
  uint32_t k;
  if (s->m_Kind == LogicsBinarySequencer_RoundUp) {
    // With n = 2 a step is 33.3. A demand of 50 lies between 33.3 and 66.7, so k = 2, Effective is
    // 66.7 and Remaining is 16.7.
    double step = 100.0 / (p - 1);
    double limit = p - 1;
    for (k = 1;; ++k) {
      if ((k - 1) * step <= x && x < k * step) break;
      if (k >= limit) break;
    }
    s->m_Effective = k * step;
    s->m_Remaining = s->m_Effective - x;
  } else {
    // The bands are 100 / p wide, but Effective counts in units of 100 / (p - 1). With n = 2, a
    // demand of 40 gives k = 1, Effective 33.3 and Remaining 6.7.
    double step = 100.0 / p;
    double limit = p + 1;
    for (k = 0;; ++k) {
      if (k * step <= x && x < (k + 1) * step) break;
      if (k + 1 >= limit) break;
    }
    s->m_Effective = k * 100.0 / (p - 1);
    s->m_Remaining = x - s->m_Effective;
  }
  // Stage1 is the lowest bit, so k = 2 switches on Stage2 alone.
  for (int bit = 0; bit < 4; ++bit) s->m_Stage[bit] = (k >> bit) & 1u;
}

void Logics_BinarySequencer_Dispose(void* instance) { delete static_cast<LogicsBinarySequencer*>(instance); }
