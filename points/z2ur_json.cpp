// The JSON methods of the point service: discovery, lists, bindings, point settings, the
// change log and signed remote writes.
#include <cstdio>
#include <cstring>
#include <string>

#include "dide/message.hpp"
#include "foundation/clock.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"
#include "foundation/wstring.hpp"
#include "points/z2ur.hpp"

namespace {

// Wall-clock milliseconds, from the host's hook when one is set and from SystemTimeMS otherwise.
// Change-log stamps and the deadlines of timed writes both come from here, so the two stay on the
// same clock.
uint64_t WallNow() { return g_Z2URHost.m_WallClockMS != nullptr ? g_Z2URHost.m_WallClockMS() : SystemTimeMS(nullptr); }

// One row of the GetList answer. json_pack copies its strings, so the text Z2UR_ValueText leaves
// in the local buffer need not outlive the call. The caller owns the returned object.
json_t* Summary(Z2UR* p) {
  char value[300];
  return json_pack("{s:s, s:s, s:i, s:s, s:s, s:b}", "id", p->m_IdText, "path", jansson_readString(p->m_Data, "path"),
                   "dir", p->m_Direction, "value", Z2UR_ValueText(&p->m_Value, value, sizeof value), "unit",
                   jansson_readString(p->m_Data, "unit"), "writable", Z2UR_GetWritable(p));
}

// Starts from a deep copy of the stored settings, so the live fields laid over it never reach
// p->m_Data and are not saved with the point. SetPoint answers with it as well, which shows the
// caller the settings as they stand after the change.
json_t* Details(Z2UR* p, bool withLog) {
  json_t* out = json_deep_copy(p->m_Data);
  char value[300];
  json_object_set_new(out, "id", json_string(p->m_IdText));
  json_object_set_new(out, "path", json_string(jansson_readString(p->m_Data, "path")));
  json_object_set_new(out, "dir", json_integer(p->m_Direction));
  json_object_set_new(out, "value", json_string(Z2UR_ValueText(&p->m_Value, value, sizeof value)));
  json_object_set_new(out, "unit", json_string(jansson_readString(p->m_Data, "unit")));
  json_object_set_new(out, "writable", json_boolean(Z2UR_GetWritable(p)));
  if (withLog) {
    // A setting that is absent or of the wrong type is reported as its default, so a reader finds
    // a boolean and an integer here whatever the stored data holds. The stored data itself is left
    // as it is.
    if (!json_is_boolean(json_object_get(out, "log_enabled"))) json_object_set_new(out, "log_enabled", json_false());
    if (!json_is_integer(json_object_get(out, "log_interval"))) json_object_set_new(out, "log_interval", json_integer(0));
  }
  return out;
}

// Points below remote scope are left out, the same limit OnLoadList applies to the binary list.
// The "o" in json_pack takes over the reference to the list, so it must not be released here.
int GetList(Z2URDevice* d, json_t** out) {
  json_t* list = json_array();
  for (auto& s : d->m_Slots)
    if (s.m_Point != nullptr && s.m_Point->m_Scope >= Z2UR_Scope_Remote) json_array_append_new(list, Summary(s.m_Point));
  *out = json_pack("{s:i, s:o}", "version", 1, "list", list);
  return 0;
}

int GetBindings(Z2URDevice* d, json_t** out) {
  json_t* list = json_array();
  char other[uuid_TextLength + 1];
  for (auto& s : d->m_Slots) {
    Z2UR* p = s.m_Point;
    // Bindings are shown from local scope upward, a wider choice than in GetList. A point without
    // connections gets no entry at all rather than an empty inner list.
    if (p == nullptr || p->m_Scope < Z2UR_Scope_Local || p->m_Connections.m_List.empty()) continue;
    json_t* inner = json_array();
    for (Z2UR_Connection* c : p->m_Connections.m_List) {
      uuid_ToString(c->m_OtherId.m_Value.uuid, other);
      json_array_append_new(inner, json_pack("{s:s, s:i, s:b}", "id", other, "mode", static_cast<int>(c->m_Mode),
                                             "dynamic", c->m_Dynamic != 0));
    }
    json_array_append_new(list, json_pack("{s:s, s:o}", "initiator", p->m_IdText, "list", inner));
  }
  *out = json_pack("{s:i, s:o}", "version", 1, "list", list);
  return 0;
}

// Works through the list entry by entry: one that is malformed or names an unknown point is
// skipped and the rest still take effect. A result of 0 therefore means the list was readable, not
// that each entry was applied; -1 means there was no list.
int SetBindings(Z2URDevice* d, json_t* request, json_t** out) {
  json_t* list = json_object_get(request, "list");
  if (!json_is_array(list)) return -1;
  size_t i;
  json_t* element;
  json_array_foreach(list, i, element) {
    const char* idText = json_string_value(json_object_get(element, "initiator"));
    json_t* inner = json_object_get(element, "list");
    if (idText == nullptr || !json_is_array(inner)) continue;
    wrintf("Z2UR: idStr = %s OK", idText);
    Z2UR* p = Z2URDevice_FindText(d, idText);
    if (p == nullptr) continue;
    wrintf("Z2UR: id = %s OK", p->m_IdText);
    // The bindings are set by the call inside this log statement's arguments. Removing the log
    // line would also stop them from being set.
    wrintf("Z2UR: Z2UR_SetBindings = %i", Z2UR_Connections_SetList(p, inner, 0));
  }
  *out = json_object();
  return 0;
}

// "id" of a request as a registered point: 0, or -1 missing, -2 unparsable, -3 not found.
int RequestPoint(Z2URDevice* d, json_t* request, Z2UR** out) {
  const char* text = json_string_value(json_object_get(request, "id"));
  if (text == nullptr) return -1;
  uint8_t bytes[uuid_OutputSize];
  // The parsed bytes serve as a check here and are then dropped, since the lookup below goes by
  // the text. The separate code lets a caller tell a malformed id from a well-formed one that is
  // not registered.
  if (!uuid_Validate(text) || uuid_Parse(bytes, text) != 0) return -2;
  *out = Z2URDevice_FindText(d, text);
  return *out != nullptr ? 0 : -3;
}

int GetPoint(Z2URDevice* d, json_t* request, json_t** out) {
  Z2UR* p = nullptr;
  int rc = RequestPoint(d, request, &p);
  if (rc != 0) return rc;
  *out = Details(p, true);
  return 0;
}

// Changes the two history settings of a point and answers with its details. The request codes of
// RequestPoint pass through unchanged; -4 is added for an interval out of range.
int SetPoint(Z2URDevice* d, json_t* request, json_t** out) {
  wrintf("SetPoint\r");
  // json_dumps allocates the text, so it is freed right after logging, and it may be null on
  // failure, hence the fallback to an empty string. Freeing null does nothing.
  char* text = json_dumps(request, JSON_COMPACT);
  wrintf("Z2UR: %s", text != nullptr ? text : "");
  free(text);
  Z2UR* p = nullptr;
  int rc = RequestPoint(d, request, &p);
  if (rc != 0) return rc;
  json_t* enabled = json_object_get(request, "log_enabled");
  json_t* interval = json_object_get(request, "log_interval");
  // Both settings must be present with the right type, otherwise nothing is stored and the call
  // simply returns the present details. A request holding the id alone thus behaves like GetPoint.
  if (json_is_boolean(enabled) && json_is_integer(interval)) {
    // The range is tested before anything is stored, so a refused request leaves the point
    // untouched. It applies when logging is being switched on; a request that switches it off may
    // carry an interval of 0.
    const json_int_t ms = json_integer_value(interval);
    wrintf("enabled: %s, interval: %i\r\n", json_is_true(enabled) ? "True" : "False", static_cast<int>(ms));
    // A sampling period the history can keep up with for years without filling the disk.
    if (json_is_true(enabled) && (ms < Z2UR_MinLogIntervalMs || ms > Z2UR_MaxLogIntervalMs)) return -4;
    json_t* stored = json_object_get(p->m_Data, "log_enabled");
    // A missing or non-boolean stored value counts as different, so the first request writes it.
    // The event is what StepSave looks for in a later pass before it runs Z2UR_Setup and saves the
    // point.
    if (!json_is_boolean(stored) || json_is_true(stored) != json_is_true(enabled)) {
      json_object_set_new(p->m_Data, "log_enabled", json_boolean(json_is_true(enabled)));
      Z2UR_SetEvent(p, Z2UR_Event_DataChanged);
    }
    Z2UR_SetData_Integer(p, "log_interval", ms);
  }
  *out = Details(p, true);
  return 0;
}

// Asks the host to transfer a point's change log and reports how far that is. Results: 0 done with
// a url, 2 sending with progress, 3 no local file, 1 for a state not handled below, -1 bad id, -2
// transfer not opened, -3 transfer error. The id is not looked up, so the point need not be
// registered.
int GetChangeLog(Z2URDevice* d, json_t* request, json_t** out) {
  wrintf("GetChangeLog\r");
  const char* text = json_string_value(json_object_get(request, "id"));
  uint8_t bytes[uuid_OutputSize];
  // Only a parsed id names the file.
  if (text == nullptr || !uuid_Validate(text) || uuid_Parse(bytes, text) != 0) return -1;
  char path[1100];
  // The file name comes from the text that uuid_Parse leaves behind the 16 binary bytes, not from
  // the request's own string. It has to match the name WriteChangeLog builds from m_IdText.
  snprintf(path, sizeof path, "%s/write/%s.log", d->m_Folder.m_Str, reinterpret_cast<const char*>(bytes + 16));
  wrintf("path: \"%s\"\r\n", path);
  Z2UR_FileStatus status{};
  // Without a host hook the transfer counts as failed and ends in -2. The status starts zeroed, so
  // the fields read below are defined even if the hook leaves some of them alone.
  int rc = g_Z2URHost.m_FileTransferOpen != nullptr
               ? g_Z2URHost.m_FileTransferOpen(g_Z2URHost.m_FileTransferContext, path, &status)
               : -1;
  wrintf("dartClient_OpenFile: %i", rc);
  if (rc != 0) return -2;
  int code = 1;
  json_t* result = json_pack("{s:i, s:i}", "version", 1, "state", static_cast<int>(status.m_State));
  if (status.m_State == Z2UR_Transfer_Sending) {
    json_object_set_new(result, "progress", json_real(status.m_Progress));
    code = 2;
  } else if (status.m_State == Z2UR_Transfer_Done) {
    // The url is a fixed array filled by the host. Ending it here keeps json_string inside the
    // array even when the host used its full length.
    status.m_Url[sizeof status.m_Url - 1] = '\0';
    json_object_set_new(result, "url", json_string(status.m_Url));
    code = 0;
  } else if (status.m_State == Z2UR_Transfer_NoLocalFile) {
    code = 3;
  } else if (status.m_State == Z2UR_Transfer_Error) {
    code = -3;
  }
  wrintf("GetChangeLog: %i", code);
  *out = result;
  return code;
}

// ---- write ----------------------------------------------------------------------------------

// A value text that cannot break a change-log line.
std::string Escaped(const char* text) {
  // The backslash is escaped along with the separators, so a reader can undo the result without
  // ambiguity. For example the text a,b becomes a\,b and stays one field of the comma-separated
  // line.
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    switch (*c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case ',': out += "\\,"; break;
      default: out += *c;
    }
  }
  return out;
}

// Appends one line to the point's log: seconds, old value, new value, signer, requested time. The
// new value is read from p->m_Value, so the caller has to store it before calling and pass the
// former one as old.
int WriteChangeLog(Z2UR* p, const ComValue* old, const uint8_t signer[16], uint64_t time) {
  uint32_t seconds = static_cast<uint32_t>(WallNow() / 1000);
  // A clock that went back is logged and the line is still written, so lines in the file are in
  // order of writing and not necessarily in order of time.
  if (seconds < p->m_LastWriteSeconds) wrintf("Warning! SystemTime har been reversed!\r");
  p->m_LastWriteSeconds = seconds;
  char oldText[300], newText[300], signerText[uuid_TextLength + 1], path[1100];
  uuid_ToString(signer, signerText);
  wString line{};
  wString_Initialize(&line, 256);
  // A change from 20 to 25 for one minute gives a line such as 1000,20,25,signer,60000. The
  // temporary strings made by Escaped live until the end of this statement, which is long enough
  // for the formatting call but no longer.
  wString_sprintf(&line, "%u,%s,%s,%s,%lu\r\n", seconds, Escaped(Z2UR_ValueText(old, oldText, sizeof oldText)).c_str(),
                  Escaped(Z2UR_ValueText(&p->m_Value, newText, sizeof newText)).c_str(), signerText,
                  static_cast<unsigned long>(time));
  snprintf(path, sizeof path, "%s/write/%s.log", p->m_Device->m_Folder.m_Str, p->m_IdText);
  int rc = wString_AppendToFile(&line, path);
  wString_Dispose(&line);
  if (rc != 0) {
    wrintf("wString_AppendToFile(%s): %i", path, rc);
    wrintf("Z2UR_WriteChangeLog: %i", -1);
    return -1;
  }
  return 0;
}

// Step 4: a timed write remembers what to restore, an untimed one forgets it.
void ArmTimer(Z2UR* p, const ComValue* value, uint64_t time) {
  // Time 0 marks the timer as off, in memory and in the stored data. Clearing both keeps an
  // earlier deadline from restoring an old value over this untimed write.
  if (time == 0) {
    p->m_TimerTime = 0;
    ComValue_Clear(&p->m_TimerValue);
    Z2UR_SetData_String(p, "timer_value", "");
    Z2UR_SetData_Integer(p, "timer_time", 0);
    return;
  }
  // The new value equals both the present and the remembered one, so restoring would change
  // nothing. A timer already running keeps its deadline.
  if (ComValue_Compare(value, &p->m_Value) == 0 && ComValue_Compare(value, &p->m_TimerValue) == 0) return;
  char text[300];
  // This must run before WriteValue replaces m_Value, since the present value is what gets
  // remembered. With 20 in the point, a write of 25 for 60000 ms stores 20 and a deadline of now
  // plus 60000; StepTimer puts 20 back once the wall clock reaches it.
  p->m_TimerValue = p->m_Value;
  p->m_TimerTime = WallNow() + time;
  Z2UR_SetData_String(p, "timer_value", Z2UR_ValueText(&p->m_TimerValue, text, sizeof text));
  Z2UR_SetData_Integer(p, "timer_time", static_cast<json_int_t>(p->m_TimerTime));
}

// Steps 3 to 5 of a write whose signer may write.
int WriteValue(Z2URDevice* d, json_t* request, const uint8_t signer[16]) {
  const char* idText = json_string_value(json_object_get(request, "id"));
  const char* valueText = json_string_value(json_object_get(request, "value"));
  json_t* t = json_object_get(request, "time");
  // The time may be left out, but when present it has to be a number. Text such as "60" is refused
  // rather than read as 60.
  if (idText == nullptr || valueText == nullptr || (t != nullptr && !json_is_number(t))) return Z2UR_Write_BadArgs;
  const double ms = t != nullptr ? json_number_value(t) : 0.0;
  // An absent, zero or negative time becomes 0, which ArmTimer takes as an untimed write. Larger
  // numbers are converted with Z2UR_MaxLogIntervalMs * 12 handed over as the limit.
  const uint64_t time = ms > 0 ? ComValue_DoubleToUInt64(ms, 0, Z2UR_MaxLogIntervalMs * 12, 0) : 0;
  wrintf("Z2UR: SET %s = %s", Escaped(idText).c_str(), Escaped(valueText).c_str());
  uint8_t bytes[uuid_OutputSize];
  if (!uuid_Validate(idText) || uuid_Parse(bytes, idText) != 0) return Z2UR_Write_BadId;
  ComValue parsed{};
  if (ComValue_Parse(valueText, &parsed) <= 0) return Z2UR_Write_BadValue;
  Z2UR* p = Z2URDevice_FindText(d, idText);
  if (p == nullptr) return Z2UR_Write_NotFound;
  // Scope is checked ahead of the writable flag, so a point kept local reports that reason even
  // when it is also read-only.
  if (p->m_Scope < Z2UR_Scope_Remote) return Z2UR_Write_LocalOnly;
  if (!Z2UR_GetWritable(p)) return Z2UR_Write_NotWritable;
  ComValue value{};
  if (Z2UR_ConvertValue(p->m_Value.m_Type, &parsed, &value) != 0) return Z2UR_Write_BadValue;  // only its own type
  ArmTimer(p, &value, time);
  if (ComValue_Compare(&value, &p->m_Value) == 0) return Z2UR_Write_NotWritable;
  // The old value is copied before the assignment because the change log needs both. The
  // notification and the events follow the log entry, so listeners hear of a change after it has
  // been recorded.
  const ComValue old = p->m_Value;
  p->m_Value = value;
  if (WriteChangeLog(p, &old, signer, time) != 0) return Z2UR_Write_NotWritable;
  p->m_NotifyPending = 1;
  Z2UR_SetEvent(p, Z2UR_Event_ValueChanged | Z2UR_Event_Written);
  return 0;
}

// Signed remote write: the signature must have been validated, then the signer needs the write
// right, then WriteValue does the rest. The signer is also what goes into the change log, so it is
// passed on.
int Write(Z2URDevice* d, ComMessage* m, json_t* request, json_t** out) {
  // Without a validated signature the request is logged and dropped: 0 is returned, but *out stays
  // unset, unlike after a successful write, which sets an empty object.
  if (!m->cryptography.RSA_Validated) {
    ComMessage_Print(">Z2URDevice_JSONMessageReceived<", m);
    wrintf("Method: \"%s\"\r\n", "write");
    return 0;
  }
  if (!Z2UR_RightsAllowWrite(d->m_Rights.m_Str, m->signer)) return Z2UR_Write_NoRight;
  int rc = WriteValue(d, request, m->signer);
  if (rc == 0) *out = json_object();
  return rc;
}

}  // namespace

// Dispatches by method name. Failures come back as the nonzero codes of the individual methods. An
// unknown method, or one that is not a string, returns 0 with *out untouched, so 0 by itself
// doesn't prove that something was done.
int Z2URDevice_JSONMessageReceived(void* context, ComMessage* m, json_t* request, json_t** out) {
  auto* d = static_cast<Z2URDevice*>(context);
  const char* method = m->method.m_Type == ComValue_Type_STRING ? m->method.m_Value.string : nullptr;
  if (d == nullptr || method == nullptr) return 0;
  const std::string name = method;
  if (name == "Discover") {
    *out = json_pack("{s:i, s:s}", "version", 1, "name", d->m_Name.m_Str);
    return 0;
  }
  if (name == "Highspeed") {
    if (d->m_HighspeedSince == 0) wrintf("Z2UR: Highspeed enabled");
    // Each request restarts the highspeed period from the present time. Zero means off, so a
    // request that arrives while m_Now is still 0 stores 1 instead; otherwise it would have no
    // effect.
    d->m_HighspeedSince = d->m_Now != 0 ? d->m_Now : 1;
    return 0;
  }
  if (name == "GetList") return GetList(d, out);
  if (name == "GetBindings") return GetBindings(d, out);
  if (name == "SetBindings") return SetBindings(d, request, out);
  if (name == "GetPoint") return GetPoint(d, request, out);
  if (name == "SetPoint") return SetPoint(d, request, out);
  if (name == "GetChangeLog") return GetChangeLog(d, request, out);
  if (name == "write") return Write(d, m, request, out);
  ComMessage_Print(">Z2URDevice_JSONMessageReceived<", m);
  wrintf("Method: \"%s\"\r\n", method);
  return 0;
}
