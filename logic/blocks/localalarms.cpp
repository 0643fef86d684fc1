/*
 * Raises alarms from a Boolean or a numeric input. The binary alarm counts rising edges,
 * optionally within a time window, and latches once enough have occurred; the analog alarm
 * compares with a shifted limit, waits out a delay and clears with hysteresis. Both are state
 * machines held in their instance and advanced by Work, with the current time passed in. Their
 * timing therefore has the resolution of the passes, and a state can change only when Work runs.
 */
#include "logic/blocks/localalarms.hpp"

#include <cmath>
#include <cstddef>

namespace {

const LogicsPort kBinaryInputs[] = {
    {LOGICS_KIND_BOOL, "Input", offsetof(LogicsBinaryAlarm, m_Input)},
    {LOGICS_KIND_BOOL, "Reset", offsetof(LogicsBinaryAlarm, m_Reset)},
    {LOGICS_KIND_DEC, "LatchTime", offsetof(LogicsBinaryAlarm, m_LatchTime)},
    {LOGICS_KIND_DEC, "LatchCount", offsetof(LogicsBinaryAlarm, m_LatchCount)},
};
const LogicsPort kBinaryOutputs[] = {
    {LOGICS_KIND_BOOL, "Status", offsetof(LogicsBinaryAlarm, m_Status)},
    {LOGICS_KIND_BOOL, "Latch", offsetof(LogicsBinaryAlarm, m_Latch)},
    {LOGICS_KIND_DEC, "LatchTimer", offsetof(LogicsBinaryAlarm, m_LatchTimer)},
    {LOGICS_KIND_DEC, "LatchCounter", offsetof(LogicsBinaryAlarm, m_LatchCounter)},
};

const LogicsPort kAnalogInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogAlarm, m_Input)},
    {LOGICS_KIND_DEC, "Reference", offsetof(LogicsAnalogAlarm, m_Reference.m_Slot)},
    {LOGICS_KIND_DEC, "ReferenceShift", offsetof(LogicsAnalogAlarm, m_ReferenceShift.m_Slot)},
    {LOGICS_KIND_DEC, "Differential", offsetof(LogicsAnalogAlarm, m_Differential.m_Slot)},
    {LOGICS_KIND_DEC, "DelayTime", offsetof(LogicsAnalogAlarm, m_DelayTime.m_Slot)},
    {LOGICS_KIND_BOOL, "Disable", offsetof(LogicsAnalogAlarm, m_Disable)},
};
const LogicsPort kAnalogOutputs[] = {
    {LOGICS_KIND_BOOL, "Status", offsetof(LogicsAnalogAlarm, m_Status)},
    {LOGICS_KIND_DEC, "TimeToAlarm", offsetof(LogicsAnalogAlarm, m_TimeToAlarm)},
};

// Counts one rising edge and latches when the count reaches n: with n = 3 the third edge latches,
// with n = 0 the first one does. Status is set here too, so it is 1 in the pass that latches.
void CountEvent(LogicsBinaryAlarm* a, double n) {
  a->m_Count += 1;
  if (n <= a->m_Count) a->m_Latch = 1;
  a->m_Status = 1;
  a->m_LatchCounter = a->m_Count;
}

}  // namespace

// --- BinaryAlarm ----------------------------------------------------------------------

int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** instance) {
  auto* a = LogicsBlocks_NewInstance<LogicsBinaryAlarm>(block);
  if (!a) return -1;
  a->m_LatchTimeConst = LogicsBlocks_ConstDEC(block, "LatchTime", 0);
  a->m_LatchCountConst = LogicsBlocks_ConstDEC(block, "LatchCount", 0);
  *instance = a;
  return 0;
}

int Logics_BinaryAlarm_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kBinaryInputs, std::size(kBinaryInputs), instance, kind, name, slot);
}

int Logics_BinaryAlarm_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kBinaryOutputs, std::size(kBinaryOutputs), instance, kind, name, value);
}

void Logics_BinaryAlarm_Work(void* instance, int32_t, double now) {
  auto* a = static_cast<LogicsBinaryAlarm*>(instance);
  // Reset comes before the input check, so it also clears an alarm whose input is unconnected.
  // While it is held, nothing is counted.
  if (LogicsSlot_BOOL(a->m_Reset) == 1) {
    a->m_Status = a->m_Latch = 0;
    a->m_LatchTimer = a->m_LatchCounter = 0;
    a->m_WindowOpen = 0;
    a->m_WindowStart = 0;
    a->m_Count = 0;
    // A held input is not an event when the reset is released.
    if (a->m_Input) a->m_LastInput = LogicsSlot_BOOL(a->m_Input) == 1;
    return;
  }
  if (!a->m_Input) return;
  double n = LogicsSlot_DEC(a->m_LatchCount, a->m_LatchCountConst);
  double w = LogicsSlot_DEC(a->m_LatchTime, a->m_LatchTimeConst);
  uint8_t in = LogicsSlot_BOOL(a->m_Input) == 1;
  // Only the change to true is an event; an input held at 1 for many passes counts once. The last
  // state is stored before the early returns below, so edges are tracked while latched as well.
  bool rising = in && !a->m_LastInput;
  a->m_LastInput = in;
  // Only Reset leaves this state; the input no longer matters, and Status stays 1.
  if (a->m_Latch) {
    a->m_Status = 1;
    a->m_LatchTimer = w;
    a->m_LatchCounter = n + 1;
    return;
  }
  // Without a positive window time, edges add up with no time limit until Reset. The negated test
  // also sends NaN this way.
  if (!(w > 0)) {
    a->m_Status = in;
    a->m_LatchTimer = 0;
    if (rising) CountEvent(a, n);
    return;
  }
  // Windows follow the clock, not the edges: the first connected pass opens one, and the first
  // pass at or after its end opens the next. Status keeps its previous value in the opening pass.
  if (!a->m_WindowOpen || now >= a->m_WindowStart + w) {
    // A new window; an edge in this very pass is not counted.
    a->m_WindowOpen = 1;
    a->m_WindowStart = now;
    a->m_Count = 0;
    a->m_LatchCounter = 0;
  } else {
    a->m_Status = in;
    if (rising) CountEvent(a, n);
  }
  // Whole seconds left, rounded down: a window of 60 opened at 100 shows 29 at 130.4.
  a->m_LatchTimer = std::floor(a->m_WindowStart + w - now);
}

void Logics_BinaryAlarm_Dispose(void* instance) { delete static_cast<LogicsBinaryAlarm*>(instance); }

// --- AnalogAlarm ----------------------------------------------------------------------

int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** instance) {
  auto* a = LogicsBlocks_NewInstance<LogicsAnalogAlarm>(block);
  if (!a) return -1;
  a->m_Kind = LogicsBlocks_ConstENUM(block, "Type", LogicsAnalogAlarm_High);
  a->m_Reference.m_Value = LogicsBlocks_ConstDEC(block, "Reference", 0);
  a->m_ReferenceShift.m_Value = LogicsBlocks_ConstDEC(block, "ReferenceShift", 0);
  a->m_Differential.m_Value = LogicsBlocks_ConstDEC(block, "Differential", 0);
  a->m_DelayTime.m_Value = LogicsBlocks_ConstDEC(block, "DelayTime", 0);
  *instance = a;
  return 0;
}

int Logics_AnalogAlarm_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kAnalogInputs, std::size(kAnalogInputs), instance, kind, name, slot);
}

int Logics_AnalogAlarm_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kAnalogOutputs, std::size(kAnalogOutputs), instance, kind, name, value);
}

// An unconnected input freezes the outputs, even when Disable is 1. For a High alarm with
// Reference 70, ReferenceShift 5 and Differential 2, the alarm condition starts at 75 and a raised
// alarm clears at 73; a Low alarm uses 75 and 77.
void Logics_AnalogAlarm_Work(void* instance, int32_t, double now) {
  auto* a = static_cast<LogicsAnalogAlarm*>(instance);
  if (!a->m_Input) return;
  if (LogicsSlot_BOOL(a->m_Disable) == 1) {
    a->m_Status = 0;
    a->m_TimeToAlarm = 0;
    a->m_Pending = 0;
    return;
  }
  double limit = LogicsDecInput_Refresh(&a->m_Reference) + LogicsDecInput_Refresh(&a->m_ReferenceShift);
  double differential = LogicsDecInput_Refresh(&a->m_Differential);
  double delay = LogicsDecInput_Refresh(&a->m_DelayTime);
  double x = LogicsSlot_DEC(a->m_Input, 0);
  // A raised alarm clears at once, without a delay. A NaN input fails both comparisons and leaves
  // the alarm raised.
  if (a->m_Status) {
    if ((a->m_Kind == LogicsAnalogAlarm_High && x <= limit - differential) ||
        (a->m_Kind == LogicsAnalogAlarm_Low && x >= limit + differential)) {
      a->m_Status = 0;
      a->m_Pending = 0;
      a->m_TimeToAlarm = 0;
    }
    return;
  }
  bool condition = (a->m_Kind == LogicsAnalogAlarm_High && x >= limit) ||
                   (a->m_Kind == LogicsAnalogAlarm_Low && x <= limit);
  // Any pass without the condition cancels the wait, so the delay must run in full again.
  if (!condition) {
    a->m_Pending = 0;
    a->m_TimeToAlarm = 0;
    return;
  }
  // The first pass with the condition only starts the wait, so even a delay of 0 raises the alarm
  // no earlier than the next pass.
  if (!a->m_Pending) {
    a->m_Pending = 1;
    a->m_DelayStart = now;
    a->m_TimeToAlarm = delay;
    return;
  }
  // The delay is read anew in each pass, so changing it moves the deadline of a running wait.
  // Started at 100 with a delay of 10, 6 remain at 104 and the alarm is raised at 110.
  double left = a->m_DelayStart + delay - now;
  if (now >= a->m_DelayStart + delay) {
    a->m_Status = 1;
    a->m_Pending = 0;
    left = 0;
  }
  a->m_TimeToAlarm = left;
}

void Logics_AnalogAlarm_Dispose(void* instance) { delete static_cast<LogicsAnalogAlarm*>(instance); }
