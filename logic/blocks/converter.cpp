/*
 * Turns one value into matching Boolean, decimal and text outputs, either from a wired source on
 * each pass or once from a constant. The converter's Work picks a source and passes it to one of
 * the From helpers, which return early when the value is unchanged and otherwise rewrite the three
 * outputs together. The constant does its conversion in Initialize and then takes itself out of
 * the pass by clearing the block's work function. Both records own a wString that must be disposed
 * before the record is deleted.
 */
#include "logic/blocks/converter.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "logic/blocks/blockutil.hpp"

namespace {

const LogicsPort kConverterInputs[] = {
    {LOGICS_KIND_BOOL, "Boolean", offsetof(LogicsConverter, m_InBoolean)},
    {LOGICS_KIND_DEC, "Decimal", offsetof(LogicsConverter, m_InDecimal)},
    {LOGICS_KIND_STRING, "String", offsetof(LogicsConverter, m_InString)},
};
const LogicsPort kConverterOutputs[] = {
    {LOGICS_KIND_BOOL, "Boolean", offsetof(LogicsConverter, m_Boolean)},
    {LOGICS_KIND_DEC, "Decimal", offsetof(LogicsConverter, m_Decimal)},
    {LOGICS_KIND_STRING, "String", offsetof(LogicsConverter, m_String)},
};
const LogicsPort kConstantOutputs[] = {
    {LOGICS_KIND_BOOL, "Boolean", offsetof(LogicsConstant, m_Boolean)},
    {LOGICS_KIND_DEC, "Decimal", offsetof(LogicsConstant, m_Decimal)},
    {LOGICS_KIND_STRING, "String", offsetof(LogicsConstant, m_String)},
};

constexpr uint32_t kTextStep = 32;

void FromBoolean(LogicsConverter* c, uint8_t b) {
  // m_HasValue forces the first conversion: without it a first input equal to the initial
  // m_Boolean would return here and the text would never be set.
  if (c->m_HasValue && b == c->m_Boolean) return;
  c->m_HasValue = 1;
  c->m_Boolean = b;
  c->m_Decimal = b == 1 ? 1.0 : 0.0;
  wString_Set(&c->m_String, b == 1 ? "true" : "false");
}

void FromDecimal(LogicsConverter* c, double d) {
  // NaN never equals itself, so a NaN input is converted again on each pass; it gives Boolean 0.
  if (c->m_HasValue && d == c->m_Decimal) return;
  c->m_HasValue = 1;
  c->m_Decimal = d;
  // The Boolean needs at least 1, not merely non-zero: 0.99 gives 0 and "0.9900", 2.5 gives 1 and
  // "2.5000".
  c->m_Boolean = d >= 1 ? 1 : 0;
  char text[400];  // "%2.4lf" of the largest double is 309 digits and 5 more
  std::snprintf(text, sizeof text, "%2.4lf", d);
  wString_Set(&c->m_String, text);
}

void FromString(LogicsConverter* c, const char* s) {
  if (c->m_HasValue && std::strcmp(s, LogicsBlocks_Text(&c->m_String)) == 0) return;
  c->m_HasValue = 1;
  c->m_Boolean = Logics_IsTrueWord(s) ? 1 : 0;
  double d = 0;
  // A readable number wins, and the true words serve as fallback: "True" gives Boolean 1 and
  // decimal 1, "12abc" gives 0 and 12, and "1" gives 0 and 1, since it is not a true word.
  c->m_Decimal = Logics_ScanDecimal(s, &d) ? d : (c->m_Boolean ? 1.0 : 0.0);
  // The converter may be wired to its own output; a copy keeps the text alive.
  if (s != c->m_String.m_Str) wString_Set(&c->m_String, s);
}

}  // namespace

int Logics_IsTrueWord(const char* text) {
  return text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "True") == 0 || std::strcmp(text, "TRUE") == 0);
}

int Logics_ScanDecimal(const char* text, double* out) {
  if (!text) return 0;
  double d = 0;
  // sscanf returns 0 for text such as "abc" but EOF for an empty one, so the test is against 1.
  // Text after the number is ignored.
  if (std::sscanf(text, "%lf", &d) != 1) return 0;
  *out = d;
  return 1;
}

// --- Converter ------------------------------------------------------------------------

int Logics_Converter_Initialize(LogicsBlock* block, void** instance) {
  auto* c = LogicsBlocks_NewInstance<LogicsConverter>(block);
  if (!c) return -1;
  if (wString_Initialize(&c->m_String, kTextStep) != 0) {
    delete c;
    return -1;
  }
  *instance = c;
  return 0;
}

int Logics_Converter_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kConverterInputs, std::size(kConverterInputs), instance, kind, name, slot);
}

int Logics_Converter_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kConverterOutputs, std::size(kConverterOutputs), instance, kind, name, value);
}

// The choice goes by wiring, not by value: a wired Boolean that reads 0 still hides the decimal
// and string inputs. With nothing wired the outputs stay as they are.
void Logics_Converter_Work(void* instance, int32_t, double) {
  auto* c = static_cast<LogicsConverter*>(instance);
  if (c->m_InBoolean) {
    FromBoolean(c, LogicsSlot_BOOL(c->m_InBoolean));
  } else if (c->m_InDecimal) {
    FromDecimal(c, LogicsSlot_DEC(c->m_InDecimal, 0));
  } else if (c->m_InString) {
    FromString(c, LogicsSlot_Text(c->m_InString, ""));
  }
}

void Logics_Converter_Dispose(void* instance) {
  auto* c = static_cast<LogicsConverter*>(instance);
  if (!c) return;
  wString_Dispose(&c->m_String);
  delete c;
}

// --- Constant -------------------------------------------------------------------------

int Logics_Constant_Initialize(LogicsBlock* block, void** instance) {
  auto* k = LogicsBlocks_NewInstance<LogicsConstant>(block);
  if (!k) return -1;
  if (wString_Initialize(&k->m_String, kTextStep) != 0) {
    delete k;
    return -1;
  }
  const char* text = LogicsBlocks_ConstSTRING(block, "Value", "");
  // From here on the string is initialized, so a failure has to dispose it before deleting the
  // record, unlike the failure above.
  if (wString_Set(&k->m_String, text) != 0) {
    wString_Dispose(&k->m_String);
    delete k;
    return -1;
  }
  k->m_Boolean = Logics_IsTrueWord(text) ? 1 : 0;
  double d = 0;
  // Unlike the converter, a true word does not lend its 1 to the decimal: "true" gives Boolean 1
  // and decimal 0.
  k->m_Decimal = Logics_ScanDecimal(text, &d) ? d : 0.0;
  // Nothing to do on a pass: the outputs never change.
  block->m_WorkFn = nullptr;
  *instance = k;
  return 0;
}

// A Constant has no inputs.
int Logics_Constant_GetInputPtr(void*, const char*, const char*, const void***) { return 0; }

int Logics_Constant_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kConstantOutputs, std::size(kConstantOutputs), instance, kind, name, value);
}

void Logics_Constant_Dispose(void* instance) {
  auto* k = static_cast<LogicsConstant*>(instance);
  if (!k) return;
  wString_Dispose(&k->m_String);
  delete k;
}
