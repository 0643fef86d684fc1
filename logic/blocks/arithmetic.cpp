/*
 * Implements the Math, If, Min, MAX, Average and Span blocks. Initialization stores the constants
 * in a new instance, the port tables tell the shared lookups where each input slot and output
 * value lies in it, and the step function computes from connected inputs or the stored constants.
 * Math, If, Min and MAX share one instance type, so its flag field means something different in
 * each; Average and Span have their own types. Some outputs are also state: an unknown operation
 * leaves the previous result in place.
 */
#include "logic/blocks/arithmetic.hpp"

#include <cmath>
#include <cstddef>

namespace {

const LogicsPort kPairInputs[] = {
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsArith, m_Input1.m_Slot)},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsArith, m_Input2.m_Slot)},
};
// The flag field is published as "Error" here, as "Output" by If and as "Selected" by MAX, so a
// change to how one block sets it must stay within that block's step function.
const LogicsPort kMathOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsArith, m_Output)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsArith, m_Flag)},
};
const LogicsPort kIfOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsArith, m_Flag)},
};
const LogicsPort kMaxOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsArith, m_Output)},
    {LOGICS_KIND_BOOL, "Selected", offsetof(LogicsArith, m_Flag)},
};

// Percent is a bare slot without a constant beside it, because its constant is kept already
// divided by 100 in m_Weight.
const LogicsPort kAverageInputs[] = {
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsAverage, m_Input1.m_Slot)},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsAverage, m_Input2.m_Slot)},
    {LOGICS_KIND_DEC, "Percent", offsetof(LogicsAverage, m_Percent)},
};
const LogicsPort kAverageOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsAverage, m_Output)},
};

const LogicsPort kSpanInputs[] = {
    {LOGICS_KIND_DEC, "Input", offsetof(LogicsSpan, m_Input)},
    {LOGICS_KIND_DEC, "X1", offsetof(LogicsSpan, m_X1.m_Slot)},
    {LOGICS_KIND_DEC, "X2", offsetof(LogicsSpan, m_X2.m_Slot)},
    {LOGICS_KIND_DEC, "Y1", offsetof(LogicsSpan, m_Y1.m_Slot)},
    {LOGICS_KIND_DEC, "Y2", offsetof(LogicsSpan, m_Y2.m_Slot)},
};
const LogicsPort kSpanOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsSpan, m_Output)},
};

// Both inputs share one fallback constant: 0 for Math and If, 1 for Min and MAX. Returns null when
// no instance could be created, and the callers turn that into -1.
LogicsArith* NewArith(LogicsBlock* block, double inputDefault) {
  auto* a = LogicsBlocks_NewInstance<LogicsArith>(block);
  if (!a) return nullptr;
  a->m_Input1.m_Value = LogicsBlocks_ConstDEC(block, "Input1", inputDefault);
  a->m_Input2.m_Value = LogicsBlocks_ConstDEC(block, "Input2", inputDefault);
  return a;
}

// The operation is read once here and has no input port, so it stays fixed for the life of the
// instance.
int InitTyped(LogicsBlock* block, void** instance) {
  LogicsArith* a = NewArith(block, 0);
  if (!a) return -1;
  a->m_Kind = LogicsBlocks_ConstENUM(block, "Type", 0);
  *instance = a;
  return 0;
}

// The factors default to 1, which leaves the inputs unscaled.
int InitMinMax(LogicsBlock* block, void** instance) {
  LogicsArith* a = NewArith(block, 1);
  if (!a) return -1;
  a->m_Factor1 = LogicsBlocks_ConstDEC(block, "Factor1", 1);
  a->m_Factor2 = LogicsBlocks_ConstDEC(block, "Factor2", 1);
  *instance = a;
  return 0;
}

// Min and MAX read connected inputs directly; their stored constants never follow them.
double Operand(const LogicsDecInput& in) { return LogicsSlot_DEC(in.m_Slot, in.m_Value); }

// The cast restores the type the instance was created with, since deleting through a void pointer
// is undefined. It serves all four blocks built on LogicsArith, and a null instance is harmless.
void DisposeArith(void* instance) { delete static_cast<LogicsArith*>(instance); }

}  // namespace

// Abs, Floor, Ceil, Sin and Cos use in1 alone, and the angles are in radians. An unknown type
// returns previous, so the caller's output holds its value.
double Logics_MathCompute(int32_t type, double in1, double in2, double previous) {
  switch (type) {
    case LogicsMath_Add: return in1 + in2;
    case LogicsMath_Subtract: return in1 - in2;
    case LogicsMath_Multiply: return in1 * in2;
    // Division and remainder by (or of) zero give 0 rather than an error.
    case LogicsMath_Divide: return (in1 == 0 || in2 == 0) ? 0 : in1 / in2;
    // The result takes the sign of in1: -7 and 3 give -1, not 2.
    case LogicsMath_Remainder: return (in1 == 0 || in2 == 0) ? 0 : std::fmod(in1, in2);
    case LogicsMath_Abs: return std::fabs(in1);
    case LogicsMath_Floor: return std::floor(in1);
    case LogicsMath_Ceil: return std::ceil(in1);
    case LogicsMath_Sin: return std::sin(in1);
    case LogicsMath_Cos: return std::cos(in1);
    default: return previous;
  }
}

// Comparisons are exact, with no tolerance, so 0.1 + 0.2 does not equal 0.3 here. A NaN operand
// makes all five comparisons give 0.
uint8_t Logics_IfCompute(int32_t type, double in1, double in2, uint8_t previous) {
  switch (type) {
    case LogicsIf_Equal: return in1 == in2;
    case LogicsIf_Greater: return in1 > in2;
    case LogicsIf_Less: return in1 < in2;
    case LogicsIf_GreaterOrEqual: return in1 >= in2;
    case LogicsIf_LessOrEqual: return in1 <= in2;
    default: return previous;
  }
}

// --- Math -----------------------------------------------------------------------------

int Logics_Math_Initialize(LogicsBlock* block, void** instance) { return InitTyped(block, instance); }

int Logics_Math_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kMathOutputs, std::size(kMathOutputs), instance, kind, name, value);
}

void Logics_Math_Work(void* instance, int32_t, double) {
  auto* a = static_cast<LogicsArith*>(instance);
  double in1 = LogicsDecInput_Refresh(&a->m_Input1);
  double in2 = LogicsDecInput_Refresh(&a->m_Input2);
  // The current output goes in as the previous value, so it must not be cleared before this call.
  a->m_Output = Logics_MathCompute(a->m_Kind, in1, in2, a->m_Output);
  // Only NaN raises the flag, for example from infinity minus infinity; a product that overflows
  // to infinity does not.
  a->m_Flag = std::isnan(a->m_Output) ? 1 : 0;
}

void Logics_Math_Dispose(void* instance) { DisposeArith(instance); }

// --- If -------------------------------------------------------------------------------

int Logics_If_Initialize(LogicsBlock* block, void** instance) { return InitTyped(block, instance); }

int Logics_If_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kPairInputs, std::size(kPairInputs), instance, kind, name, slot);
}

int Logics_If_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kIfOutputs, std::size(kIfOutputs), instance, kind, name, value);
}

void Logics_If_Work(void* instance, int32_t, double) {
  auto* a = static_cast<LogicsArith*>(instance);
  double in1 = LogicsDecInput_Refresh(&a->m_Input1);
  double in2 = LogicsDecInput_Refresh(&a->m_Input2);
  // The flag is both the result and the remembered value that an unknown type keeps.
  a->m_Flag = Logics_IfCompute(a->m_Kind, in1, in2, a->m_Flag);
}

void Logics_If_Dispose(void* instance) { DisposeArith(instance); }

// --- Min / MAX ------------------------------------------------------------------------

int Logics_Min_Initialize(LogicsBlock* block, void** instance) { return InitMinMax(block, instance); }

// The factors apply before the comparison, and the output is the scaled value. Inputs 5 and 3 with
// factors 1 and 2 compare 5 with 6, giving output 5 and flag 0.
void Logics_Min_Work(void* instance, int32_t, double) {
  auto* m = static_cast<LogicsArith*>(instance);
  double a = m->m_Factor1 * Operand(m->m_Input1);
  double b = m->m_Factor2 * Operand(m->m_Input2);
  m->m_Output = a < b ? a : b;
  // The flag is 0 only when the first scaled value is strictly smaller, so a tie counts as the
  // second input.
  m->m_Flag = !(b > a);
}

void Logics_Min_Dispose(void* instance) { DisposeArith(instance); }

int Logics_MAX_Initialize(LogicsBlock* block, void** instance) { return InitMinMax(block, instance); }

int Logics_MAX_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kMaxOutputs, std::size(kMaxOutputs), instance, kind, name, value);
}

// Mirrors Min: inputs 5 and 3 with factors 1 and 2 compare 5 with 6, giving output 6 and flag 1.
void Logics_MAX_Work(void* instance, int32_t, double) {
  auto* m = static_cast<LogicsArith*>(instance);
  double a = m->m_Factor1 * Operand(m->m_Input1);
  double b = m->m_Factor2 * Operand(m->m_Input2);
  m->m_Output = a > b ? a : b;
  // As in Min, a tie sets the flag; here 0 means the first scaled value is strictly greater.
  m->m_Flag = !(b < a);
}

void Logics_MAX_Dispose(void* instance) { DisposeArith(instance); }

// --- Average --------------------------------------------------------------------------

int Logics_Average_Initialize(LogicsBlock* block, void** instance) {
  auto* a = LogicsBlocks_NewInstance<LogicsAverage>(block);
  if (!a) return -1;
  a->m_Input1.m_Value = LogicsBlocks_ConstDEC(block, "Input1", 1);
  a->m_Input2.m_Value = LogicsBlocks_ConstDEC(block, "Input2", 1);
  // Kept as a fraction, so the default of 50 becomes 0.5 and the step function can use it
  // directly.
  a->m_Weight = LogicsBlocks_ConstDEC(block, "Percent", 50) / 100.0;
  *instance = a;
  return 0;
}

int Logics_Average_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kAverageInputs, std::size(kAverageInputs), instance, kind, name, slot);
}

int Logics_Average_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kAverageOutputs, std::size(kAverageOutputs), instance, kind, name, value);
}

void Logics_Average_Work(void* instance, int32_t, double) {
  auto* a = static_cast<LogicsAverage*>(instance);
  double in1 = LogicsDecInput_Refresh(&a->m_Input1);
  double in2 = LogicsDecInput_Refresh(&a->m_Input2);
  // A connected Percent replaces the stored weight, so the constant from initialization is no
  // longer available afterwards.
  if (a->m_Percent) a->m_Weight = LogicsSlot_DEC(a->m_Percent, 0) / 100.0;
  double w = a->m_Weight;
  // The weight belongs to Input1. With Percent 25 and inputs 10 and 20 the output is 0.75 * 20 +
  // 0.25 * 10 = 17.5. The weight is not limited to 0..1, so a Percent of 150 gives 5, outside the
  // two inputs.
  a->m_Output = (1 - w) * in2 + w * in1;
}

void Logics_Average_Dispose(void* instance) { delete static_cast<LogicsAverage*>(instance); }

// --- Span -----------------------------------------------------------------------------

int Logics_Span_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSpan>(block);
  if (!s) return -1;
  s->m_X1.m_Value = LogicsBlocks_ConstDEC(block, "X1", 0);
  s->m_X2.m_Value = LogicsBlocks_ConstDEC(block, "X2", 0);
  s->m_Y1.m_Value = LogicsBlocks_ConstDEC(block, "Y1", 0);
  s->m_Y2.m_Value = LogicsBlocks_ConstDEC(block, "Y2", 0);
  // Both clamps default to on and have no input port, so they are settled here, unlike the four
  // corner values, which can be connected.
  s->m_Y1Clamp = LogicsBlocks_ConstBOOL(block, "Y1Clamp", 1);
  s->m_Y2Clamp = LogicsBlocks_ConstBOOL(block, "Y2Clamp", 1);
  *instance = s;
  return 0;
}

int Logics_Span_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSpanInputs, std::size(kSpanInputs), instance, kind, name, slot);
}

int Logics_Span_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kSpanOutputs, std::size(kSpanOutputs), instance, kind, name, value);
}

void Logics_Span_Work(void* instance, int32_t, double) {
  auto* s = static_cast<LogicsSpan*>(instance);
  // Without a connected input the output keeps its last value.
  if (!s->m_Input) return;
  double x1 = LogicsDecInput_Refresh(&s->m_X1);
  double x2 = LogicsDecInput_Refresh(&s->m_X2);
  double y1 = LogicsDecInput_Refresh(&s->m_Y1);
  double y2 = LogicsDecInput_Refresh(&s->m_Y2);
  double x = LogicsSlot_DEC(s->m_Input, 0);
  // An unclamped side passes the input through; it never extrapolates the line.
  if (x1 > x) {
    s->m_Output = s->m_Y1Clamp ? y1 : x;
  } else if (x > x2) {
    // The X1 test comes first. When X1 is above X2, every ordinary input is caught by one of these
    // two branches, so the line is used only with X1 below X2.
    s->m_Output = s->m_Y2Clamp ? y2 : x;
  } else if (x2 - x1 == 0) {
    // An ordinary input gets here only when it equals both X1 and X2. Taking the Y1 side avoids
    // dividing zero by zero.
    s->m_Output = s->m_Y1Clamp ? y1 : x;
  } else {
    // With X1 0, X2 10, Y1 100 and Y2 200, an input of 2.5 gives 2.5 * 100 / 10 + 100 = 125. Y2
    // may be below Y1, which makes the line fall.
    s->m_Output = (x - x1) * (y2 - y1) / (x2 - x1) + y1;
  }
}

void Logics_Span_Dispose(void* instance) { delete static_cast<LogicsSpan*>(instance); }
