#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/blocks/blockutil.hpp"
#include "logic/engine/block.hpp"

// Selection and text blocks: DecimalSelector (302), StringSelector (303),
// StringConcat (506).

struct LogicsDecimalSelector {
  LogicsBlock* m_Block;
  const void* m_Select;    // BOOL
  LogicsDecInput m_Input1; // DEC, constant "Input1" (0)
  LogicsDecInput m_Input2; // DEC, constant "Input2" (0)
  double m_Output;
};

// StringSelector and StringConcat: two texts with constant fall-backs.
struct LogicsStringSelector {
  LogicsBlock* m_Block;
  const void* m_Select;    // BOOL (StringSelector only)
  const void* m_Input1;    // STRING
  const void* m_Input2;    // STRING
  const char* m_Const1;    // constant "Input1" (""), owned by the block's document
  const char* m_Const2;    // constant "Input2" ("")
  wString m_Output;
};

int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** instance);
int Logics_DecimalSelector_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_DecimalSelector_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_DecimalSelector_Work(void* instance, int32_t pulse, double now);
void Logics_DecimalSelector_Dispose(void* instance);

int Logics_StringSelector_Initialize(LogicsBlock* block, void** instance);
int Logics_StringSelector_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_StringSelector_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_StringSelector_Work(void* instance, int32_t pulse, double now);
void Logics_StringSelector_Dispose(void* instance);

// Runs on pulses only (pulse divisor 1).
int Logics_StringConcat_Initialize(LogicsBlock* block, void** instance);
int Logics_StringConcat_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_StringConcat_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_StringConcat_Work(void* instance, int32_t pulse, double now);
void Logics_StringConcat_Dispose(void* instance);
