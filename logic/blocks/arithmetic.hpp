#pragma once
#include <cstdint>

#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Arithmetic and comparison: Math (701), If (702), Span (703), Min (704), MAX (705),
// Average (711).

// Math, If, Min and MAX share this record and the input lookup of If.
struct LogicsArith {
  LogicsBlock* m_Block;
  LogicsDecInput m_Input1;  // DEC "Input1" (constant: 0 for Math/If, 1 for Min/MAX)
  LogicsDecInput m_Input2;  // DEC "Input2"
  int32_t m_Kind;           // "Type" of Math and If
  double m_Factor1;         // Min/MAX "Factor1" (1)
  double m_Factor2;         // Min/MAX "Factor2" (1)
  double m_Output;          // Math, Min, MAX "Output"
  uint8_t m_Flag;           // Math "Error", If "Output", Min/MAX "Selected"
};

// Math "Type" values.
enum LogicsMathType : int32_t {
  LogicsMath_Add = 0,
  LogicsMath_Subtract = 1,
  LogicsMath_Multiply = 2,
  LogicsMath_Divide = 3,
  LogicsMath_Remainder = 4,
  LogicsMath_Abs = 5,
  LogicsMath_Floor = 6,
  LogicsMath_Ceil = 7,
  LogicsMath_Sin = 8,
  LogicsMath_Cos = 9,
};

// If "Type" values.
enum LogicsIfType : int32_t {
  LogicsIf_Equal = 0,
  LogicsIf_Greater = 1,
  LogicsIf_Less = 2,
  LogicsIf_GreaterOrEqual = 3,
  LogicsIf_LessOrEqual = 4,
};

struct LogicsAverage {
  LogicsBlock* m_Block;
  LogicsDecInput m_Input1;  // DEC "Input1" (1)
  LogicsDecInput m_Input2;  // DEC "Input2" (1)
  const void* m_Percent;    // DEC "Percent"
  double m_Weight;          // weight of Input1: "Percent" / 100 (0.5)
  double m_Output;
};

struct LogicsSpan {
  LogicsBlock* m_Block;
  const void* m_Input;  // DEC "Input"
  LogicsDecInput m_X1;  // DEC, constants 0
  LogicsDecInput m_X2;
  LogicsDecInput m_Y1;
  LogicsDecInput m_Y2;
  uint8_t m_Y1Clamp;    // "Y1Clamp" (true): below X1 give Y1, else pass the input through
  uint8_t m_Y2Clamp;    // "Y2Clamp" (true): above X2 give Y2, else pass the input through
  double m_Output;
};

// The computations of the two blocks, apart from their records.
// Math: the new output for `type`, or `previous` for an unknown type.
double Logics_MathCompute(int32_t type, double in1, double in2, double previous);
// If: the new output for `type`, or `previous` for an unknown type.
uint8_t Logics_IfCompute(int32_t type, double in1, double in2, uint8_t previous);

int Logics_Math_Initialize(LogicsBlock* block, void** instance);
int Logics_Math_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Math_Work(void* instance, int32_t pulse, double now);
void Logics_Math_Dispose(void* instance);

int Logics_If_Initialize(LogicsBlock* block, void** instance);
int Logics_If_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_If_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_If_Work(void* instance, int32_t pulse, double now);
void Logics_If_Dispose(void* instance);

int Logics_Min_Initialize(LogicsBlock* block, void** instance);
void Logics_Min_Work(void* instance, int32_t pulse, double now);
void Logics_Min_Dispose(void* instance);

int Logics_MAX_Initialize(LogicsBlock* block, void** instance);
int Logics_MAX_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_MAX_Work(void* instance, int32_t pulse, double now);
void Logics_MAX_Dispose(void* instance);

int Logics_Average_Initialize(LogicsBlock* block, void** instance);
int Logics_Average_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Average_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Average_Work(void* instance, int32_t pulse, double now);
void Logics_Average_Dispose(void* instance);

int Logics_Span_Initialize(LogicsBlock* block, void** instance);
int Logics_Span_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Span_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Span_Work(void* instance, int32_t pulse, double now);
void Logics_Span_Dispose(void* instance);
