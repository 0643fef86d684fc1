/*
 * Provides three spot-price logic blocks that put out fixed no-source values: Error set, numbers
 * at 0 and hour maps full of question marks. Each Initialize allocates an instance, fills its
 * outputs through the matching NoSource overload and hands the instance over last. The port
 * lookups turn a kind and a name into an address inside that instance, so it has to outlive the
 * use of those addresses. Work writes the same values again without looking at pulse, time or
 * inputs.
 */
#include "logic/blocks/spotprice.hpp"

#include <cstddef>
#include <cstring>

namespace {

// An offset carries no type, so the kind in a row has to agree with the member. Here the member is
// a slot pointer, and the kind says what the slot points to.
const LogicsPort kSpotpriceInputs[] = {
    {LOGICS_KIND_DEC, "Type", offsetof(LogicsSpotprice, m_TypeInput)},
    {LOGICS_KIND_DEC, "StartTime", offsetof(LogicsSpotprice, m_StartTime)},
    {LOGICS_KIND_DEC, "EndTime", offsetof(LogicsSpotprice, m_EndTime)},
};
// Output rows address the value itself, not a slot: DEC goes with a double member and BOOL with a
// uint8_t, or a reader that trusts the kind would take the wrong number of bytes.
const LogicsPort kSpotpriceOutputs[] = {
    {LOGICS_KIND_DEC, "Price", offsetof(LogicsSpotprice, m_Price)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsSpotprice, m_Time)},
    {LOGICS_KIND_DEC, "TimeToPrice", offsetof(LogicsSpotprice, m_TimeToPrice)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsSpotprice, m_Error)},
};

const LogicsPort kDisplacementOutputs[] = {
    {LOGICS_KIND_DEC, "Lower", offsetof(LogicsSpotpriceDisplacement, m_Lower)},
    {LOGICS_KIND_DEC, "Higher", offsetof(LogicsSpotpriceDisplacement, m_Higher)},
    {LOGICS_KIND_DEC, "Value", offsetof(LogicsSpotpriceDisplacement, m_Value)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsSpotpriceDisplacement, m_Error)},
};

const LogicsPort kSelectorInputs[] = {
    {LOGICS_KIND_DEC, "Hours", offsetof(LogicsSpotpriceSelector, m_Hours)},
    {LOGICS_KIND_DEC, "Time", offsetof(LogicsSpotpriceSelector, m_Time)},
};
// STRING rows give the address of the wString object, not of its characters, so the address stays
// the same when the text changes.
const LogicsPort kSelectorOutputs[] = {
    {LOGICS_KIND_BOOL, "Output", offsetof(LogicsSpotpriceSelector, m_Output)},
    {LOGICS_KIND_DEC, "NextOn", offsetof(LogicsSpotpriceSelector, m_NextOn)},
    {LOGICS_KIND_DEC, "NextOff", offsetof(LogicsSpotpriceSelector, m_NextOff)},
    {LOGICS_KIND_DEC, "TimeToNextOn", offsetof(LogicsSpotpriceSelector, m_TimeToNextOn)},
    {LOGICS_KIND_DEC, "TimeToNextOff", offsetof(LogicsSpotpriceSelector, m_TimeToNextOff)},
    {LOGICS_KIND_STRING, "MapToday", offsetof(LogicsSpotpriceSelector, m_MapToday)},
    {LOGICS_KIND_STRING, "MapTomorrow", offsetof(LogicsSpotpriceSelector, m_MapTomorrow)},
    {LOGICS_KIND_BOOL, "Error", offsetof(LogicsSpotpriceSelector, m_Error)},
};

// The outputs without a price source.
void NoSource(LogicsSpotprice* s) {
  s->m_Error = 1;
  s->m_Price = s->m_Time = s->m_TimeToPrice = 0;
}

void NoSource(LogicsSpotpriceDisplacement* d) {
  d->m_Error = 1;
  d->m_Lower = d->m_Higher = d->m_Value = 0;
}

// A null text counts as different and is tested first, because strcmp must not get a null pointer.
// Once the text is in place, later passes find it equal and write nothing.
void SetMap(wString* map) {
  // Replaced only when it differs, so readers of the text see no needless rewrite.
  if (!map->m_Str || std::strcmp(map->m_Str, kLogicsSpotpriceNoMap) != 0) wString_Set(map, kLogicsSpotpriceNoMap);
}

// Needs both map strings initialised, so Initialize may call it only after the string setup has
// succeeded.
void NoSource(LogicsSpotpriceSelector* s) {
  s->m_Error = 1;
  s->m_Output = 0;
  s->m_NextOn = s->m_NextOff = s->m_TimeToNextOn = s->m_TimeToNextOff = 0;
  SetMap(&s->m_MapToday);
  SetMap(&s->m_MapTomorrow);
}

}  // namespace

// --- Spotprice ------------------------------------------------------------------------

int Logics_Spotprice_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSpotprice>(block);
  // On failure *instance stays unwritten, so a caller may use it only after a return of 0.
  if (!s) return -1;
  s->m_Kind = LogicsBlocks_ConstENUM(block, "Type", 0);
  block->m_PulseDivisor = 1;
  // Fills the outputs before the first pulse, so an early reader already sees Error set beside the
  // zeros.
  NoSource(s);
  *instance = s;
  return 0;
}

int Logics_Spotprice_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSpotpriceInputs, std::size(kSpotpriceInputs), instance, kind, name, slot);
}

int Logics_Spotprice_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kSpotpriceOutputs, std::size(kSpotpriceOutputs), instance, kind, name, value);
}

void Logics_Spotprice_Work(void* instance, int32_t, double) { NoSource(static_cast<LogicsSpotprice*>(instance)); }

void Logics_Spotprice_Dispose(void* instance) { delete static_cast<LogicsSpotprice*>(instance); }

// --- SpotpriceDisplacement ------------------------------------------------------------

int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** instance) {
  auto* d = LogicsBlocks_NewInstance<LogicsSpotpriceDisplacement>(block);
  if (!d) return -1;
  block->m_PulseDivisor = 1;
  NoSource(d);
  *instance = d;
  return 0;
}

// The block has no inputs, so every lookup reports 0 and leaves the slot untouched.
int Logics_SpotpriceDisplacement_GetInputPtr(void*, const char*, const char*, const void***) { return 0; }

int Logics_SpotpriceDisplacement_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kDisplacementOutputs, std::size(kDisplacementOutputs), instance, kind, name, value);
}

void Logics_SpotpriceDisplacement_Work(void* instance, int32_t, double) {
  NoSource(static_cast<LogicsSpotpriceDisplacement*>(instance));
}

void Logics_SpotpriceDisplacement_Dispose(void* instance) {
  delete static_cast<LogicsSpotpriceDisplacement*>(instance);
}

// --- SpotpriceSelector ----------------------------------------------------------------

int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** instance) {
  auto* s = LogicsBlocks_NewInstance<LogicsSpotpriceSelector>(block);
  if (!s) return -1;
  // The || stops at the first failure, so m_MapTomorrow may not have been initialised when both
  // strings are disposed. The cleanup relies on wString_Dispose accepting the state in which the
  // new instance was handed out.
  if (wString_Initialize(&s->m_MapToday, 32) != 0 || wString_Initialize(&s->m_MapTomorrow, 32) != 0) {
    wString_Dispose(&s->m_MapToday);
    wString_Dispose(&s->m_MapTomorrow);
    delete s;
    return -1;
  }
  s->m_HoursConst = LogicsBlocks_ConstDEC(block, "Hours", 5);
  s->m_DefaultState = LogicsBlocks_ConstBOOL(block, "DefaultState", 0);
  block->m_PulseDivisor = 1;
  NoSource(s);
  *instance = s;
  return 0;
}

int Logics_SpotpriceSelector_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kSelectorInputs, std::size(kSelectorInputs), instance, kind, name, slot);
}

int Logics_SpotpriceSelector_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kSelectorOutputs, std::size(kSelectorOutputs), instance, kind, name, value);
}

void Logics_SpotpriceSelector_Work(void* instance, int32_t, double) {
  NoSource(static_cast<LogicsSpotpriceSelector*>(instance));
}

void Logics_SpotpriceSelector_Dispose(void* instance) {
  auto* s = static_cast<LogicsSpotpriceSelector*>(instance);
  // Both strings are released while s still exists, since their members cannot be reached after
  // the delete.
  wString_Dispose(&s->m_MapToday);
  wString_Dispose(&s->m_MapTomorrow);
  delete s;
}
