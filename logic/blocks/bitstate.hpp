#pragma once
#include <cstdint>

#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// 16Bitstate (309): sixteen Boolean inputs "Bit1".."Bit16" shown as one text of sixteen
// "0"/"1" separated by commas, Bit1 first. Bit1 is bit 0 of the word.

inline constexpr int kLogics16BitstateBits = 16;

struct Logics16Bitstate {
  LogicsBlock* m_Block;
  const void* m_Bits[kLogics16BitstateBits];  // BOOL "Bit1".."Bit16"
  uint16_t m_Word;                            // the word the output text shows
  wString m_Output;
};

// Writes the sixteen-digit text of `word` (bit 0 first) into out[32] (31 characters + NUL).
void Logics_16Bitstate_Format(uint16_t word, char out[32]);

int Logics_16Bitstate_Initialize(LogicsBlock* block, void** instance);
int Logics_16Bitstate_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot);
int Logics_16Bitstate_GetOutputPtr(void* instance, const char* kind, const char* name, void** value);
void Logics_16Bitstate_Work(void* instance, int32_t pulse, double now);
void Logics_16Bitstate_Dispose(void* instance);
