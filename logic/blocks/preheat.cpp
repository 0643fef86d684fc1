/*
 * Opens a file-backed store for the block and reports a constant "not active" on its outputs.
 * Initialize creates the folder, opens the store and hands out the instance only if that worked;
 * Work refreshes the lead time and resets the outputs; Dispose closes the store and frees the
 * instance.
 */
#include "logic/blocks/preheat.hpp"

#include <cstddef>
#include <cstdio>

#include "foundation/files.hpp"
#include "foundation/log.hpp"

namespace {

// LeadTime is bound to the slot inside its LogicsDecInput, which also holds the constant read at
// load. The three temperature inputs are bare slots with no constant behind them.
const LogicsPort kPreheatInputs[] = {
    {LOGICS_KIND_DEC, "IndoorTemp", offsetof(LogicsPreheatPlanner, m_IndoorTemp)},
    {LOGICS_KIND_DEC, "Setpoint", offsetof(LogicsPreheatPlanner, m_Setpoint)},
    {LOGICS_KIND_DEC, "OutdoorTemp", offsetof(LogicsPreheatPlanner, m_OutdoorTemp)},
    {LOGICS_KIND_DEC, "LeadTime", offsetof(LogicsPreheatPlanner, m_LeadTime.m_Slot)},
};
const LogicsPort kPreheatOutputs[] = {
    {LOGICS_KIND_BOOL, "Active", offsetof(LogicsPreheatPlanner, m_Active)},
    {LOGICS_KIND_DEC, "TimeToOn", offsetof(LogicsPreheatPlanner, m_TimeToOn)},
};

}  // namespace

int Logics_PreheatPlanner_Initialize(LogicsBlock* block, void** instance) {
  auto* p = LogicsBlocks_NewInstance<LogicsPreheatPlanner>(block);
  if (!p) return -1;
  p->m_LeadTime.m_Value = LogicsBlocks_ConstDEC(block, "LeadTime", 3600);
  p->m_UseWeatherForecast = LogicsBlocks_ConstBOOL(block, "UseWeatherForecast", 0);
  // Comes before the store is opened, because the store's path lies inside this folder.
  Folder_Create("PH");
  // The file name is the block's UUID text, which the engine built from a parsed UUID.
  char path[64];
  snprintf(path, sizeof path, "PH/%s.ph", block->m_UuidText);
  int rc = FileEEPROM_Initialize(&p->m_Store, path);
  if (rc < 0) {
    wrintf("FileEEPROM_Initialize: %i", rc);
    // A store that failed to open is disposed as well before its memory goes. *instance stays
    // unwritten, so the caller gets only the -2.
    FileEEPROM_Dispose(&p->m_Store);
    delete p;
    return -2;
  }
  block->m_PulseDivisor = 1;
  *instance = p;
  return 0;
}

int Logics_PreheatPlanner_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  return LogicsPorts_GetInput(kPreheatInputs, std::size(kPreheatInputs), instance, kind, name, slot);
}

int Logics_PreheatPlanner_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  return LogicsPorts_GetOutput(kPreheatOutputs, std::size(kPreheatOutputs), instance, kind, name, value);
}

void Logics_PreheatPlanner_Work(void* instance, int32_t, double) {
  auto* p = static_cast<LogicsPreheatPlanner*>(instance);
  // Nothing is planned yet: the outputs stay at "not active".
  LogicsDecInput_Refresh(&p->m_LeadTime);
  p->m_Active = 0;
  p->m_TimeToOn = 0;
}

void Logics_PreheatPlanner_Dispose(void* instance) {
  auto* p = static_cast<LogicsPreheatPlanner*>(instance);
  // The store is a member of the instance, so it has to be closed before the delete.
  FileEEPROM_Dispose(&p->m_Store);
  delete p;
}
