/*
 * Declares the instance records and entry points of the Boolean gates. An instance is created by
 * an Initialize function, wired through the pointer lookups, evaluated by Work and freed by the
 * matching Dispose. Blocks without an Initialize of their own take one from a block with the same
 * record, so a change to a record touches every gate that uses it.
 */
#pragma once
#include <cstdint>

#include "logic/engine/block.hpp"

// Boolean gates: AND (201), OR (202), XOR (203), NOT (204) and Inverter (304).

// AND, OR and XOR share this record and the input lookup of AND.
struct LogicsGate {
  LogicsBlock* m_Block;
  // The input lookup finds this slot by its offset, so the field must stay a plain pointer.
  const void* m_Input1;  // BOOL
  const void* m_Input2;  // BOOL
  // Nonzero inverts the operand; set from a constant when the instance is created.
  uint8_t m_InvertInput1;
  uint8_t m_InvertInput2;
  uint8_t m_InvertOutput;
  // Written by Work as 0 or 1, and found by offset through the output lookup.
  uint8_t m_Output;
};

// NOT and Inverter: one input, one output.
struct LogicsNot {
  LogicsBlock* m_Block;
  // Null means unconnected: NOT then writes 0, while Inverter keeps its last output.
  const void* m_Input;  // BOOL
  uint8_t m_Output;
};

int Logics_AND_Initialize(LogicsBlock* block, void** instance);
int Logics_AND_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_AND_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_AND_Work(void* instance, int32_t pulse, double now);
void Logics_AND_Dispose(void* instance);

int Logics_OR_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_OR_Work(void* instance, int32_t pulse, double now);
void Logics_OR_Dispose(void* instance);

int Logics_XOR_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_XOR_Work(void* instance, int32_t pulse, double now);
void Logics_XOR_Dispose(void* instance);

int Logics_NOT_Initialize(LogicsBlock* block, void** instance);
int Logics_NOT_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_NOT_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_NOT_Work(void* instance, int32_t pulse, double now);
void Logics_NOT_Dispose(void* instance);

int Logics_Inverter_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_Inverter_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_Inverter_Work(void* instance, int32_t pulse, double now);
void Logics_Inverter_Dispose(void* instance);
