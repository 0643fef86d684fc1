/*
 * Switches staged outputs: one block turns up to six stages on and off by thresholds on an input,
 * the other steps through up to eight timed stages. Both keep absolute times in their instance and
 * compare them with the now passed to Work, so now must use one time base across calls. In the
 * timed block Work deals with disable, pause, forced stage and skip in that order before it looks
 * at the step end, and StartNextStep then picks the step to run.
 */
#include "logic/blocks/stages.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The number n of a name "<prefix>n<suffix>" with n one digit from 1 to `max`, else 0.
int NumberedName(const char* name, const char* prefix, const char* suffix, int max) {
  if (!name) return 0;
  size_t p = std::strlen(prefix);
  if (std::strncmp(name, prefix, p) != 0) return 0;
  char digit = name[p];
  // The bound works as a character because max is at most 9: with 8, '8' passes and '9' gives 0. A
  // name that ends after the prefix also stops here, since its terminator is below '1'.
  if (digit < '1' || digit > '0' + max) return 0;
  // The rest must equal the suffix exactly: Stage3Time with suffix Time gives 3, while Stage10
  // with an empty suffix has a 0 left over and gives 0.
  if (std::strcmp(name + p + 1, suffix) != 0) return 0;
  return digit - '0';
}

bool IsKind(const char* kind, const char* want) { return kind && std::strcmp(kind, want) == 0; }

const LogicsPort kSequencerInputs[] = {
    {LOGICS_KIND_BOOL, "Enable", offsetof(LogicsSequencer, m_Enable)},
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsSequencer, m_Input)},
};
const LogicsPort kSequencerOutputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsSequencer, m_Enabled)},
    {LOGICS_KIND_DEC, "StageCount", offsetof(LogicsSequencer, m_StageCount)},
};

const LogicsPort kMultiStageInputs[] = {
    {LOGICS_KIND_BOOL, "Enabled", offsetof(LogicsMultiStage, m_EnabledIn)},
    {LOGICS_KIND_BOOL, "Pause", offsetof(LogicsMultiStage, m_Pause)},
    {LOGICS_KIND_BOOL, "NextStage", offsetof(LogicsMultiStage, m_NextStage)},
    {LOGICS_KIND_BOOL, "Inhibit", offsetof(LogicsMultiStage, m_Inhibit)},
    {LOGICS_KIND_DEC, "ForceStage", offsetof(LogicsMultiStage, m_ForceStage)},
};
const LogicsPort kMultiStageOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsMultiStage, m_Active)},
    {LOGICS_KIND_DEC, "CurrentStage", offsetof(LogicsMultiStage, m_CurrentStage)},
    {LOGICS_KIND_DEC, "TimeToNext", offsetof(LogicsMultiStage, m_TimeToNext)},
};

// An unconnected input reads as not set, and a value other than 1 does not count as set either.
bool IsOne(const void* slot) { return slot && LogicsSlot_BOOL(slot) == 1; }

}  // namespace

// --- Sequencer --------------------------------------------------------------------------

int Logics_Sequencer_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSequencer>(block);
  if (!s) return -1;
  s->m_MinOn = LogicsBlocks_ConstDEC(block, "MinOn", 1);
  s->m_MinOff = LogicsBlocks_ConstDEC(block, "MinOff", 1);
  s->m_StageDelayOn = LogicsBlocks_ConstDEC(block, "StageDelayOn", 2);
  s->m_StageDelayOff = LogicsBlocks_ConstDEC(block, "StageDelayOff", 1);
  for (int i = 0; i < LOGICS_SEQUENCER_STAGES; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "Stage%i_ON", i + 1);
    s->m_On[i] = LogicsBlocks_ConstDEC(block, name, 0);
    std::snprintf(name, sizeof name, "Stage%i_OFF", i + 1);
    s->m_Off[i] = LogicsBlocks_ConstDEC(block, name, 0);
    // Fixed at creation; NaN thresholds compare as neither, so such a stage is off for good.
    if (s->m_Off[i] < s->m_On[i]) s->m_Mode[i] = LogicsSequencerMode_Rising;
    else if (s->m_On[i] < s->m_Off[i]) s->m_Mode[i] = LogicsSequencerMode_Falling;
    else s->m_Mode[i] = LogicsSequencerMode_Off;
  }
  *instance = s;
  return 0;
}

int Logics_Sequencer_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSequencerInputs, std::size(kSequencerInputs), instance, kind, name, slot);
}

int Logics_Sequencer_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  if (!instance || !value) return 0;
  // Numbered stages are tried before the table. StageCount gives 0 here, as C is not a digit, and
  // so still reaches the table lookup.
  int n = NumberedName(name, "Stage", "", LOGICS_SEQUENCER_STAGES);
  if (n && IsKind(kind, LOGICS_KIND_BOOL)) {
    *value = &static_cast<LogicsSequencer*>(instance)->m_Stage[n - 1];
    return 1;
  }
  return LogicsPorts_GetOutput(kSequencerOutputs, std::size(kSequencerOutputs), instance, kind, name, value);
}

void Logics_Sequencer_Work(void* instance, int32_t, double now) {
  auto* s = static_cast<LogicsSequencer*>(instance);
  // Input must be connected, while an unconnected Enable counts as enabled.
  bool active = s->m_Input && (!s->m_Enable || LogicsSlot_BOOL(s->m_Enable) != 0);
  if (!active) {
    // The stages are cleared once, on the pass that turns the block off. m_NextOn and m_NextOff
    // are kept, so a running stage delay still applies after the block is enabled again.
    if (s->m_Enabled) {
      s->m_Enabled = 0;
      for (int i = 0; i < LOGICS_SEQUENCER_STAGES; ++i) {
        s->m_Stage[i] = 0;
        s->m_Hold[i] = 0;
      }
      s->m_StageCount = 0;
    }
    return;
  }
  s->m_Enabled = 1;
  double in = LogicsSlot_DEC(s->m_Input, 0);
  int count = 0;
  for (int i = 0; i < LOGICS_SEQUENCER_STAGES; ++i) {
    if (s->m_Mode[i] == LogicsSequencerMode_Off) continue;
    // With MinOn 1 a stage switched on at 100 is held until 101. The first pass at or after 101
    // just clears the hold, and the pass after that is the earliest that can switch the stage off.
    if (s->m_Hold[i] > 0) {
      // A held stage keeps its state on this pass; it is free again from the next one.
      if (now >= s->m_Hold[i]) s->m_Hold[i] = 0;
    } else if (!s->m_Stage[i]) {
      // The gap between the thresholds is hysteresis. Rising with ON 20 and OFF 18 switches on at
      // 20, keeps its state at 19 and goes off below 18; falling with ON 18 and OFF 20 goes on
      // below 18 and off from 20.
      bool onCond = s->m_Mode[i] == LogicsSequencerMode_Rising ? in >= s->m_On[i] : in < s->m_On[i];
      if (onCond && now >= s->m_NextOn) {
        s->m_Stage[i] = 1;
        s->m_Hold[i] = now + s->m_MinOn;
        // Shared by all stages and set inside the loop, so a positive delay also stops the later
        // stages of this pass. With StageDelayOn 2, three stages that are due come on at 100, 102
        // and 104 at the earliest, lowest number first.
        s->m_NextOn = now + s->m_StageDelayOn;
      }
    } else {
      bool offCond = s->m_Mode[i] == LogicsSequencerMode_Rising ? in < s->m_Off[i] : in >= s->m_Off[i];
      if (offCond && now >= s->m_NextOff) {
        s->m_Stage[i] = 0;
        s->m_Hold[i] = now + s->m_MinOff;
        // Switching off has its own shared delay, independent of m_NextOn. Lower stages are
        // visited first, so they also go off first when several are due.
        s->m_NextOff = now + s->m_StageDelayOff;
      }
    }
    // A NaN hold (NaN MinOn) would block the stage for ever; it counts as no hold.
    if (std::isnan(s->m_Hold[i])) s->m_Hold[i] = 0;
  }
  // Counted after the loop, so stages that were held or left unchanged on this pass are included.
  for (int i = 0; i < LOGICS_SEQUENCER_STAGES; ++i) count += s->m_Stage[i];
  s->m_StageCount = count;
}

LOGICS_CONTROL_DISPOSE(Sequencer, LogicsSequencer)

// --- MultiStage -------------------------------------------------------------------------

int Logics_MultiStage_Initialize(LogicsBlock* block, void** instance) {
  auto* m = LogicsBlocks_NewInstance<LogicsMultiStage>(block);
  if (!m) return -1;
  for (int i = 0; i < LOGICS_MULTISTAGE_STEPS; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "Stage%iTime", i + 1);
    m->m_StageTime[i].m_Value = LogicsBlocks_ConstDEC(block, name, 10);
  }
  m->m_Delay = LogicsBlocks_ConstDEC(block, "Delay", 1);
  // No step is current until the first start. StartNextStep recognises that start by m_StepEnd
  // being 0, not by this value.
  m->m_Current = -1;
  *instance = m;
  return 0;
}

int Logics_MultiStage_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  if (!instance || !slot) return 0;
  int n = NumberedName(name, "Stage", "Time", LOGICS_MULTISTAGE_STEPS);
  if (n && IsKind(kind, LOGICS_KIND_DEC)) {
    *slot = &static_cast<LogicsMultiStage*>(instance)->m_StageTime[n - 1].m_Slot;
    return 1;
  }
  return LogicsPorts_GetInput(kMultiStageInputs, std::size(kMultiStageInputs), instance, kind, name, slot);
}

int Logics_MultiStage_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  if (!instance || !value) return 0;
  int n = NumberedName(name, "Stage", "", LOGICS_MULTISTAGE_STEPS);
  if (n && IsKind(kind, LOGICS_KIND_BOOL)) {
    *value = &static_cast<LogicsMultiStage*>(instance)->m_Stage[n - 1];
    return 1;
  }
  return LogicsPorts_GetOutput(kMultiStageOutputs, std::size(kMultiStageOutputs), instance, kind, name, value);
}

namespace {

void ClearStages(LogicsMultiStage* m) {
  for (int i = 0; i < LOGICS_MULTISTAGE_STEPS; ++i) m->m_Stage[i] = 0;
}

// A step's duration; NaN counts as 0 (a NaN end time would never be reached).
double StepTime(const LogicsMultiStage* m, int step) {
  double v = m->m_StageTime[step].m_Value;
  return std::isnan(v) ? 0 : v;
}

// Starts the next step: the first of seven candidates after the current one with a nonzero
// duration; without one there is no current step for the eighth candidate's duration.
void StartNextStep(LogicsMultiStage* m, double now) {
  m->m_DelayEnd = 0;
  bool firstStart = m->m_StepEnd == 0;
  int index = m->m_Current;
  // The eighth candidate is the step that was current. Without a current step it is step 8,
  // which may start too: otherwise a block whose only nonzero step is step 8 never runs it.
  int eligible = (index < 0 && !firstStart) ? LOGICS_MULTISTAGE_STEPS : LOGICS_MULTISTAGE_STEPS - 1;
  for (int k = 0; k < LOGICS_MULTISTAGE_STEPS; ++k) {
    // On a first start each turn of the loop tries step 1 alone; if its time is 0, no step becomes
    // current and the next search comes a second or more later. Otherwise the search wraps to step
    // 1 after step 8, and also begins there when no step is current.
    int candidate = firstStart ? 0 : (index < 0 || index >= LOGICS_MULTISTAGE_STEPS - 1 ? 0 : index + 1);
    index = candidate;
    double d = StepTime(m, candidate);
    if (k < eligible) {
      if (d != 0) {
        m->m_Current = candidate;
        // A negative time is not 0, so the step does run, but for one second.
        m->m_StepEnd = now + (d < 0 ? 1 : d);
        return;
      }
    }
    // No candidate could start. If step 3 alone has a time, say 10, the search from step 3 meets
    // it again as the eighth candidate: the block idles for 10 seconds without a step, and the
    // next search starts step 3 again.
    if (k == LOGICS_MULTISTAGE_STEPS - 1) {
      m->m_Current = -1;
      m->m_StepEnd = now + (d > 0 ? d : 1);
    }
  }
}

}  // namespace

void Logics_MultiStage_Work(void* instance, int32_t, double now) {
  auto* m = static_cast<LogicsMultiStage*>(instance);
  for (LogicsDecInput& t : m->m_StageTime) LogicsDecInput_Refresh(&t);
  // An unconnected Enabled leaves the block running.
  if (m->m_EnabledIn && LogicsSlot_BOOL(m->m_EnabledIn) == 0) {
    m->m_Active = 0;
    ClearStages(m);
    m->m_CurrentStage = 0;
    m->m_TimeToNext = 0;
    // Makes the next enabled pass a first start, so the cycle begins again at step 1 and not where
    // it stopped.
    m->m_StepEnd = 0;
    m->m_Current = 0;
    return;
  }
  bool inhibit = IsOne(m->m_Inhibit);
  if (IsOne(m->m_Pause) || inhibit) {
    // Time stands still: the step end moves along with now.
    if (!m->m_Frozen) {
      m->m_Frozen = 1;
      // With a step end of 110 and now at 104, 6 seconds are saved; at 150 the end has moved to
      // 156.
      m->m_Remaining = m->m_StepEnd - now;
    } else {
      m->m_StepEnd = now + m->m_Remaining;
    }
  } else {
    m->m_Frozen = 0;
    m->m_Remaining = 0;
  }
  if (m->m_ForceStage) {
    double v = LogicsSlot_DEC(m->m_ForceStage, 0);
    // Values outside 1 to 8, and NaN, fail this test and leave the normal cycle in charge. A
    // forced stage returns before the step timing and before the clearing done for Inhibit.
    if (v >= 1 && v <= LOGICS_MULTISTAGE_STEPS) {
      for (int i = 0; i < LOGICS_MULTISTAGE_STEPS; ++i) m->m_Stage[i] = v == i + 1;
      m->m_CurrentStage = v;
      m->m_TimeToNext = 0;
      return;
    }
  }
  if (m->m_NextStage) {
    if (LogicsSlot_BOOL(m->m_NextStage) == 1) {
      // A signal that stays at 1 ends one step only; the edge flag is released when the input
      // reads otherwise. Moving the end to now lets the check below act in this same pass.
      if (!m->m_NextEdge) {
        m->m_NextEdge = 1;
        m->m_StepEnd = now;
      }
    } else {
      m->m_NextEdge = 0;
    }
  }
  if (now >= m->m_StepEnd) {
    // A first start has m_StepEnd at 0 and skips the delay. Later starts take two passes: with
    // Delay 1, an end seen at 110 clears the stages and sets m_DelayEnd to 111, and a pass from
    // 111 on starts the next step.
    if (m->m_StepEnd > 0 && m->m_Delay > 0) {
      if (m->m_DelayEnd == 0) {
        ClearStages(m);
        m->m_DelayEnd = now + m->m_Delay;
      } else if (now >= m->m_DelayEnd) {
        StartNextStep(m, now);
      }
    } else {
      StartNextStep(m, now);
    }
  }
  bool delaying = m->m_DelayEnd != 0;
  if (m->m_Current >= 0) {
    m->m_CurrentStage = m->m_Current + 1;
    // The delay is included because the next step starts after it: end 110, now 104 and Delay 1
    // give 7.
    m->m_TimeToNext = m->m_StepEnd - now + m->m_Delay;
  } else {
    m->m_CurrentStage = 0;
    m->m_TimeToNext = 0;
  }
  // Done last and without touching m_Current, so the cycle still knows its step when Inhibit ends.
  // Pause alone does not come here, so the current stage's output stays on.
  if (inhibit) {
    m->m_Active = 0;
    m->m_CurrentStage = 0;
    ClearStages(m);
    return;
  }
  // With a delay running or m_Current at -1 no index matches, and all stages are off.
  for (int i = 0; i < LOGICS_MULTISTAGE_STEPS; ++i) m->m_Stage[i] = !delaying && i == m->m_Current;
  m->m_Active = 1;
}

LOGICS_CONTROL_DISPOSE(MultiStage, LogicsMultiStage)
