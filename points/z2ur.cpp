// One point: its data file, value, timer, bindings and history.
#include "points/z2ur.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dide/session.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "points/history/vireveva.hpp"

namespace {

// "Z2UR/<id>.json".
bool DataPath(const Z2UR* point, char* out, size_t size) {
  const char* folder = point->m_Device->m_Folder.m_Str;
  int n = snprintf(out, size, "%s/%s.json", folder, point->m_IdText);
  // snprintf returns the length it wanted to write, so a result of size or more means a cut path.
  // That is refused, as it would name another file.
  return n > 0 && static_cast<size_t>(n) < size;
}

json_t* DefaultData() {
  return json_pack("{s:s, s:s, s:s, s:s, s:b, s:i, s:s, s:I}", "path", "", "description", "", "unit", "", "value", "",
                   "log_enabled", 0, "log_interval", 0, "timer_value", "", "timer_time", (json_int_t)0);
}

// A value of the type with nothing in it (0, false, "").
ComValue ZeroValue(uint8_t type) {
  ComValue v{};
  if (type == ComValue_Type_STRING) {
    ComValue_SetString(&v, "", 0);
  } else if (type >= ComValue_Type_UI8 && type <= ComValue_Type_DOUBLE) {
    v.m_Type = type;
    ComValue_SetFromDouble(&v, 0.0);
  } else {
    v.m_Type = type;
    ComValue_GetSize(&v);
  }
  return v;
}

// FLOAT and DOUBLE take each other's values; every other type only its own.
bool ConvertTo(uint8_t type, const ComValue* in, ComValue* out) {
  // On false *out is left untouched. DOUBLE to FLOAT rounds to the nearest float, so callers
  // compare after converting: a DOUBLE 0.1 written twice to a FLOAT point gives the same float
  // both times and counts as unchanged.
  if (in->m_Type == type) {
    *out = *in;
    return true;
  }
  if (type == ComValue_Type_DOUBLE && in->m_Type == ComValue_Type_FLOAT) {
    ComValue_SetDouble(out, in->m_Value.f);
    return true;
  }
  if (type == ComValue_Type_FLOAT && in->m_Type == ComValue_Type_DOUBLE) {
    ComValue_SetFloat(out, static_cast<float>(in->m_Value.d));
    return true;
  }
  return false;
}

// A stored value text of the point's type.
bool ParseOfType(const char* text, uint8_t type, ComValue* out) {
  // Text of another type is refused even when it parses, apart from the FLOAT and DOUBLE pair;
  // *out is written on success alone.
  ComValue v{};
  if (text == nullptr || ComValue_Parse(text, &v) <= 0) return false;
  return ConvertTo(type, &v, out);
}

const char* DataString(json_t* data, const char* key) { return json_string_value(json_object_get(data, key)); }

// Leaves m_Data set to the stored object or to the defaults. A path that is too long, a failed
// load and a document that is no object all end in the defaults.
void LoadData(Z2UR* point) {
  char path[1100];
  json_t* doc = nullptr;
  if (DataPath(point, path, sizeof path)) {
    int rc = Json_LoadFile(path, 0, &doc);
    if (rc == 0 && !json_is_object(doc)) {
      json_decref(doc);
      doc = nullptr;
      // Moved away because the next Z2UR_Save writes to this same path and would replace the old
      // content.
      AtomicFile_SetAside(path);
    }
  }
  point->m_Data = doc != nullptr ? doc : DefaultData();
}

// Step 2: what the holder says about the point replaces what is stored. 1 changed.
int ApplyInitial(Z2UR* point, const PointApi_Desc* desc) {
  int changed = 0;
  const char* keys[] = {"path", "description", "unit"};
  const char* values[] = {desc->m_Path, desc->m_Description, desc->m_Unit};
  for (int i = 0; i < 3; ++i) {
    // A null text means that the holder says nothing about this key, so the stored one stays; ""
    // does replace it.
    if (values[i] == nullptr) continue;
    const char* old = DataString(point->m_Data, keys[i]);
    if (old == nullptr || std::strcmp(old, values[i]) != 0) {
      json_object_set_new(point->m_Data, keys[i], json_string(values[i]));
      changed = 1;
    }
  }
  // A negative m_Writable likewise leaves the flag as it is.
  if (desc->m_Writable >= 0) point->m_Writable = desc->m_Writable != 0;
  return changed;
}

// Step 3: the stored value comes back. 1 when the file needs saving.
int RestoreValue(Z2UR* point) {
  json_t* stored = json_object_get(point->m_Data, "value");
  // Without a stored text the file has to get one, which the caller writes from the current value.
  if (!json_is_string(stored)) return 1;
  ComValue v{};
  // The stored value wins over the initial value set by NewPoint. Text that no longer parses as
  // the point's type, for example after a type change, is passed over and the initial value stays.
  if (ParseOfType(json_string_value(stored), point->m_Value.m_Type, &v) && ComValue_Compare(&v, &point->m_Value) != 0) {
    point->m_Value = v;
    Z2UR_SetEvent(point, Z2UR_Event_ValueChanged);
  }
  return 0;
}

// The record and m_Data hold the timer twice, and both are reset together: a text left in
// "timer_value" would arm the timer again at the next start.
void ClearTimerData(Z2UR* point) {
  point->m_TimerTime = 0;
  ComValue_Clear(&point->m_TimerValue);
  json_object_set_new(point->m_Data, "timer_value", json_string(""));
  json_object_set_new(point->m_Data, "timer_time", json_integer(0));
}

// Step 4: a timed write that ran out while the controller was off is undone now. 1 when the
// file needs saving.
int RestoreTimer(Z2UR* point, uint64_t wall) {
  json_t* stored = json_object_get(point->m_Data, "timer_value");
  if (!json_is_string(stored)) {
    json_object_set_new(point->m_Data, "timer_value", json_string(""));
    return 1;
  }
  const char* text = json_string_value(stored);
  // Empty text is the stored form of "no timer running", so there is nothing to restore or save.
  if (*text == '\0') return 0;
  ComValue v{};
  json_int_t when = json_integer_value(json_object_get(point->m_Data, "timer_time"));
  // A timer needs both a value of the point's type and a positive time; half a timer is erased
  // from the data.
  if (!ParseOfType(text, point->m_Value.m_Type, &v) || when <= 0) {
    ClearTimerData(point);
    return 1;
  }
  point->m_TimerValue = v;
  point->m_TimerTime = static_cast<uint64_t>(when);
  // "timer_time" is an absolute time on the same clock as wall. With 5000 stored, a start at 4000
  // leaves the timer armed, while a start at 5000 or 6000 puts the timer value in place at once
  // and clears the timer.
  if (point->m_TimerTime > wall) return 0;
  if (ComValue_Compare(&v, &point->m_Value) != 0) {
    point->m_Value = v;
    Z2UR_SetEvent(point, Z2UR_Event_ValueChanged);
  }
  ClearTimerData(point);
  return 1;
}

// Claims the first slot with count 0 and no point. The count is one for the point itself plus
// those held by connections through m_LocalLink, so the slot of a removed point stays taken until
// the last of them lets go.
int TakeSlot(Z2URDevice* device, Z2UR* point) {
  static uint32_t s_Generation = 0;  // across service restarts, so old handles stay refused
  for (int i = 0; i < Z2UR_Slots; ++i) {
    Z2URDevice_Slot& s = device->m_Slots[i];
    if (s.m_Count < 0) {
      wrintf("Warning! Found count < 0 in Z2UR!");
      continue;
    }
    if (s.m_Count != 0) continue;
    if (s.m_Point != nullptr) {
      wrintf("Warning! Found count = 0 with ptr set to something but NULL in Z2UR!");
      continue;
    }
    s.m_Count = 1;
    s.m_Point = point;
    // The generation keeps 22 bits because Z2URDevice_Handle puts it above 10 slot bits in a
    // 32-bit handle.
    s.m_Generation = ++s_Generation & 0x3FFFFF;
    point->m_Slot = i;
    // The newest point goes to the front of the broadcast order; Z2URDevice_Remove takes the entry
    // out again.
    device->m_BroadcastOrder.insert(device->m_BroadcastOrder.begin(), i);
    return 0;
  }
  return -1;
}

// Gives back one count. A connection without a local link passes -1, which is ignored, and a count
// never drops below 0 here.
void ReleaseSlot(Z2URDevice* device, int32_t slot) {
  if (slot < 0 || slot >= Z2UR_Slots) return;
  Z2URDevice_Slot& s = device->m_Slots[slot];
  if (s.m_Count > 0) s.m_Count--;
}

bool DescValid(const PointApi_Desc* desc) {
  return desc != nullptr && desc->m_Type != ComValue_Type_NONE && desc->m_Type < ComValue_Type_Count &&
         desc->m_Scope >= Z2UR_Scope_Local;
}

// Builds the record alone, without file, slot or history. An initial value that doesn't parse as
// the point's type is ignored and the zero value stays.
Z2UR* NewPoint(Z2URDevice* device, const PointApi_Desc* desc) {
  auto* p = new (std::nothrow) Z2UR();
  if (p == nullptr) return nullptr;
  p->m_Device = device;
  ComValue_SetUUID(&p->m_Id, desc->m_Id);
  uuid_ToString(desc->m_Id, p->m_IdText);
  p->m_Direction = desc->m_Direction;
  p->m_Scope = desc->m_Scope;
  p->m_Value = ZeroValue(desc->m_Type);
  ComValue v{};
  if (desc->m_InitialValue != nullptr && ParseOfType(desc->m_InitialValue, desc->m_Type, &v)) p->m_Value = v;
  // -1 means not in the table: Z2URDevice_Handle gives 0 for such a point and Z2URDevice_Remove
  // skips the slot work.
  p->m_Slot = -1;
  return p;
}

}  // namespace

int Z2UR_ConvertValue(uint8_t type, const ComValue* in, ComValue* out) { return ConvertTo(type, in, out) ? 0 : -2; }

const char* Z2UR_ValueText(const ComValue* value, char* out, uint32_t size) {
  // A value that can't be formatted gives "", so the result can be used as text without a check.
  if (ComValue_Format(value, out, size) < 0 && size > 0) out[0] = '\0';
  return out;
}

// The point is built completely before it gets a slot, so lookups never see a half-loaded one. The
// order decides which value wins: the initial value, then the stored one, then the value of a
// timer that has run out.
int Z2URDevice_Add(Z2URDevice* device, const PointApi_Desc* desc, uint64_t now, uint64_t wall, Z2UR** out) {
  if (out != nullptr) *out = nullptr;
  if (device == nullptr || !DescValid(desc)) return PointApi_BadDesc;
  ComValue id{};
  ComValue_SetUUID(&id, desc->m_Id);
  // Two points with one id would share one data file and one history file.
  if (Z2URDevice_Find(device, &id) != nullptr) return PointApi_Duplicate;
  Z2UR* p = NewPoint(device, desc);
  if (p == nullptr) return PointApi_NoMemory;
  LoadData(p);
  int changed = ApplyInitial(p, desc);
  changed |= RestoreValue(p);
  changed |= RestoreTimer(p, wall);
  json_t* con = json_object_get(p->m_Data, "con");
  // The list comes from the file itself, so its result is not counted as a change and nothing is
  // written back.
  if (con != nullptr) Z2UR_Connections_SetList(p, con, 1);
  if (changed) {
    wrintf("doSave: %i\r\n", changed);
    // Z2UR_Save writes m_Data and doesn't look at m_Value, so the current value has to be put in
    // as text first.
    json_object_set_new(p->m_Data, "value", json_string(Z2UR_ValueText(&p->m_Value, g_StringBuffer, 256)));
    Z2UR_Save(p);
  }
  p->m_LastSave = now;
  // Drops the bits that restoring the value raised on the point; those in m_Connections are left
  // standing.
  p->m_PendingEvents = 0;
  Z2UR_Setup(p, wall);
  if (TakeSlot(device, p) != 0) {
    // The point never reached the table, so it is taken apart by hand here and not through
    // Z2URDevice_Remove.
    wrintf("Z2URDevice_Add: %i\r\n", -1);
    Z2UR_Connections_Dispose(p);
    VireveVA_DisposePtr(&p->m_History);
    json_decref(p->m_Data);
    delete p;
    return PointApi_NoSlot;
  }
  p->m_Registered = 1;
  if (out != nullptr) *out = p;
  return PointApi_Ok;
}

void Z2URDevice_Remove(Z2URDevice* device, Z2UR* point) {
  if (device == nullptr || point == nullptr) return;
  // What the holder changed last is kept, not lost with the record.
  if ((point->m_PendingEvents & (Z2UR_Event_DataChanged | Z2UR_Event_Written)) != 0 || Z2UR_HasChanged(point)) {
    json_object_set_new(point->m_Data, "value", json_string(Z2UR_ValueText(&point->m_Value, g_StringBuffer, 256)));
    Z2UR_Save(point);
  }
  if (point->m_Slot >= 0) {
    Z2URDevice_Slot& s = device->m_Slots[point->m_Slot];
    // The pointer is cleared before the count goes down, because TakeSlot refuses a slot with
    // count 0 that still has a point. From here on lookups and old handles no longer find it.
    s.m_Point = nullptr;
    ReleaseSlot(device, point->m_Slot);
    auto& order = device->m_BroadcastOrder;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == point->m_Slot) {
        order.erase(order.begin() + static_cast<long>(i));
        break;
      }
    }
  } else {
    wrintf("Z2URDevice_Remove: %i\r\n", 1);
  }
  point->m_Registered = 0;
  // Callbacks registered with this point as their owner must go before the memory does.
  if (device->m_SessionB != nullptr) dIdeSession_RemoveCallbacks(device->m_SessionB, point);
  // Needs the record and its m_Device still alive, since each connection gives back the slot it is
  // linked to.
  Z2UR_Connections_Dispose(point);
  VireveVA_DisposePtr(&point->m_History);
  json_decref(point->m_Data);
  delete point;
}

Z2UR* Z2URDevice_Find(Z2URDevice* device, const ComValue* id) {
  if (device == nullptr || id == nullptr || id->m_Type != ComValue_Type_UUID) return nullptr;
  for (auto& s : device->m_Slots) {
    // Slots whose point is gone but whose count is still held have a null m_Point and are skipped.
    if (s.m_Point != nullptr && std::memcmp(s.m_Point->m_Id.m_Value.uuid, id->m_Value.uuid, 16) == 0) return s.m_Point;
  }
  return nullptr;
}

Z2UR* Z2URDevice_FindText(Z2URDevice* device, const char* idText) {
  uint8_t bytes[uuid_OutputSize];
  if (idText == nullptr || uuid_Parse(bytes, idText) != 0) return nullptr;
  ComValue id{};
  ComValue_SetUUID(&id, bytes);
  return Z2URDevice_Find(device, &id);
}

// Packs the generation above the slot number: slot 5 with generation 3 gives 3 * 1024 + 5 = 3077.
// 0 stands for no handle.
uint32_t Z2URDevice_Handle(const Z2URDevice* device, const Z2UR* point) {
  if (device == nullptr || point == nullptr || point->m_Slot < 0) return 0;
  return (device->m_Slots[point->m_Slot].m_Generation << 10) | static_cast<uint32_t>(point->m_Slot);
}

Z2UR* Z2URDevice_FromHandle(Z2URDevice* device, uint32_t handle) {
  if (device == nullptr) return nullptr;
  const uint32_t slot = handle & 0x3FF;
  const Z2URDevice_Slot& s = device->m_Slots[slot];
  // 3077 splits back into slot 5 and generation 3. If another point has moved into slot 5 since,
  // its generation differs and the old handle finds nothing.
  if (s.m_Point == nullptr || s.m_Generation != (handle >> 10)) return nullptr;
  return s.m_Point;
}

// The bits are gathered at three levels: the point, its connection set and each single connection.
// They are only added here, so several changes before the bits are handled merge into one set.
void Z2UR_SetEvent(Z2UR* point, uint8_t events) {
  point->m_PendingEvents |= events;
  point->m_Connections.m_PendingEvents |= events;
  for (Z2UR_Connection* c : point->m_Connections.m_List) c->m_Events |= events;
  wrintf("Z2UR_SetEvent(): %s\r\n", jansson_readString(point->m_Data, "path"));
}

// Writes m_Data as it stands. Callers that want the current value kept must store it under "value"
// first, as Z2URDevice_Add and Z2URDevice_Remove do.
int Z2UR_Save(Z2UR* point) {
  char path[1100];
  const char* display = jansson_readString(point->m_Data, "path");
  wrintf("Z2UR_Save(%s)", display);
  wrintf("GIODevice path: %s", display);
  if (!DataPath(point, path, sizeof path)) return -2;
  int rc = Json_SaveAtomic(point->m_Data, path, JSON_INDENT(1));
  if (rc != 0) {
    wrintf("Failed to save Z2UR data! Jansson dump Errorcode: %i", rc);
    return -2;
  }
  // Counts successful writes only; the failures have returned above.
  point->m_Device->m_Saves++;
  char* text = json_dumps(point->m_Data, JSON_COMPACT);
  wrintf("Z2UR_Save(%s): %s\r\n", path, text != nullptr ? text : "");
  free(text);
  return 0;
}

// Compares texts, not values: 1 when the value would be stored differently from what "value" holds
// now, or when there is no stored text.
int Z2UR_HasChanged(Z2UR* point) {
  char text[300];
  const char* stored = DataString(point->m_Data, "value");
  return stored == nullptr || std::strcmp(stored, Z2UR_ValueText(&point->m_Value, text, sizeof text)) != 0 ? 1 : 0;
}

int Z2UR_GetWritable(Z2UR* point) {
  if (!point->m_Writable) return 0;
  for (Z2UR_Connection* c : point->m_Connections.m_List) {
    // A static connection that is alive owns the value, so other writes are refused; once it has
    // timed out it no longer blocks them.
    if (!c->m_TimedOut && c->m_Mode == Z2UR_Mode_Static) return 0;
  }
  return 1;
}

// 0 changed, 1 same value, -2 wrong type. Events are raised on a real change only, and the caller
// chooses the bits. Nothing is saved here.
int Z2UR_SetValue(Z2UR* point, const ComValue* value, uint8_t events) {
  ComValue v{};
  if (!ConvertTo(point->m_Value.m_Type, value, &v)) return -2;
  if (ComValue_Compare(&v, &point->m_Value) == 0) return 1;
  point->m_Value = v;
  Z2UR_SetEvent(point, events);
  return 0;
}

// Takes in what another point reports about itself. 0 accepted, 1 refused because a different
// source is bound statically, -1 for an output point or when no connection can be added, -2 for a
// value of the wrong type.
int Z2UR_RemoteEvents(Z2UR* target, const ComValue* otherId, uint8_t events, uint32_t mode, const ComValue* value,
                      uint64_t now) {
  if (target->m_Direction == Z2UR_Direction_Output) {
    wrintf("m_Direction = Z2UR_Direction_Output\r\n");
    return -1;
  }
  Z2UR_Connection* match = nullptr;
  for (Z2UR_Connection* c : target->m_Connections.m_List) {
    if (ComValue_Compare(&c->m_OtherId, otherId) == 0) {
      match = c;
    } else if (c->m_Mode == Z2UR_Mode_Static) {
      wrintf("foundOtherWithStatic = True\r\n");
      return 1;
    }
  }
  ComValue v{};
  // Converted before any connection is made, so a source of the wrong type leaves no dynamic
  // connection behind.
  if (!ConvertTo(target->m_Value.m_Type, value, &v)) return -2;
  // A connection this event creates has heard nothing from the source yet, so the value it
  // carries is news whatever the bits say: a shared source's keep-alive (no bits) is all a
  // restarted input would otherwise hear until the source's value changes.
  const bool created = match == nullptr;
  if (match == nullptr) {
    match = Z2UR_Connections_Add(target, otherId, mode, 1);
    if (match == nullptr) {
      wrintf("Z2UR_Connections_Add: %i\r\n", -1);
      return -1;
    }
    wrintf("Dynamic connection %s created to ", target->m_IdText);
    wrintf("%s\r\n", ComValue_ToString(otherId));
  }
  // Moved on by each accepted event, also by one without news, so a bare keep-alive holds the
  // connection. One just created has m_LocalLink -1 and gets the remote time.
  match->m_Expiry = now + (match->m_LocalLink >= 0 ? Z2UR_ConnectionExpiryMs : Z2UR_RemoteExpiryMs);
  match->m_Mode = mode;
  const bool news = created || (events & (Z2UR_Event_ValueChanged | Z2UR_Event_Refresh)) != 0;
  // A known connection must bring ValueChanged or Refresh for its value to be taken; a keep-alive
  // with a differing value changes nothing.
  if (news && ComValue_Compare(&v, &target->m_Value) != 0) {
    target->m_Value = v;
    target->m_NotifyPending = 1;
    Z2UR_SetEvent(target, Z2UR_Event_ValueChanged);
  }
  return 0;
}

int Z2UR_SetData_String(Z2UR* point, const char* key, const char* text) {
  const char* old = DataString(point->m_Data, key);
  if (old != nullptr && std::strcmp(old, text) == 0) return 1;
  json_object_set_new(point->m_Data, key, json_string(text));
  wrintf("Z2UR_SetData_String: %s = %s\r\n", key, text);
  // "value" raises no DataChanged, since changes of the value have event bits of their own. An
  // unchanged text has returned 1 above without any event.
  if (std::strcmp(key, "value") != 0) Z2UR_SetEvent(point, Z2UR_Event_DataChanged);
  return 0;
}

int Z2UR_SetData_Integer(Z2UR* point, const char* key, json_int_t number) {
  json_t* old = json_object_get(point->m_Data, key);
  // A missing key or one of another JSON type counts as different and is replaced by the integer.
  if (json_is_integer(old) && json_integer_value(old) == number) return 1;
  json_object_set_new(point->m_Data, key, json_integer(number));
  if (std::strcmp(key, "value") != 0) Z2UR_SetEvent(point, Z2UR_Event_DataChanged);
  return 0;
}

// ---- history ------------------------------------------------------------------------------

namespace {

// The first sample time after `wall` on the history's grid.
uint64_t NextSample(const VireveVA* h, uint64_t wall) {
  if (wall < h->m_Start) return h->m_Start;
  // With start 1000 and interval 500, wall 2200 gives 1000 + (2 + 1) * 500 = 2500. A wall of
  // exactly 2000 gives 2500 too, as the result lies strictly after wall. The interval must not be
  // 0.
  return h->m_Start + ((wall - h->m_Start) / h->m_Interval + 1) * h->m_Interval;
}

void RemoveHistoryFile(VireveVA** history) {
  // The path is copied first because disposing clears the record that holds it. The file is closed
  // before it is unlinked.
  std::string path = (*history)->m_Path.m_Str;
  VireveVA_DisposePtr(history);
  if (unlink(path.c_str()) == 0)
    wrintf("VireveVA Removed file %s", path.c_str());
  else
    wrintf("VireveVA Failed to remove file %s", path.c_str());
}

// Opens (or makes) the history file of the point with this interval. 0, or negative.
int OpenHistory(Z2UR* point, uint64_t interval, uint64_t wall) {
  // The first round may find a file that can't be used and get it out of the way; the second then
  // creates a new one. If that fails in the same way the result is -4.
  for (int attempt = 0; attempt < 2; ++attempt) {
    VireveVA* h = nullptr;
    int rc = VireveVA_InitializePtr(&h, Z2UR_HistoryFolder, point->m_IdText);
    if (rc == -4) continue;  // a damaged file was set aside: start a new one
    if (rc < 0) {
      wrintf("VireveVA_InitializePtr: %i\r\n", rc);
      return rc;
    }
    // The samples sit at positions computed from interval and type, so a file made with other
    // settings can't be continued and is deleted with its samples.
    if (rc == 0 && (h->m_Interval != interval || h->m_Type != point->m_Value.m_Type)) {
      wrintf("VireveVA interval change detected!\r\nCleaning file...\r\n");
      RemoveHistoryFile(&h);
      continue;
    }
    // 1 means that the file was just created and is empty: it needs a header before samples can go
    // in.
    if (rc == 1 && (rc = VireveVA_Create(h, wall, interval, point->m_Value.m_Type)) != 0) {
      wrintf("VireveVA_Create: %i\r\n", rc);
      VireveVA_DisposePtr(&h);
      return rc;
    }
    // Set on success alone, together with the first log time; on the error paths the point gets no
    // history.
    point->m_History = h;
    point->m_NextLog = NextSample(h, wall);
    return 0;
  }
  return -4;
}

}  // namespace

// Brings the history in line with "log_enabled" and "log_interval". Switching the log off closes
// the file but keeps it, while a new interval deletes it and starts another.
void Z2UR_Setup(Z2UR* point, uint64_t wall) {
  json_t* enabled = json_object_get(point->m_Data, "log_enabled");
  json_int_t interval = json_integer_value(json_object_get(point->m_Data, "log_interval"));
  const bool on = json_is_true(enabled) && interval > 0;
  if (!on) {
    VireveVA_DisposePtr(&point->m_History);
    return;
  }
  if (point->m_History != nullptr) {
    // Same interval: the open file and m_NextLog stay as they are, so calling this again doesn't
    // disturb the logging.
    if (point->m_History->m_Interval == static_cast<uint64_t>(interval)) return;
    wrintf("VireveVA interval change detected!\r\nCleaning file...\r\n");
    RemoveHistoryFile(&point->m_History);
  }
  OpenHistory(point, static_cast<uint64_t>(interval), wall);
}

// ---- bindings -----------------------------------------------------------------------------

Z2UR_Connection* Z2UR_Connections_Add(Z2UR* point, const ComValue* id, uint32_t mode, uint8_t dynamic) {
  // Null when the point is full or memory is short. Doubles are not looked for here: the callers
  // search the list by id first.
  if (static_cast<int>(point->m_Connections.m_List.size()) >= Z2UR_MaxConnections) return nullptr;
  auto* c = new (std::nothrow) Z2UR_Connection();
  if (c == nullptr) return nullptr;
  c->m_Point = point;
  c->m_OtherId = *id;
  // A mode above Shared is stored as Static.
  c->m_Mode = mode > Z2UR_Mode_Shared ? Z2UR_Mode_Static : mode;
  c->m_Dynamic = dynamic;
  c->m_Events = Z2UR_Event_NewConnection;
  c->m_LocalLink = -1;
  point->m_Connections.m_List.push_back(c);
  return c;
}

// Takes the connection out of its point's list and frees it, so a loop over that list must not go
// on with the same iterator afterwards.
void Z2UR_Connection_Dispose(Z2UR_Connection* c) {
  Z2UR* point = c->m_Point;
  Z2URDevice* device = point->m_Device;
  auto& list = point->m_Connections.m_List;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == c) {
      list.erase(list.begin() + static_cast<long>(i));
      break;
    }
  }
  wrintf("Z2UR_Connection_Dispose %s\r\n", point->m_IdText);
  if (device->m_SessionB != nullptr) dIdeSession_RemoveCallbacks(device->m_SessionB, c);
  // Gives back the count held on the linked point's slot, which may be the last thing keeping that
  // slot from being reused.
  ReleaseSlot(device, c->m_LocalLink);
  delete c;
}

void Z2UR_Connections_Dispose(Z2UR* point) {
  while (!point->m_Connections.m_List.empty()) Z2UR_Connection_Dispose(point->m_Connections.m_List.back());
}

namespace {

// "id" as the bare UUID text or as a UUID value text.
bool ParseOtherId(const char* text, ComValue* out) {
  uint8_t bytes[uuid_OutputSize];
  // The bare text is tried first; anything else must parse as a value of type UUID. The -30 below
  // is used in the log when the text parsed but has another type.
  if (uuid_Validate(text) && uuid_Parse(bytes, text) == 0) {
    ComValue_SetUUID(out, bytes);
    return true;
  }
  int rc = ComValue_Parse(text, out);
  if (rc <= 0 || out->m_Type != ComValue_Type_UUID) {
    wrintf("Warning! Failed to parse ComValue \"%s\" for Z2UR connection! ComValue_Parse returned errorcode %i", text,
           rc <= 0 ? rc : -30);
    return false;
  }
  return true;
}

Z2UR_Connection* FindConnection(Z2UR* point, const ComValue* id) {
  for (Z2UR_Connection* c : point->m_Connections.m_List)
    if (ComValue_Compare(&c->m_OtherId, id) == 0) return c;
  return nullptr;
}

// One element of a binding list. 1 when it changed something.
int ApplyBinding(Z2UR* point, json_t* element) {
  const char* text = json_string_value(json_object_get(element, "id"));
  ComValue id{};
  if (text == nullptr || !ParseOtherId(text, &id)) return 0;
  json_t* m = json_object_get(element, "mode");
  // Only the integer 1 means shared; a missing mode, another number or another JSON type gives
  // static.
  uint32_t mode = json_is_integer(m) && json_integer_value(m) == 1 ? Z2UR_Mode_Shared : Z2UR_Mode_Static;
  Z2UR_Connection* c = FindConnection(point, &id);
  if (c == nullptr) return Z2UR_Connections_Add(point, &id, mode, 0) != nullptr ? 1 : 0;
  // A connection made by a remote event becomes a configured one when the list names it, and that
  // counts as a change because StaticList will now include it.
  int changed = c->m_Dynamic ? 1 : 0;
  // Taking the mark off saves the connection from the sweep in Z2UR_Connections_SetList. If an id
  // appears twice, the second element finds the same connection and its mode stays.
  c->m_Marked = 0;
  c->m_Dynamic = 0;
  if (c->m_Mode != mode) {
    wrintf("Mode changed to: %u\r\n", mode);
    c->m_Mode = mode;
    changed = 1;
  }
  return changed;
}

json_t* StaticList(Z2UR* point) {
  json_t* list = json_array();
  char text[uuid_TextLength + 1];
  for (Z2UR_Connection* c : point->m_Connections.m_List) {
    // Dynamic connections come from events and are not configuration, so they are kept out of the
    // stored list.
    if (c->m_Dynamic || c->m_OtherId.m_Type != ComValue_Type_UUID) continue;
    uuid_ToString(c->m_OtherId.m_Value.uuid, text);
    json_array_append_new(list, json_pack("{s:s, s:i}", "id", text, "mode", static_cast<int>(c->m_Mode)));
  }
  return list;
}

}  // namespace

// Mark and sweep: all present connections are marked, those named in the list lose the mark, and
// the rest are disposed of, dynamic ones included. A list that is no array therefore removes them
// all.
int Z2UR_Connections_SetList(Z2UR* point, json_t* list, int initial) {
  for (Z2UR_Connection* c : point->m_Connections.m_List) c->m_Marked = 1;
  int changed = 0;
  size_t i;
  json_t* element;
  if (json_is_array(list)) {
    json_array_foreach(list, i, element) {
      if (json_is_object(element)) changed |= ApplyBinding(point, element);
    }
  }
  auto& connections = point->m_Connections.m_List;
  // Runs from the end, so an erase moves only entries that were already looked at.
  for (size_t k = connections.size(); k-- > 0;) {
    if (k < connections.size() && connections[k]->m_Marked) {
      Z2UR_Connection_Dispose(connections[k]);
      changed = 1;
    }
  }
  // Goes over the points in all slots, not just this one, and runs even when nothing changed.
  for (auto& s : point->m_Device->m_Slots) {
    if (s.m_Point == nullptr) continue;
    for (Z2UR_Connection* c : s.m_Point->m_Connections.m_List)
      if (c->m_Dynamic) c->m_Cleared = 1;
  }
  // While loading, the list is the one already in m_Data, so it is neither written back nor
  // reported. Otherwise "con" is rebuilt from the connections that exist now, which leaves out
  // elements that could not be applied.
  if (changed && !initial) {
    json_object_set_new(point->m_Data, "con", StaticList(point));
    Z2UR_SetEvent(point, Z2UR_Event_DataChanged);
  }
  return changed;
}
