/*
 * Ties a logic block to one alarm of the running registry. Initialize reads the block's constants
 * and tries to attach an alarm; Work tries again while there is none, turns the input levels into
 * state, sign and block calls, and then copies the alarm's fields to the outputs. The alarm record
 * belongs to the block instance although the registry lists it, so Dispose unregisters it before
 * freeing it. The port lookups hand out addresses inside the instance, which are valid only until
 * Dispose.
 */
#include "alarms/block.hpp"

#include <cmath>
#include <iterator>
#include <new>

#include "foundation/comvalue.hpp"
#include "foundation/json.hpp"
#include "foundation/jsontext.hpp"
#include "foundation/log.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/factory.hpp"

namespace {

const LogicsBlockType kAlarmBlocks[] = {
    {502, "Alarm", Logics_Alarm_Initialize, Logics_Alarm_GetInputPtr, Logics_Alarm_GetOutputPtr, Logics_Alarm_Work,
     Logics_Alarm_Dispose},
};

constexpr const char kUncategorized[] = "Uncategorized";

// Whole seconds of a delay given as a number (NaN and negative: 0).
uint32_t Seconds(double d) { return static_cast<uint32_t>(ComValue_DoubleToUInt64(d, 0, UINT32_MAX, 0)); }

// A missing constant gives an empty text. The cut uses the bound of the alarm file: a longer text
// would be cut when the file is next read, which marks it Incomplete and sets the file aside.
std::string Constant(LogicsBlock* block, const char* name) {
  const char* text = nullptr;
  if (LogicsBlock_GetConstant_STRING(block, name, &text) <= 0 || text == nullptr) return "";
  std::string s(text);
  s.resize(JsonText_CutUtf8(s.data(), s.size(), wAlarm_TextMax));
  return s;
}

// The name of the application the block is in (the outermost one for an inline page).
std::string AppName(LogicsBlock* block) {
  LogicsApp* app = block->m_App;
  while (app != nullptr && app->m_Parent != nullptr) app = app->m_Parent;
  const char* name = app != nullptr ? JSON_getString(app->m_Doc, "file/name", nullptr) : nullptr;
  if (name == nullptr) return kUncategorized;
  std::string s(name);
  s.resize(JsonText_CutUtf8(s.data(), s.size(), wAlarm_TextMax));
  return s;
}

// Makes or finds the block's alarm in the running registry.
void Attach(LogicsAlarm* b) {
  // m_Failed is final for this instance. Work calls Attach on each pass without an alarm, so
  // without the mark a refused block would read its file again every time. A registry that is not
  // running is no failure, and the next pass tries again.
  if (b->m_Failed || g_Alarms == nullptr) return;
  if (b->m_Alarm != nullptr) {
    // The registry was stopped and started again: the same alarm joins the new one.
    if (b->m_Alarm->m_Registry == nullptr && wAlarms_RegisterAlarm(g_Alarms, b->m_Alarm) != 0) return;
    return;
  }
  wAlarm* a = nullptr;
  const int read = wAlarm_Initialize(g_Alarms, b->m_Block->m_UuidText, 1, &a);
  if (read < 0 || a == nullptr) {
    b->m_Failed = 1;
    return;
  }
  const std::string path = AppName(b->m_Block);
  wrintf("path: \"%s\"\r\n", path.c_str());
  // Must be evaluated before the assignments below replace the values read from the file. An
  // absent file counts as a change, so the first attach creates it; an unchanged, complete one is
  // not rewritten.
  const bool changed = a->m_Title != b->m_Title || a->m_Description != b->m_Description || a->m_Path != path ||
                       read != wAlarm_Read_Complete;
  a->m_Title = b->m_Title;
  a->m_Description = b->m_Description;
  a->m_Path = path;
  a->m_Delay = b->m_Delay;
  if (wAlarms_RegisterAlarm(g_Alarms, a) != 0) {
    // Another block already holds this UUID, or the registry is full.
    a->m_Registry = nullptr;
    wAlarm_Dispose(a);
    b->m_Failed = 1;
    return;
  }
  // Saved only after registration succeeded, so a block refused because its UUID is taken does not
  // write its own texts over the other alarm's file.
  if (changed) wAlarm_Save(a);
  b->m_Alarm = a;
}

// Needs an attached alarm; m_Alarm is not tested here.
void ShowOutputs(LogicsAlarm* b, uint64_t now) {
  const wAlarm* a = b->m_Alarm;
  b->m_Active = a->m_Active;
  b->m_Signed = a->m_Signed;
  b->m_Blocked = a->m_Blocked;
  b->m_Counter = a->m_Counter;
  // The comparison guards an unsigned subtraction. A deadline of 105 at second 100 shows 5; a
  // deadline of 0 or one already past shows 0 instead of wrapping to a huge number.
  b->m_DelayLeft = a->m_Deadline > now ? static_cast<double>(a->m_Deadline - now) : 0;
}

}  // namespace

int Logics_Alarm_Initialize(LogicsBlock* block, void** instance) {
  auto* b = new (std::nothrow) LogicsAlarm{};
  if (b == nullptr) return -1;
  b->m_Block = block;
  b->m_Title = Constant(block, "Title");
  b->m_Description = Constant(block, "Description");
  double delay = 0;
  if (LogicsBlock_GetConstant_WLDEC(block, "Delay", &delay) > 0) b->m_Delay = Seconds(delay);
  // A block without an alarm is still created: Initialize returns 0 and the outputs stay at zero
  // until an attach succeeds.
  Attach(b);
  *instance = b;
  return 0;
}

// Hands out the address of the instance's own pointer, to be filled when the input is connected.
// These pointers start as null, which is how Work recognises an unconnected "Delay".
int Logics_Alarm_GetInputPtr(void* instance, const char* kind, const char* name, const void*** slot) {
  auto* b = static_cast<LogicsAlarm*>(instance);
  struct Port {
    const char* m_Kind;
    const char* m_Name;
    const void** m_Slot;
  };
  const Port ports[] = {{LOGICS_KIND_BOOL, "State", &b->m_StateIn},
                        {LOGICS_KIND_BOOL, "Sign", &b->m_SignIn},
                        {LOGICS_KIND_BOOL, "Block", &b->m_BlockIn},
                        {LOGICS_KIND_DEC, "Delay", &b->m_DelayIn}};
  for (const Port& p : ports) {
    if (Logics_IsPort(kind, name, p.m_Kind, p.m_Name)) {
      *slot = p.m_Slot;
      return 1;
    }
  }
  return 0;
}

int Logics_Alarm_GetOutputPtr(void* instance, const char* kind, const char* name, void** value) {
  auto* b = static_cast<LogicsAlarm*>(instance);
  struct Port {
    const char* m_Kind;
    const char* m_Name;
    void* m_Value;
  };
  const Port ports[] = {{LOGICS_KIND_BOOL, "Active", &b->m_Active},   {LOGICS_KIND_BOOL, "Signed", &b->m_Signed},
                        {LOGICS_KIND_BOOL, "Blocked", &b->m_Blocked}, {LOGICS_KIND_DEC, "Counter", &b->m_Counter},
                        {LOGICS_KIND_DEC, "Delay", &b->m_DelayLeft}};
  for (const Port& p : ports) {
    if (Logics_IsPort(kind, name, p.m_Kind, p.m_Name)) {
      *value = p.m_Value;
      return 1;
    }
  }
  return 0;
}

void Logics_Alarm_Work(void* instance, int32_t, double nowSeconds) {
  auto* b = static_cast<LogicsAlarm*>(instance);
  if (b->m_Alarm == nullptr || b->m_Alarm->m_Registry == nullptr) Attach(b);
  wAlarm* a = b->m_Alarm;
  if (a == nullptr || a->m_Registry == nullptr) return;
  const uint64_t now = ComValue_DoubleToUInt64(std::floor(nowSeconds), 0, UINT64_MAX, 0);
  // Set before the state is handled, so a condition that appears in this pass meets the current
  // delay. When unconnected, the alarm keeps the delay it has.
  if (b->m_DelayIn != nullptr) a->m_Delay = Seconds(LogicsSlot_DEC(b->m_DelayIn, 0));
  const uint8_t state = LogicsSlot_BOOL(b->m_StateIn) ? 1 : 0;
  // Compared with the alarm's own flag and not with the previous input, so the two agree again
  // after a restart or a new attach.
  if (state != a->m_State) wAlarm_SetState(a, state, now);
  const uint8_t sign = LogicsSlot_BOOL(b->m_SignIn) ? 1 : 0;
  // Only a change of the input acts, so a sign or unsign made through the session holds while the
  // input stays the same. The new level is remembered even if the signing is refused.
  if (sign != b->m_LastSign) {
    b->m_LastSign = sign;
    wAlarm_SetSigned(a, sign);
  }
  const uint8_t block = LogicsSlot_BOOL(b->m_BlockIn) ? 1 : 0;
  if (block != b->m_LastBlock) {
    b->m_LastBlock = block;
    // An alarm restored as blocked stays so while the input is 0, because m_LastBlock also starts
    // at 0. A rising input then finds it already blocked and makes no call.
    if (block != a->m_Blocked) wAlarm_SetBlocked(a, block, now);
  }
  ShowOutputs(b, now);
}

void Logics_Alarm_Dispose(void* instance) {
  auto* b = static_cast<LogicsAlarm*>(instance);
  if (b == nullptr) return;
  // A null registry means the alarm was detached when the registry stopped, so only the record is
  // left to free.
  if (b->m_Alarm != nullptr) {
    if (b->m_Alarm->m_Registry != nullptr) wAlarms_UnregisterAlarm(b->m_Alarm->m_Registry, b->m_Alarm);
    wAlarm_Dispose(b->m_Alarm);
  }
  delete b;
}

const LogicsBlockType* Alarms_GetTypes(uint32_t* count) {
  if (count) *count = static_cast<uint32_t>(std::size(kAlarmBlocks));
  return kAlarmBlocks;
}

void Alarms_Register() { LogicsFactory_AddProvider(Alarms_GetTypes); }
