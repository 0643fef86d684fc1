/*
 * Resolves port names to addresses inside a block instance and reads block constants with a
 * default. Blocks pass their own port table, and a match adds the entry's offset to the instance
 * pointer. The constant readers share one rule: a getter result of 0 or less yields the fallback.
 */
#include "logic/blocks/blockutil.hpp"

#include <cstring>

namespace {

// Linear search that returns the first match, so an earlier entry wins over a duplicate.
const LogicsPort* FindPort(const LogicsPort* ports, size_t count, const char* kind, const char* name) {
  for (size_t i = 0; i < count; ++i) {
    if (Logics_IsPort(kind, name, ports[i].m_Kind, ports[i].m_Name)) return &ports[i];
  }
  return nullptr;
}

}  // namespace

int LogicsPorts_GetInput(const LogicsPort* ports, size_t count, void* instance, const char* kind,
                         const char* name, const void*** slot) {
  const LogicsPort* port = FindPort(ports, count, kind, name);
  // On failure *slot is left untouched, so callers must check the result first.
  if (!port || !instance || !slot) return 0;
  *slot = reinterpret_cast<const void**>(static_cast<char*>(instance) + port->m_Offset);
  return 1;
}

int LogicsPorts_GetOutput(const LogicsPort* ports, size_t count, void* instance, const char* kind,
                          const char* name, void** value) {
  const LogicsPort* port = FindPort(ports, count, kind, name);
  // The address handed out points into the instance and is valid only while that instance lives.
  if (!port || !instance || !value) return 0;
  *value = static_cast<char*>(instance) + port->m_Offset;
  return 1;
}

double LogicsBlocks_ConstDEC(LogicsBlock* block, const char* name, double fallback) {
  double v = fallback;
  if (LogicsBlock_GetConstant_WLDEC(block, name, &v) <= 0) return fallback;
  return v;
}

uint8_t LogicsBlocks_ConstBOOL(LogicsBlock* block, const char* name, uint8_t fallback) {
  uint8_t v = fallback;
  if (LogicsBlock_GetConstant_BOOL(block, name, &v) <= 0) return fallback;
  // Normalises to exactly 1, since some readers accept no other byte as set.
  return v ? 1 : 0;
}

int32_t LogicsBlocks_ConstENUM(LogicsBlock* block, const char* name, int32_t fallback) {
  int32_t v = fallback;
  if (LogicsBlock_GetConstant_ENUM(block, name, &v) <= 0) return fallback;
  return v;
}

const char* LogicsBlocks_ConstSTRING(LogicsBlock* block, const char* name, const char* fallback) {
  const char* v = fallback;
  if (LogicsBlock_GetConstant_STRING(block, name, &v) <= 0 || !v) return fallback;
  return v;
}

int Logics_JSONToBOOL(const json_t* value, uint8_t* out) {
  if (json_is_boolean(value)) {
    *out = json_is_true(value) ? 1 : 0;
    return 1;
  }
  // 0.5 gives 1, while 0 and -1 give 0.
  if (json_is_number(value)) {
    *out = json_number_value(value) > 0 ? 1 : 0;
    return 1;
  }
  return 0;
}
