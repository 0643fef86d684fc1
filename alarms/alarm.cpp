// One alarm's record and its file: reading (json-parser, every member checked), writing
// (the fixed layout, strings JSON-escaped) through the atomic helper.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "alarms/alarms.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/json_extend.hpp"
#include "foundation/jsontext.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

namespace {

// Clears what wAlarm_Read can fill, along with the sent marks and the deadline, but leaves the
// registry, UUID and file path alone. wAlarm_Initialize relies on that when it calls this a second
// time after a failed read and then still uses m_FilePath.
void Reset(wAlarm* a) {
  a->m_Priority = 0;
  a->m_Path.clear();
  a->m_Title.clear();
  a->m_Description.clear();
  a->m_Delay = 0;
  a->m_Active = a->m_State = a->m_Signed = a->m_Blocked = 0;
  a->m_AlarmSent = a->m_ReturnSent = 0;
  a->m_Counter = 0;
  a->m_Deadline = 0;
  a->m_TextCut = 0;
}

// Gives null for a name that is not found, so the readers below need one test for a missing member
// and one for its type.
const json_value* Member(const json_value* root, const char* name) {
  json_value* v = nullptr;
  return json_extend_getNodeByName(root, name, &v) == 0 ? v : nullptr;
}

// A string member, cut to the bound and repaired to valid UTF-8. 0 taken; 1 missing,
// of another kind, or changed on the way.
int ReadText(wAlarm* a, const json_value* root, const char* name, std::string* out) {
  const json_value* v = Member(root, name);
  if (v == nullptr || v->type != json_string) return 1;
  const size_t n = JsonText_CutUtf8(v->u.string.ptr, v->u.string.length, wAlarm_TextMax);
  out->assign(v->u.string.ptr, n);
  const size_t repaired = JsonText_RepairUtf8(out);
  // A 5000-byte title gives n of at most 4096, which differs from its length, so m_TextCut is set
  // and 1 returned. The shortened text is already in *out by then: 1 does not mean that nothing
  // was stored.
  if (n == v->u.string.length && repaired == 0) return 0;
  a->m_TextCut = 1;
  return 1;
}

// A non-negative integer member below `limit`. 0 taken; 1 missing or invalid.
int ReadCount(const json_value* root, const char* name, uint64_t limit, uint64_t* out) {
  const json_value* v = Member(root, name);
  // The limit itself is excluded: with 255, a value of 254 is taken and 255 refused. On refusal
  // *out stays untouched. A number written as 3.0 is not json_integer and is refused too.
  if (v == nullptr || v->type != json_integer || v->u.integer < 0 ||
      static_cast<uint64_t>(v->u.integer) >= limit)
    return 1;
  *out = static_cast<uint64_t>(v->u.integer);
  return 0;
}

int ReadFlag(const json_value* root, const char* name, uint8_t* out) {
  const json_value* v = Member(root, name);
  if (v == nullptr || v->type != json_boolean) return 1;
  *out = v->u.boolean ? 1 : 0;
  return 0;
}

// The file's bytes, at most wAlarm_FileMax. 0; 1 absent; -1 unreadable or too large.
int ReadBytes(const char* path, std::string* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return errno == ENOENT ? 1 : -1;
  char chunk[8192];
  size_t n;
  bool bad = false;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    // Tested before appending, so *out never grows past wAlarm_FileMax. A file of exactly that
    // size is accepted; one more byte makes it fail.
    if (out->size() + n > wAlarm_FileMax) {
      bad = true;
      break;
    }
    out->append(chunk, n);
  }
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it must be asked before fclose.
  if (ferror(f)) bad = true;
  fclose(f);
  return bad ? -1 : 0;
}

void Appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string* out, const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, which can exceed the buffer, so the count is held to
  // the 255 characters really there. The longest line wAlarm_Write formats here is about 122
  // characters; the unbounded texts go through JsonText_AppendEscaped instead.
  if (n > 0) out->append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

const char* TrueFalse(uint8_t v) { return v ? "true" : "false"; }

}  // namespace

// Expects a record that has just been Reset: a missing or invalid member keeps the value already
// in the field and only lowers the result to Incomplete, while the remaining members are still
// read.
int wAlarm_Read(wAlarm* a, const char* text, size_t length) {
  json_settings settings{};
  char error[json_error_max];
  json_value* root = json_parse_ex(&settings, text, length, error);
  if (root == nullptr || root->type != json_object) {
    if (root != nullptr) json_value_free(root);
    return wAlarm_Read_NotJSON;
  }
  int result = wAlarm_Read_Complete;
  const json_value* version = Member(root, "version");
  // A version of another type, such as the string "1", counts as wrong too, while a missing one
  // only makes the result Incomplete. This is decided before the first field is stored.
  if (version != nullptr && !(version->type == json_integer && version->u.integer == wAlarm_FileVersion)) {
    json_value_free(root);
    return wAlarm_Read_WrongVersion;
  }
  if (version == nullptr) result = wAlarm_Read_Incomplete;
  uint64_t n = 0;
  if (ReadCount(root, "priority", wAlarm_PriorityLimit, &n) == 0) a->m_Priority = static_cast<uint8_t>(n);
  else result = wAlarm_Read_Incomplete;
  if (ReadText(a, root, "path", &a->m_Path) != 0) result = wAlarm_Read_Incomplete;
  if (ReadText(a, root, "title", &a->m_Title) != 0) result = wAlarm_Read_Incomplete;
  if (ReadText(a, root, "description", &a->m_Description) != 0) result = wAlarm_Read_Incomplete;
  // The limit is exclusive, so it has to be one above UINT32_MAX to admit 4294967295. The sum is
  // made in 64 bits because in 32 bits it would wrap to 0 and refuse every value.
  if (ReadCount(root, "delay", uint64_t{UINT32_MAX} + 1, &n) == 0) a->m_Delay = static_cast<uint32_t>(n);
  else result = wAlarm_Read_Incomplete;
  if (ReadFlag(root, "active", &a->m_Active) != 0) result = wAlarm_Read_Incomplete;
  if (ReadFlag(root, "state", &a->m_State) != 0) result = wAlarm_Read_Incomplete;
  if (ReadFlag(root, "signed", &a->m_Signed) != 0) result = wAlarm_Read_Incomplete;
  if (ReadFlag(root, "blocked", &a->m_Blocked) != 0) result = wAlarm_Read_Incomplete;
  if (ReadCount(root, "counter", uint64_t{UINT32_MAX} + 1, &n) == 0) a->m_Counter = static_cast<uint32_t>(n);
  else result = wAlarm_Read_Incomplete;
  json_value_free(root);
  // A delay that was pending is not resumed: its condition counts as gone.
  if (!a->m_Active && a->m_State) {
    // With the flag at 0, a block whose input is still true sees a difference in Logics_Alarm_Work
    // and reports the condition anew. The Incomplete result also makes Attach rewrite the file.
    a->m_State = 0;
    result = wAlarm_Read_Incomplete;
  }
  return result;
}

// On success the caller owns *out, which is not yet in the registry's list. NoMemory also stands
// for a null argument or a text that is not a UUID. Positive results still deliver an alarm;
// negative ones leave *out null.
int wAlarm_Initialize(wAlarms* registry, const char* uuidText, uint8_t internal, wAlarm** out) {
  *out = nullptr;
  uint8_t parsed[uuid_OutputSize];
  if (registry == nullptr || uuidText == nullptr || uuid_Parse(parsed, uuidText) != 0) return wAlarm_Read_NoMemory;
  auto* a = new (std::nothrow) wAlarm{};
  if (a == nullptr) return wAlarm_Read_NoMemory;
  a->m_Registry = registry;
  std::memcpy(a->m_Uuid, parsed, 16);
  // The text is rebuilt from the parsed bytes, so the file name follows the spelling of
  // uuid_ToString and not that of the caller.
  uuid_ToString(parsed, a->m_UuidText);
  a->m_Internal = internal;
  a->m_FilePath = registry->m_Folder + (internal ? "/internal" : "") + "/" + a->m_UuidText + ".json";
  Reset(a);
  std::string text;
  int rc = ReadBytes(a->m_FilePath.c_str(), &text);
  int result;
  if (rc == 1) {
    result = wAlarm_Read_Absent;
  } else {
    // A file that cannot be read or is too large is handled like broken JSON: it is set aside and
    // the alarm starts with defaults.
    result = rc == 0 ? wAlarm_Read(a, text.data(), text.size()) : wAlarm_Read_NotJSON;
    // The file is neither moved nor rewritten here, so data in another version's format stays as
    // it was.
    if (result == wAlarm_Read_WrongVersion) {
      wAlarm_Dispose(a);
      return result;
    }
    if (result == wAlarm_Read_NotJSON) {
      // The bytes stay for the integrator; the alarm starts afresh.
      Reset(a);
      AtomicFile_SetAside(a->m_FilePath.c_str());
    } else if (a->m_TextCut) {
      // The next write keeps only the cut text: the original stays beside it.
      AtomicFile_SetAside(a->m_FilePath.c_str());
      // Must follow the set-aside: saving first would replace the original bytes with the cut
      // text.
      wAlarm_Save(a);
    }
  }
  *out = a;
  return result;
}

// Writes each member that wAlarm_Read looks for. The deadline and the sent marks are left out, so
// they do not survive a restart.
void wAlarm_Write(const wAlarm* a, std::string* out) {
  out->clear();
  out->reserve(256 + a->m_Path.size() + a->m_Title.size() + a->m_Description.size());
  Appendf(out, "{\r\n\t\"version\":%u,\r\n\t\"priority\":%u,\r\n\t\"path\":\"", wAlarm_FileVersion,
          static_cast<unsigned>(a->m_Priority));
  JsonText_AppendEscaped(out, a->m_Path.data(), a->m_Path.size());
  out->append("\",\r\n\t\"title\":\"");
  JsonText_AppendEscaped(out, a->m_Title.data(), a->m_Title.size());
  out->append("\",\r\n\t\"description\":\"");
  JsonText_AppendEscaped(out, a->m_Description.data(), a->m_Description.size());
  Appendf(out, "\",\r\n\t\"delay\":%u,\r\n\t\"active\":%s,\r\n\t\"state\":%s,\r\n\t\"signed\":%s,\r\n\t\"blocked\":%s,"
          "\r\n\t\"counter\":%u\r\n}",
          a->m_Delay, TrueFalse(a->m_Active), TrueFalse(a->m_State), TrueFalse(a->m_Signed), TrueFalse(a->m_Blocked),
          a->m_Counter);
}

int wAlarm_Save(wAlarm* a) {
  std::string text;
  wAlarm_Write(a, &text);
  int rc = AtomicFile_Write(a->m_FilePath.c_str(), text.data(), text.size());
  // The file is in place even when the folder could not be synced.
  if (rc == AtomicFile_ErrSyncDir) rc = 0;
  if (rc != 0) {
    // The alarm keeps its state in memory; the next change tries again.
    wrintf("wAlarm_Save(%s): %i\r\n", a->m_FilePath.c_str(), rc);
    // The registry can be null here, because a block keeps its alarm after the registry has
    // stopped.
    if (a->m_Registry != nullptr) a->m_Registry->m_SaveFailures++;
  }
  a->m_LastSave = rc;
  return rc;
}

// Does not take the record out of a registry's list. A listed alarm must be unregistered first, or
// the list keeps a dangling pointer.
void wAlarm_Dispose(wAlarm* a) {
  if (a == nullptr) return;
  wrintf("wAlarm_Dispose(%s);\r\n", a->m_Title.c_str());
  delete a;
}
