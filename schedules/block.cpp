/*
 * Connects a schedule to the logic engine: constants are read when the block is made, the schedule
 * is created on the first pulse, and later pulses copy its latest evaluation into the output
 * fields. The evaluation itself runs in the manager's task, so a pulse passes the Disabled input
 * on and shows results. The manager's list refers to the schedule while the block disposes it, so
 * it must leave the list first. A first step that fails is final for the instance, because the
 * flag it sets makes later pulses return at once.
 */
#include "schedules/block.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/factory.hpp"

namespace {

const LogicsBlockType kScheduleBlocks[] = {
    {801, "ScheduleV2", Logics_ScheduleV2_Initialize, Logics_ScheduleV2_GetInputPtr, Logics_ScheduleV2_GetOutputPtr,
     Logics_ScheduleV2_Work, Logics_ScheduleV2_Dispose},
};

// These names serve twice: as the constants that hold the output names and as the names of the
// BOOL output ports.
const char* const kOutputNames[wScheduleV2_OutputCount] = {"Output1", "Output2", "Output3", "Output4",
                                                           "Output5", "Output6", "Output7", "Output8"};

double ConstDEC(LogicsBlock* block, const char* name, double fallback) {
  double v = fallback;
  return LogicsBlock_GetConstant_WLDEC(block, name, &v) > 0 ? v : fallback;
}

// The canonical text of a UUID constant, or the text itself when it is not one.
std::string Canonical(const std::string& text) {
  // uuid_Parse fills 16 raw bytes followed by the terminated text, hence the text at offset 16.
  uint8_t id[uuid_OutputSize];
  if (uuid_Validate(text.c_str()) == 1 && uuid_Parse(id, text.c_str()) == 0)
    return std::string(reinterpret_cast<const char*>(id + 16));
  return text;
}

// Overwrites whatever the last item left behind; -1 stands for a time that does not exist.
void ShowNoItem(LogicsScheduleV2* b) {
  b->m_Active = 0;
  b->m_Value = 0;
  b->m_TimeToNext = -1;
  b->m_TimeToEnd = -1;
  b->m_NextStart = -1;
  b->m_NextEnd = -1;
  if (b->m_NextTitle.m_Length) wString_Clear(&b->m_NextTitle);
  b->m_NextOutput = 0;
  memset(b->m_Output, 0, sizeof b->m_Output);
}

// Ends with either m_Schedule or m_Failed set, so Work calls it once per instance.
void FirstStep(LogicsScheduleV2* b) {
  wSchedulesV2* manager = g_wSchedulesV2;
  if (!manager) {
    b->m_Failed = 1;
    return;
  }
  LogicsBlock* block = b->m_Block;
  const char* full = block->m_App ? LogicsApp_GetFullName(block->m_App) : "";
  if (!full) full = "";
  std::string name;
  json_t* constant = nullptr;
  if (LogicsBlock_GetConstant(block, "Name", &constant) > 0 && json_is_string(constant)) {
    const char* text = json_string_value(constant);
    // An app "Plant" with the Name "Heating" gives "Plant/Heating"; an empty Name gives the app's
    // name alone.
    name = text && *text ? std::string(full) + "/" + text : std::string(full);
  } else {
    name = std::string(full) + "/NoName";
  }
  // wSchedulesV2_Find compares texts byte by byte, so the same UUID spelled differently has to be
  // brought to one form first. A text that is no UUID passes through, and wScheduleV2_Create then
  // generates an identity.
  std::string uuid = Canonical(b->m_UuidText);
  // The UUID also names the file, so two schedules with one UUID would write over each other.
  if (wSchedulesV2_Find(manager, uuid.c_str())) {
    wrintf("Failed to initialize new wSchedulesV2! Errorcode: %i\r\n", 1);
    b->m_Failed = 1;
    return;
  }
  const char* names[wScheduleV2_OutputCount];
  for (int i = 0; i < wScheduleV2_OutputCount; ++i) {
    names[i] = b->m_OutputName[i];
    wrintf("OUTPUT%i = \"%s\"\r\n", i, b->m_OutputName[i]);
  }
  wScheduleV2* s = wScheduleV2_Create(manager, uuid.c_str(), name.c_str(), names);
  // Loading comes before joining the list, so the manager evaluates the schedule with its items in
  // place. A Missing result is accepted: the schedule then runs empty.
  if (!s || wScheduleV2_Load(s) == wScheduleV2_Load_Invalid || LinkedList_AddLast(&manager->m_Schedules, s) != 0) {
    wScheduleV2_Dispose(s);
    wrintf("Failed to initialize new wSchedulesV2! Errorcode: %i\r\n", -1);
    b->m_Failed = 1;
    return;
  }
  b->m_Schedule = s;
}

}  // namespace

// Returns 0 with *instance set, or -1 with nothing left allocated.
int Logics_ScheduleV2_Initialize(LogicsBlock* block, void** instance) {
  auto* b = new (std::nothrow) LogicsScheduleV2{};
  if (!b) return -1;
  b->m_Block = block;
  if (wString_Initialize(&b->m_NextTitle, 16) != 0) {
    delete b;
    return -1;
  }
  const char* text = nullptr;
  if (LogicsBlock_GetConstant_STRING(block, "UUID", &text) > 0 && text) b->m_UuidText = text;
  for (int i = 0; i < wScheduleV2_OutputCount; ++i) {
    // Reset on each round, so a failed read cannot reuse the previous output's name.
    text = nullptr;
    if (LogicsBlock_GetConstant_STRING(block, kOutputNames[i], &text) <= 0 || !text) text = "";
    snprintf(b->m_OutputName[i], sizeof b->m_OutputName[i], "%.32s", text);
    wrintf(">Output%i = \"%s\"\r\n", i + 1, b->m_OutputName[i]);
  }
  b->m_MaxLength = ConstDEC(block, "MaxLength", 0);
  uint8_t enabled = 0;
  if (LogicsBlock_GetConstant_BOOL(block, "ValueEnabled", &enabled) > 0) b->m_ValueEnabled = enabled;
  text = nullptr;
  if (LogicsBlock_GetConstant_STRING(block, "ValueUnit", &text) > 0 && text) b->m_ValueUnit = text;
  b->m_ValueMin = ConstDEC(block, "ValueMin", 0);
  b->m_ValueMax = ConstDEC(block, "ValueMax", 0);
  // The schedule service is shared by every schedule block; the first block brings it up.
  if (!g_wSchedulesV2) wSchedulesV2_Initialize("wSchedules");
  block->m_PulseDivisor = 1;
  *instance = b;
  return 0;
}

// Hands out the address of the pointer field itself; the field stays null until an input is
// connected, which Work tests.
int Logics_ScheduleV2_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  auto* b = static_cast<LogicsScheduleV2*>(instance);
  if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, "Disabled")) {
    *slot = &b->m_Disabled;
    return 1;
  }
  return 0;
}

// The returned addresses lie inside the instance and end with Logics_ScheduleV2_Dispose.
int Logics_ScheduleV2_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  auto* b = static_cast<LogicsScheduleV2*>(instance);
  struct Port {
    const char* m_Kind;
    const char* m_Name;
    void* m_Value;
  };
  const Port ports[] = {
      {LOGICS_KIND_BOOL, "Active", &b->m_Active},         {LOGICS_KIND_DEC, "Value", &b->m_Value},
      {LOGICS_KIND_DEC, "TimeToNext", &b->m_TimeToNext},  {LOGICS_KIND_DEC, "TimeToEnd", &b->m_TimeToEnd},
      {LOGICS_KIND_DEC, "NextStart", &b->m_NextStart},    {LOGICS_KIND_DEC, "NextEnd", &b->m_NextEnd},
      {LOGICS_KIND_STRING, "NextTitle", &b->m_NextTitle}, {LOGICS_KIND_DEC, "NextOutput", &b->m_NextOutput},
  };
  for (const Port& p : ports) {
    if (Logics_IsPort(kind, name, p.m_Kind, p.m_Name)) {
      *value = p.m_Value;
      return 1;
    }
  }
  for (int i = 0; i < wScheduleV2_OutputCount; ++i) {
    if (Logics_IsPort(kind, name, LOGICS_KIND_BOOL, kOutputNames[i])) {
      *value = &b->m_Output[i];
      return 1;
    }
  }
  return 0;
}

void Logics_ScheduleV2_Work(void* instance, int32_t, double) {
  auto* b = static_cast<LogicsScheduleV2*>(instance);
  if (b->m_Failed) return;
  if (!b->m_Schedule) {
    FirstStep(b);
    return;
  }
  wScheduleV2* s = b->m_Schedule;
  // An unconnected input leaves the schedule's own flag untouched.
  if (b->m_Disabled) s->m_Disabled = LogicsSlot_BOOL(b->m_Disabled);
  b->m_Active = s->m_Active;
  b->m_TimeToNext = static_cast<double>(s->m_SecondsToNext);
  b->m_TimeToEnd = static_cast<double>(s->m_SecondsToEnd);
  // The item belongs to the schedule and may be gone after a later evaluation, so it is fetched
  // anew on each pulse and not kept.
  wScheduleV2Item* best = s->m_BestItem;
  if (!best) {
    ShowNoItem(b);
    return;
  }
  b->m_NextStart = static_cast<double>(best->m_NextStart.m_Epoch);
  b->m_NextEnd = static_cast<double>(best->m_NextEnd.m_Epoch);
  const char* title = b->m_NextTitle.m_Str ? b->m_NextTitle.m_Str : "";
  // Written only when the title differs, which spares the string a rewrite on each pulse.
  if (best->m_Title != title) wString_Set(&b->m_NextTitle, best->m_Title.c_str());
  // Bit i drives Output i+1: a mask of 5 (binary 101) turns on Output1 and Output3.
  for (int i = 0; i < wScheduleV2_OutputCount; ++i) b->m_Output[i] = (s->m_OutputMask >> i) & 1u;
}

void Logics_ScheduleV2_Dispose(void* instance) {
  auto* b = static_cast<LogicsScheduleV2*>(instance);
  if (!b) return;
  if (b->m_Schedule) {
    // A manager already disposed has dropped its list, so there is nothing to leave then.
    if (g_wSchedulesV2) LinkedList_Remove(&g_wSchedulesV2->m_Schedules, b->m_Schedule);
    wrintf("wScheduleV2_Dispose();\r\n");
    wScheduleV2_Dispose(b->m_Schedule);
  }
  wString_Dispose(&b->m_NextTitle);
  delete b;
}

const LogicsBlockType* Schedules_GetTypes(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(std::size(kScheduleBlocks));
  return kScheduleBlocks;
}

void Schedules_Register() { LogicsFactory_AddProvider(Schedules_GetTypes); }
