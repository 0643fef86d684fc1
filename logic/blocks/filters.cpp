/*
 * Smooths a numeric input by moving the output a fraction of the way towards it on each filtered
 * pass. The port tables map names to instance fields, Initialize loads the constants and the last
 * saved output, and Work runs the step function and saves the result. The output, the time of the
 * last filtered pass and the saved value carry over between passes, so Initialize must come before
 * Work.
 */
#include "logic/blocks/filters.hpp"

#include <cmath>
#include <cstddef>

namespace {

const LogicsPort kFilterInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsAnalogFilter, m_Input)},
    {LOGICS_KIND_BOOL, "Bypass", offsetof(LogicsAnalogFilter, m_Bypass)},
    {LOGICS_KIND_DEC, "Level", offsetof(LogicsAnalogFilter, m_Level.m_Slot)},
    {LOGICS_KIND_DEC, "Threshold", offsetof(LogicsAnalogFilter, m_Threshold.m_Slot)},
    {LOGICS_KIND_DEC, "Aggression", offsetof(LogicsAnalogFilter, m_Aggression.m_Slot)},
};
const LogicsPort kFilterOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsAnalogFilter, m_Output)},
    {LOGICS_KIND_DEC, "Strength", offsetof(LogicsAnalogFilter, m_Strength)},
};

}  // namespace

// A larger strength means a smaller move. With output 20, input 21, elapsed 0 and all three
// settings 10, the difference 1 is below the threshold, so the strength is 20 and the result 20 +
// 1/21, about 20.05. Input 50 is outside it: strength 10, result 20 + 30/11, about 22.73.
double Logics_AnalogFilterStep(double output, double input, double elapsed, double level, double threshold,
                               double aggression, double* strength) {
  double d = input - output;
  double k = level;
  if (std::fabs(d) < threshold) k += aggression;
  *strength = (elapsed / 1000.0 + 1.0) * k;
  return output + d / (*strength + 1.0);
}

int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** instance) {
  auto* f = LogicsBlocks_NewInstance<LogicsAnalogFilter>(block);
  if (!f) return -1;
  f->m_StartupTime = LogicsBlocks_ConstDEC(block, "StartupTime", 10);
  f->m_Level.m_Value = LogicsBlocks_ConstDEC(block, "Level", 10);
  f->m_Threshold.m_Value = LogicsBlocks_ConstDEC(block, "Threshold", 10);
  f->m_Aggression.m_Value = LogicsBlocks_ConstDEC(block, "Aggression", 10);
  double restored = 0;
  // Each step builds on the previous output, so a stored NaN or infinity would never leave the
  // filter.
  if (LogicsBlock_GetStorage_WLDEC(block, "output", &restored) == 0 && std::isfinite(restored)) {
    f->m_Output = restored;
    f->m_Stored = restored;
    f->m_HasStored = 1;
  }
  *instance = f;
  return 0;
}

int Logics_AnalogFilter_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kFilterInputs, std::size(kFilterInputs), instance, kind, name, slot);
}

int Logics_AnalogFilter_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kFilterOutputs, std::size(kFilterOutputs), instance, kind, name, value);
}

void Logics_AnalogFilter_Work(void* instance, int32_t pulse, double now) {
  auto* f = static_cast<LogicsAnalogFilter*>(instance);
  if (!f->m_Input) return;
  double level = LogicsDecInput_Refresh(&f->m_Level);
  double threshold = LogicsDecInput_Refresh(&f->m_Threshold);
  double aggression = LogicsDecInput_Refresh(&f->m_Aggression);
  // The delay counts from the first pass with a connected input: at 100 with a StartupTime of 10,
  // filtering starts at 110.
  if (!f->m_Started) {
    f->m_Started = 1;
    f->m_StartTime = now + f->m_StartupTime;
  }
  double input = LogicsSlot_DEC(f->m_Input, 0);
  // A non-finite input (or settings that make the step non-finite) is skipped: taken
  // over, it would stay in the output for ever.
  if (now >= f->m_StartTime && std::isfinite(input)) {
    // The first filtered pass sees an elapsed time of 0 and continues from the output already
    // held, without a jump to the input.
    if (!f->m_Filtering) {
      f->m_Filtering = 1;
      f->m_LastTime = now;
      f->m_LastValue = input;
    }
    if (f->m_Bypass && LogicsSlot_BOOL(f->m_Bypass) == 1) {
      f->m_Output = input;
    } else {
      double strength = 0;
      double next = Logics_AnalogFilterStep(f->m_Output, input, now - f->m_LastTime, level, threshold, aggression,
                                            &strength);
      if (std::isfinite(next)) {
        f->m_Output = next;
        f->m_Strength = strength;
      }
    }
    // Also set while bypassed, so the first step after a bypass does not count the bypassed time
    // as elapsed.
    f->m_LastTime = now;
    f->m_LastValue = input;
  }
  // A failed save leaves m_Stored alone, so a later pass with a pulse of 0 or more tries again.
  if (pulse >= 0 && (!f->m_HasStored || f->m_Stored != f->m_Output)) {
    // Saved at the engine's storage interval, not at once.
    if (LogicsBlock_SetStorageValue(f->m_Block, "output", json_real(f->m_Output), 0) == 0) {
      f->m_Stored = f->m_Output;
      f->m_HasStored = 1;
    }
  }
}

void Logics_AnalogFilter_Dispose(void* instance) { delete static_cast<LogicsAnalogFilter*>(instance); }
