/*
 * Picks one of two decimals or texts by a BOOL, or joins two texts, and offers the result as a
 * block output. The port tables map a kind and name to a field of the instance, Initialize creates
 * the instance with its fall-back constants, Work computes the output and Dispose releases
 * everything. The two text blocks share one instance type, one setup and one teardown, and differ
 * in their input tables and Work. A Work that is skipped or runs out of memory leaves the previous
 * output in place.
 */
#include "logic/blocks/selectors.hpp"

#include <cstddef>
#include <cstring>

namespace {

// For the decimal inputs the offset leads to m_Slot inside the LogicsDecInput, not to the struct
// itself, which also carries the constant in m_Value.
const LogicsPort kDecimalInputs[] = {
    {LOGICS_KIND_BOOL, "Select", offsetof(LogicsDecimalSelector, m_Select)},
    {LOGICS_KIND_DEC, "Input1", offsetof(LogicsDecimalSelector, m_Input1.m_Slot)},
    {LOGICS_KIND_DEC, "Input2", offsetof(LogicsDecimalSelector, m_Input2.m_Slot)},
};
const LogicsPort kDecimalOutputs[] = {
    {LOGICS_KIND_DEC, "Output", offsetof(LogicsDecimalSelector, m_Output)},
};

const LogicsPort kStringSelectorInputs[] = {
    {LOGICS_KIND_BOOL, "Select", offsetof(LogicsStringSelector, m_Select)},
    {LOGICS_KIND_STRING, "Input1", offsetof(LogicsStringSelector, m_Input1)},
    {LOGICS_KIND_STRING, "Input2", offsetof(LogicsStringSelector, m_Input2)},
};
// Same instance type as StringSelector, but Select is not offered because StringConcat does not
// read it.
const LogicsPort kStringConcatInputs[] = {
    {LOGICS_KIND_STRING, "Input1", offsetof(LogicsStringSelector, m_Input1)},
    {LOGICS_KIND_STRING, "Input2", offsetof(LogicsStringSelector, m_Input2)},
};
const LogicsPort kStringOutputs[] = {
    {LOGICS_KIND_STRING, "Output", offsetof(LogicsStringSelector, m_Output)},
};

constexpr uint32_t kTextStep = 32;

// Shared setup of both text blocks. *instance is written only on success, so after -1 the caller
// has nothing to dispose.
int NewStringBlock(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsStringSelector>(block);
  if (!s) return -1;
  if (wString_Initialize(&s->m_Output, kTextStep) != 0) {
    delete s;
    return -1;
  }
  s->m_Const1 = LogicsBlocks_ConstSTRING(block, "Input1", "");
  s->m_Const2 = LogicsBlocks_ConstSTRING(block, "Input2", "");
  *instance = s;
  return 0;
}

// The text buffer has to go before the struct that holds it. m_Const1 and m_Const2 are not freed
// here because the block's document owns them.
void DisposeStringBlock(void* instance) {
  auto* s = static_cast<LogicsStringSelector*>(instance);
  if (!s) return;
  wString_Dispose(&s->m_Output);
  delete s;
}

}  // namespace

// --- DecimalSelector ------------------------------------------------------------------

int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** instance) {
  auto* d = LogicsBlocks_NewInstance<LogicsDecimalSelector>(block);
  if (!d) return -1;
  d->m_Input1.m_Value = LogicsBlocks_ConstDEC(block, "Input1", 0);
  d->m_Input2.m_Value = LogicsBlocks_ConstDEC(block, "Input2", 0);
  *instance = d;
  return 0;
}

int Logics_DecimalSelector_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kDecimalInputs, std::size(kDecimalInputs), instance, kind, name, slot);
}

int Logics_DecimalSelector_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kDecimalOutputs, std::size(kDecimalOutputs), instance, kind, name, value);
}

void Logics_DecimalSelector_Work(void* instance, int32_t, double) {
  auto* d = static_cast<LogicsDecimalSelector*>(instance);
  // Without a Select slot no choice is made and the output keeps its last value.
  if (!d->m_Select) return;
  // Both inputs are refreshed before the choice, so the one not selected is read as well.
  double in1 = LogicsDecInput_Refresh(&d->m_Input1);
  double in2 = LogicsDecInput_Refresh(&d->m_Input2);
  // Any nonzero Select takes Input2 here, whereas StringSelector takes it only for exactly 1.
  d->m_Output = LogicsSlot_BOOL(d->m_Select) == 0 ? in1 : in2;
}

void Logics_DecimalSelector_Dispose(void* instance) { delete static_cast<LogicsDecimalSelector*>(instance); }

// --- StringSelector -------------------------------------------------------------------

int Logics_StringSelector_Initialize(LogicsBlock* block, void** instance) { return NewStringBlock(block, instance); }

int Logics_StringSelector_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kStringSelectorInputs, std::size(kStringSelectorInputs), instance, kind, name, slot);
}

int Logics_StringSelector_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kStringOutputs, std::size(kStringOutputs), instance, kind, name, value);
}

void Logics_StringSelector_Work(void* instance, int32_t, double) {
  auto* s = static_cast<LogicsStringSelector*>(instance);
  if (!s->m_Select) return;
  const char* chosen = LogicsSlot_BOOL(s->m_Select) == 1 ? LogicsSlot_Text(s->m_Input2, s->m_Const2)
                                                         : LogicsSlot_Text(s->m_Input1, s->m_Const1);
  // Rewritten only on a change, so readers see a stable buffer while the choice holds.
  if (std::strcmp(chosen, LogicsBlocks_Text(&s->m_Output)) != 0) wString_Set(&s->m_Output, chosen);
}

void Logics_StringSelector_Dispose(void* instance) { DisposeStringBlock(instance); }

// --- StringConcat ---------------------------------------------------------------------

int Logics_StringConcat_Initialize(LogicsBlock* block, void** instance) {
  // The divisor is set only after a successful setup; on failure the block is left as it was.
  int rc = NewStringBlock(block, instance);
  // Text formatting is not worth doing on every pass.
  if (rc == 0) block->m_PulseDivisor = 1;
  return rc;
}

int Logics_StringConcat_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kStringConcatInputs, std::size(kStringConcatInputs), instance, kind, name, slot);
}

int Logics_StringConcat_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kStringOutputs, std::size(kStringOutputs), instance, kind, name, value);
}

void Logics_StringConcat_Work(void* instance, int32_t pulse, double) {
  auto* s = static_cast<LogicsStringSelector*>(instance);
  // Passes with a negative pulse leave the text alone; 0 and above rebuild it.
  if (pulse < 0) return;
  const char* a = LogicsSlot_Text(s->m_Input1, s->m_Const1);
  const char* b = LogicsSlot_Text(s->m_Input2, s->m_Const2);
  // A block may be wired to itself; build the text aside before replacing the output.
  wString next;
  if (wString_Initialize(&next, kTextStep) != 0) return;
  // The order of the appends fixes the result: "ab" and "cd" give "abcd". The second one is not
  // tried if the first fails.
  if (wString_Append(&next, a, 0) == 0 && wString_Append(&next, b, 0) == 0) {
    // From here on a and b must not be read, as they may point into the buffer being released. The
    // struct assignment then hands next's buffer to m_Output, so next must not be disposed on this
    // path.
    wString_Dispose(&s->m_Output);
    s->m_Output = next;
  } else {
    // The partly built text is dropped and readers keep the previous output.
    wString_Dispose(&next);
  }
}

void Logics_StringConcat_Dispose(void* instance) { DisposeStringBlock(instance); }
