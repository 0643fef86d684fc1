#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// Type conversion: Converter (503) and Constant (708).

struct LogicsConverter {
  LogicsBlock* m_Block;
  const void* m_InBoolean;  // BOOL "Boolean"
  const void* m_InDecimal;  // DEC "Decimal"
  const void* m_InString;   // STRING "String"
  uint8_t m_HasValue;       // the outputs have been computed from a source once
  uint8_t m_Boolean;
  double m_Decimal;
  wString m_String;
};

// Three fixed outputs made from the "Value" text at creation; no work step.
struct LogicsConstant {
  LogicsBlock* m_Block;
  uint8_t m_Boolean;
  double m_Decimal;
  wString m_String;
};

int Logics_Converter_Initialize(LogicsBlock* block, void** instance);
int Logics_Converter_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Converter_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Converter_Work(void* instance, int32_t pulse, double now);
void Logics_Converter_Dispose(void* instance);

int Logics_Constant_Initialize(LogicsBlock* block, void** instance);
int Logics_Constant_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Constant_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Constant_Dispose(void* instance);

// The text conversions both blocks use.
// 1 when `text` is exactly "true", "True" or "TRUE".
int Logics_IsTrueWord(const char* text);
// The number "%lf" reads at the start of `text`: 1 and *out set, or 0 when none can be read.
int Logics_ScanDecimal(const char* text, double* out);
