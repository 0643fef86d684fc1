#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>

#include "foundation/wstring.hpp"
#include "logic/engine/block.hpp"

// Helpers shared by the Boolean, arithmetic and selection blocks.

// One named input or output of a block: its kind string, its name and the offset of its
// field in the instance (a `const void*` slot for an input, the value for an output).
struct LogicsPort {
  const char* m_Kind;
  const char* m_Name;
  size_t m_Offset;
};

// Input lookup over a port table: 1 and *slot set when kind and name match one entry.
int LogicsPorts_GetInput(const LogicsPort* ports, size_t count, void* instance, const char* kind,
                         const char* name, const void*** slot);
// Output lookup over a port table: 1 and *value set when kind and name match one entry.
int LogicsPorts_GetOutput(const LogicsPort* ports, size_t count, void* instance, const char* kind,
                          const char* name, void** value);

// A DEC input that has a constant of the same name: the stored value is the constant at
// creation and follows the input on every step where the input is connected.
struct LogicsDecInput {
  const void* m_Slot;
  double m_Value;
};

inline double LogicsDecInput_Refresh(LogicsDecInput* in) {
  if (in->m_Slot) in->m_Value = *static_cast<const double*>(in->m_Slot);
  return in->m_Value;
}

// Typed constants with the block's default kept when absent or of another JSON kind.
double LogicsBlocks_ConstDEC(LogicsBlock* block, const char* name, double fallback);
uint8_t LogicsBlocks_ConstBOOL(LogicsBlock* block, const char* name, uint8_t fallback);
int32_t LogicsBlocks_ConstENUM(LogicsBlock* block, const char* name, int32_t fallback);
// The text stays valid while the block lives (it points into the block's document).
const char* LogicsBlocks_ConstSTRING(LogicsBlock* block, const char* name, const char* fallback);

// The text of a STRING slot, or `fallback` when the slot is unconnected.
inline const char* LogicsSlot_Text(const void* slot, const char* fallback) {
  const wString* s = LogicsSlot_STRING(slot);
  if (!s) return fallback;
  return s->m_Str ? s->m_Str : "";
}

// The current text of an output string ("" before any storage exists).
inline const char* LogicsBlocks_Text(const wString* s) { return s->m_Str ? s->m_Str : ""; }

// Truncation toward zero that saturates at the int32 range; NaN gives 0.
inline int32_t Logics_DoubleToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A Boolean read from a block-storage member: true/false, or a number that is > 0.
// 1 and *out set when the member is one of those kinds, else 0.
int Logics_JSONToBOOL(const json_t* value, uint8_t* out);

// Allocates a zeroed instance whose first field `m_Block` points back at the block.
// Null when out of memory.
template <class T>
T* LogicsBlocks_NewInstance(LogicsBlock* block) {
  T* instance = new (std::nothrow) T{};
  if (instance) instance->m_Block = block;
  return instance;
}
