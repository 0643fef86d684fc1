/*
 * Puts a list of in-memory peripherals behind g_LogicsHardwareBinding. Install points the binding
 * at the file-local functions, and these work on the one installed object. A block finds a
 * peripheral, claims it by id and owner, then reads or sets it with the same pair, so a claim lost
 * to a removal or a stop shows as a "not held" result. Adding, removing and retyping move the
 * generation on, which tells blocks to search again.
 */
#include "logic/io/hardware_standin.hpp"

#include <cstdio>
#include <cstring>

#include "logic/io/hardware.hpp"

namespace {

// The binding's functions take no context argument, so they reach their object through this
// pointer. It is not owned: the object must outlive its installation.
LogicsHardwareStandIn* g_StandIn = nullptr;

using Peripheral = LogicsHardwareStandIn_Peripheral;

// No service, an unknown id and another owner all give null; callers turn that into their own "not
// held" code.
Peripheral* Held(uint16_t id, const void* owner) {
  Peripheral* p = g_StandIn ? LogicsHardwareStandIn_Get(g_StandIn, id) : nullptr;
  return p && p->m_Owner == owner ? p : nullptr;
}

int Present() { return g_StandIn && g_StandIn->m_Present ? 1 : 0; }
uint32_t Generation() { return g_StandIn ? g_StandIn->m_Generation : 0; }

int Search(LogicsHardwareStandIn* s, uint8_t type, uint8_t channel, uint8_t direction, const char* name) {
  for (const Peripheral& p : s->m_Peripherals) {
    // A name replaces the other three criteria altogether. Among several matches the earliest
    // added wins.
    if (name ? std::strcmp(p.m_Name, name) == 0
             : p.m_Type == type && p.m_Channel == channel && p.m_Direction == direction)
      return p.m_Id;
  }
  return -1;
}

int Find(uint8_t type, uint8_t channel, uint8_t direction, const char* name) {
  if (!g_StandIn) return -1;
  ++g_StandIn->m_Finds;
  int id = Search(g_StandIn, type, channel, direction, name);
  // Adding moves the generation on, so a search can itself change the number a block compares
  // with.
  if (id < 0 && g_StandIn->m_AutoCreate) id = LogicsHardwareStandIn_Add(g_StandIn, type, channel, direction, name);
  return id;
}

int Claim(uint16_t id, const void* owner) {
  Peripheral* p = g_StandIn ? LogicsHardwareStandIn_Get(g_StandIn, id) : nullptr;
  if (!p) return -1;
  // Claiming again by the same owner succeeds and changes nothing.
  if (p->m_Owner && p->m_Owner != owner) return -2;
  p->m_Owner = owner;
  return 0;
}

void Release(uint16_t id, const void* owner) {
  if (Peripheral* p = Held(id, owner)) p->m_Owner = nullptr;
}

int Remote(uint16_t id, const void* owner, ComValue* value) {
  Peripheral* p = Held(id, owner);
  if (!p) return -1;
  // The forced value is read through its pointer on each call and copied into m_Remote, so the
  // last one remains as the reading after the pointer returns to null.
  if (p->m_Forced && p->m_ForcedKind == LogicsValueKind_BOOL)
    ComValue_SetBool(&p->m_Remote, *static_cast<const uint8_t*>(p->m_Forced));
  else if (p->m_Forced && p->m_ForcedKind == LogicsValueKind_DEC)
    ComValue_SetDouble(&p->m_Remote, *static_cast<const double*>(p->m_Forced));
  *value = p->m_Remote;
  return 0;
}

int SetLocal(uint16_t id, const void* owner, const ComValue* value) {
  Peripheral* p = Held(id, owner);
  if (!p) return -1;
  // Done before the equality test, so setting an unchanged value still refreshes the reported one.
  if (g_StandIn->m_Echo) p->m_Remote = *value;
  if (value->m_Type == p->m_Local.m_Type && ComValue_Compare(value, &p->m_Local) == 0) return 0;
  p->m_Local = *value;
  ++p->m_Sends;
  return 1;
}

int SetInputType(uint16_t id, const void* owner, uint8_t inputType) {
  Peripheral* p = Held(id, owner);
  if (!p) return -2;
  if (!p->m_HasTypeData) return -1;
  if (p->m_InputType == inputType) return 0;
  p->m_InputType = inputType;
  ++p->m_Saves;
  return 1;
}

}  // namespace

void LogicsHardwareStandIn_Install(LogicsHardwareStandIn* standIn) {
  g_StandIn = standIn;
  g_LogicsHardwareBinding = {Present, Generation, Find, Claim, Release, Remote, SetLocal, SetInputType};
}

void LogicsHardwareStandIn_Uninstall() {
  g_StandIn = nullptr;
  g_LogicsHardwareBinding = LogicsHardwareBinding{};
}

uint16_t LogicsHardwareStandIn_Add(LogicsHardwareStandIn* s, uint8_t type, uint8_t channel, uint8_t direction,
                                   const char* name, uint8_t hasTypeData) {
  Peripheral p{};
  p.m_Id = s->m_NextId++;
  p.m_Type = type;
  p.m_Channel = channel;
  p.m_Direction = direction;
  // Names are cut to 35 characters plus the terminator; null becomes an empty name.
  std::snprintf(p.m_Name, sizeof p.m_Name, "%s", name ? name : "");
  p.m_HasTypeData = hasTypeData;
  s->m_Peripherals.push_back(p);
  ++s->m_Generation;
  return p.m_Id;
}

LogicsHardwareStandIn_Peripheral* LogicsHardwareStandIn_Get(LogicsHardwareStandIn* s, uint16_t id) {
  for (Peripheral& p : s->m_Peripherals)
    if (p.m_Id == id) return &p;
  return nullptr;
}

void LogicsHardwareStandIn_Remove(LogicsHardwareStandIn* s, uint16_t id) {
  for (auto it = s->m_Peripherals.begin(); it != s->m_Peripherals.end(); ++it) {
    if (it->m_Id != id) continue;
    s->m_Peripherals.erase(it);
    ++s->m_Generation;
    // The erase made the iterator invalid, so the loop must not go on.
    return;
  }
}

void LogicsHardwareStandIn_Retype(LogicsHardwareStandIn* s, uint16_t id, uint8_t type) {
  if (Peripheral* p = LogicsHardwareStandIn_Get(s, id)) {
    // The owner keeps its claim; only the generation shows the change.
    p->m_Type = type;
    ++s->m_Generation;
  }
}

void LogicsHardwareStandIn_Stop(LogicsHardwareStandIn* s) {
  s->m_Present = 0;
  // Peripherals, ids and values stay, and so does the generation: blocks notice through Present
  // and failed accesses, and must claim again after a start.
  for (Peripheral& p : s->m_Peripherals) p.m_Owner = nullptr;
}

void LogicsHardwareStandIn_Start(LogicsHardwareStandIn* s) { s->m_Present = 1; }

int LogicsHardwareStandIn_Slot(LogicsHardwareStandIn* s, LogicsBlock* block, const char* kind, const char* name,
                               const void*** slot) {
  uint8_t type = 0, channel = 0, direction = 0;
  const char* byName = nullptr;
  if (!block || (block->m_Type != LOGICS_TYPE_DIGITALINPUT && block->m_Type != LOGICS_TYPE_ANALOGINPUT)) return 0;
  const char* want = block->m_Type == LOGICS_TYPE_DIGITALINPUT ? LOGICS_KIND_BOOL : LOGICS_KIND_DEC;
  if (!Logics_IsPort(kind, name, want, "Value")) return 0;
  if (!LogicsHardware_Target(block, &type, &channel, &direction, &byName)) return 0;
  int id = Search(s, type, channel, direction, byName);
  if (id < 0) id = LogicsHardwareStandIn_Add(s, type, channel, direction, byName);
  // The id was just found or added in this same list, so the lookup gives a record.
  Peripheral* p = LogicsHardwareStandIn_Get(s, static_cast<uint16_t>(id));
  p->m_ForcedKind = LogicsValueKind_Parse(want);
  // The slot's address must stay put: the forced value is read through it on every pass.
  *slot = &p->m_Forced;
  return 1;
}
