#include "logic/blocks/counters.hpp"

#include <cmath>
#include <cstddef>
#include <iterator>

#include "foundation/log.hpp"

namespace {

const LogicsPort kTimeCounterInputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsTimeCounter, m_Active)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsTimeCounter, m_Reset)},
};
const LogicsPort kTimeCounterOutputs[] = {
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsTimeCounter, m_Time)},
};

const LogicsPort kPulseCounterInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsPulseCounter, m_Input)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsPulseCounter, m_Reset)},
};
const LogicsPort kPulseCounterOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsPulseCounter, m_Output)},
};

const LogicsPort kInstantInputs[] = {
    {LOGICS_KIND_BOOL, "Enable", offsetof(LogicsInstantaneousCounter, m_Enable)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsInstantaneousCounter, m_Value)},
    {LOGICS_KIND_DEC, "Factor", offsetof(LogicsInstantaneousCounter, m_Factor.m_Slot)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsInstantaneousCounter, m_Reset)},
};
const LogicsPort kInstantOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsInstantaneousCounter, m_Output)},
};

bool IsOne(const void* slot) { return slot && LogicsSlot_BOOL(slot) == 1; }

// Restores `name` into *value (the default stays when it is missing or not a finite number).
// A missing member counts as a stored 0, so a counter that never counted writes nothing.
void Restore(LogicsBlock* block, const char* name, double* value, LogicsStoredValue* stored) {
  stored->m_Has = 1;
  stored->m_Value = 0;
  double v = 0;
  if (LogicsBlock_GetStorage_WLDEC(block, name, &v) == 0 && std::isfinite(v)) {
    *value = v;
    stored->m_Has = 1;
    stored->m_Value = v;
  }
}

// Writes `value` under `name` when it differs from what is stored; marked for the engine's
// next storage interval.
void StoreIfChanged(LogicsBlock* block, const char* name, double value, LogicsStoredValue* stored) {
  if (!std::isfinite(value)) return;
  if (stored->m_Has && stored->m_Value == value) return;
  if (LogicsBlock_SetStorageValue(block, name, json_real(value), 0) != 0) return;
  stored->m_Has = 1;
  stored->m_Value = value;
}

// An accumulator takes a step only when the result stays finite, so one NaN or infinite
// input cannot wipe a counted total.
void AddFinite(double* total, double step) {
  double v = *total + step;
  if (std::isfinite(v)) *total = v;
}

}  // namespace

// --- TimeCounter ------------------------------------------------------------------------

int Logics_TimeCounter_Initialize(LogicsBlock* block, void** instance) {
  auto* c = LogicsBlocks_NewInstance<LogicsTimeCounter>(block);
  if (!c) return -1;
  // "Persistent" is read for compatibility; the time is always kept.
  (void)LogicsBlocks_ConstBOOL(block, "Persistent", 0);
  Restore(block, "time", &c->m_Time, &c->m_Stored);
  *instance = c;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(TimeCounter, LogicsTimeCounter, kTimeCounterInputs, kTimeCounterOutputs)

void Logics_TimeCounter_Work(void* instance, int32_t pulse, double now) {
  auto* c = static_cast<LogicsTimeCounter*>(instance);
  if (IsOne(c->m_Active)) {
    if (c->m_HasLast) AddFinite(&c->m_Time, now - c->m_LastTime);
    c->m_HasLast = 1;
    c->m_LastTime = now;
  } else {
    c->m_HasLast = 0;
  }
  if (IsOne(c->m_Reset)) {
    c->m_Time = 0;
    c->m_HasLast = 0;
  }
  if (pulse >= 0) StoreIfChanged(c->m_Block, "time", c->m_Time, &c->m_Stored);
}

// --- PulseCounter -----------------------------------------------------------------------

int Logics_PulseCounter_Initialize(LogicsBlock* block, void** instance) {
  auto* c = LogicsBlocks_NewInstance<LogicsPulseCounter>(block);
  if (!c) return -1;
  c->m_Factor = LogicsBlocks_ConstDEC(block, "Factor", 1);
  c->m_AutoResetAt = LogicsBlocks_ConstDEC(block, "AutoResetAt", 0);
  wrintf("_PulseCounter->m_AutoResetAt: %2.2f\r\n", c->m_AutoResetAt);
  Restore(block, "output", &c->m_Output, &c->m_Stored);
  *instance = c;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(PulseCounter, LogicsPulseCounter, kPulseCounterInputs, kPulseCounterOutputs)

void Logics_PulseCounter_Work(void* instance, int32_t, double) {
  auto* c = static_cast<LogicsPulseCounter*>(instance);
  if (!c->m_Input) return;
  uint8_t in = LogicsSlot_BOOL(c->m_Input) == 1 ? 1 : 0;
  if (IsOne(c->m_Reset)) {
    c->m_Output = 0;
  } else if (in && !c->m_LastInput) {
    AddFinite(&c->m_Output, c->m_Factor);
    if (c->m_AutoResetAt > 0 && c->m_Output >= c->m_AutoResetAt) c->m_Output = 0;
  }
  // The input is followed during a reset too, so a level held through it is no edge.
  c->m_LastInput = in;
  StoreIfChanged(c->m_Block, "output", c->m_Output, &c->m_Stored);
}

// --- InstantaneousCounter ---------------------------------------------------------------

int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** instance) {
  auto* c = LogicsBlocks_NewInstance<LogicsInstantaneousCounter>(block);
  if (!c) return -1;
  c->m_Timeframe = LogicsBlocks_ConstDEC(block, "Timeframe", 3600);
  c->m_Factor.m_Value = LogicsBlocks_ConstDEC(block, "Factor", 1);
  Restore(block, "output", &c->m_Output, &c->m_Stored);
  *instance = c;
  return 0;
}

LOGICS_CONTROL_PORT_OPS(InstantaneousCounter, LogicsInstantaneousCounter, kInstantInputs, kInstantOutputs)

void Logics_InstantaneousCounter_Work(void* instance, int32_t pulse, double now) {
  auto* c = static_cast<LogicsInstantaneousCounter*>(instance);
  if (!c->m_Value) return;
  double factor = LogicsDecInput_Refresh(&c->m_Factor);
  if (!c->m_HasLast) {
    c->m_HasLast = 1;
    c->m_LastTime = now;
    return;
  }
  if (!c->m_Enable || LogicsSlot_BOOL(c->m_Enable) == 1)
    AddFinite(&c->m_Output, (now - c->m_LastTime) / c->m_Timeframe * LogicsSlot_DEC(c->m_Value, 0) * factor);
  // Recorded while disabled too, so enabling again does not count the disabled time.
  c->m_LastTime = now;
  if (IsOne(c->m_Reset)) c->m_Output = 0;
  if (pulse >= 0) StoreIfChanged(c->m_Block, "output", c->m_Output, &c->m_Stored);
}
