/*
 * Gives blocks typed access to their configured values, their stored values and the time.
 * Configured values are looked up in layers, and the typed getters add conversion and range limits
 * on top of that one lookup. Stored values live in a JSON object that is loaded on first use and
 * then changed in memory, with flags marking it for a later write. JSON values handed out are
 * borrowed from the block's documents, so they must not be released by the caller.
 */
#include "logic/engine/block.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"
#include "foundation/linkedlist.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/binding.hpp"


// The match is exact and case-sensitive; null and unknown text both give None.
LogicsValueKind LogicsValueKind_Parse(const char* kind) {
  if (!kind) return LogicsValueKind_None;
  if (std::strcmp(kind, LOGICS_KIND_BOOL) == 0) return LogicsValueKind_BOOL;
  if (std::strcmp(kind, LOGICS_KIND_DEC) == 0) return LogicsValueKind_DEC;
  if (std::strcmp(kind, LOGICS_KIND_STRING) == 0) return LogicsValueKind_STRING;
  if (std::strcmp(kind, LOGICS_KIND_CARRIER_LINE) == 0) return LogicsValueKind_CARRIER_LINE;
  if (std::strcmp(kind, LOGICS_KIND_NETWORK_LINE) == 0) return LogicsValueKind_NETWORK_LINE;
  return LogicsValueKind_None;
}

// Accepts integers, reals and decimal text; booleans, null and containers give 0 and leave *out
// alone. "1e3" gives 1000, while "" and "5 " are refused.
int Logics_JSONToWLDEC(const json_t* value, double* out) {
  if (json_is_integer(value)) {
    *out = static_cast<double>(json_integer_value(value));
    return 1;
  }
  if (json_is_real(value)) {
    *out = json_real_value(value);
    return 1;
  }
  if (json_is_string(value)) {
    const char* s = json_string_value(value);
    // The two lengths differ when the string contains a NUL, which would hide the rest of the text
    // from strtod.
    size_t len = json_string_length(value);
    // Plain decimal notation only: no hex, no "nan"/"inf", nothing before or after.
    if (len == 0 || std::strlen(s) != len) return 0;
    char c = s[0];
    // strtod skips leading spaces by itself, so " 5" has to be refused here.
    if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9'))) return 0;
    // Stops what the first character lets through, such as "0x10", "-inf" or "+nan".
    for (size_t i = 0; i < len; ++i)
      if (s[i] == 'x' || s[i] == 'X' || s[i] == 'n' || s[i] == 'N' || s[i] == 'i' || s[i] == 'I') return 0;
    char* end = nullptr;
    double d = std::strtod(s, &end);
    // strtod must have used the whole text: "12abc" ends after the 2, and a lone "-" uses nothing.
    if (end != s + len) return 0;
    *out = d;
    return 1;
  }
  return 0;
}

// The result names the source: 3 the saved settings, 2 the default of a persistent value, 1 a
// plain constant, 0 nothing found. A persistent name hides a constant of the same name.
int LogicsBlock_GetConstant(LogicsBlock* block, const char* name, json_t** out) {
  *out = nullptr;
  if (!block || !name) return 0;
  if (json_is_object(block->m_Persistent)) {
    json_t* dflt = json_object_get(block->m_Persistent, name);
    if (dflt) {
      json_t* data = json_is_object(block->m_SettingsEntry) ? json_object_get(block->m_SettingsEntry, "data") : nullptr;
      if (json_is_object(data)) {
        json_t* v = json_object_get(data, name);
        // Once the block has saved data, that data alone counts: a name missing there is not
        // found, and the default is not used.
        if (!v) return 0;
        *out = v;
        return 3;
      }
      *out = dflt;
      return 2;
    }
  }
  if (json_is_object(block->m_Constants)) {
    json_t* v = json_object_get(block->m_Constants, name);
    if (v) {
      *out = v;
      return 1;
    }
  }
  return 0;
}

// Numbers count as true only above zero, so 0.5 gives 1 and -1 gives 0. On a result of 0 *out is
// unchanged, so a caller can preset its default.
int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* name, uint8_t* out) {
  json_t* v;
  int code = LogicsBlock_GetConstant(block, name, &v);
  if (code == 0) return 0;
  if (json_is_boolean(v)) {
    *out = json_is_true(v) ? 1 : 0;
  } else if (json_is_integer(v)) {
    *out = json_integer_value(v) > 0 ? 1 : 0;
  } else if (json_is_real(v)) {
    *out = json_real_value(v) > 0 ? 1 : 0;
  } else {
    return 0;
  }
  return code;
}

int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* name, int32_t* out) {
  json_t* v;
  int code = LogicsBlock_GetConstant(block, name, &v);
  if (code == 0) return 0;
  if (json_is_integer(v)) {
    json_int_t i = json_integer_value(v);
    // Clamped rather than wrapped: 3000000000 becomes 2147483647.
    if (i > INT32_MAX) i = INT32_MAX;
    if (i < INT32_MIN) i = INT32_MIN;
    *out = static_cast<int32_t>(i);
  } else if (json_is_real(v)) {
    // The limits are tested before the cast, since converting NaN or an out-of-range double to an
    // integer is undefined. 2.9 becomes 2.
    double d = json_real_value(v);
    if (std::isnan(d)) *out = 0;
    else if (d >= 2147483647.0) *out = INT32_MAX;
    else if (d <= -2147483648.0) *out = INT32_MIN;
    else *out = static_cast<int32_t>(d);
  } else {
    return 0;
  }
  return code;
}

// The text belongs to the JSON value and lives only as long as that value stays in its document.
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* name, const char** out) {
  json_t* v;
  int code = LogicsBlock_GetConstant(block, name, &v);
  if (code == 0 || !json_is_string(v)) return 0;
  *out = json_string_value(v);
  return code;
}

int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* name, double* out) {
  json_t* v;
  int code = LogicsBlock_GetConstant(block, name, &v);
  if (code == 0) return 0;
  double d;
  if (!Logics_JSONToWLDEC(v, &d)) return 0;
  *out = d;
  return code;
}

// Loads the storage document once; a missing file is not looked for again while the block
// lives (a later SetStorageValue starts a new object).
static void LogicsBlock_LoadStorage(LogicsBlock* block) {
  if (block->m_Storage || block->m_StorageLoaded) return;
  // Set before the attempt, so a failed load, or a block without an application, is not tried
  // again either.
  block->m_StorageLoaded = 1;
  if (!block->m_App || !block->m_App->m_Logics) return;
  json_t* doc = LogicsApp_GetBlockStorage(block->m_App->m_Logics, block->m_UuidText);
  if (doc && !json_is_object(doc)) {
    json_decref(doc);
    doc = nullptr;
  }
  block->m_Storage = doc;
}

// Takes over the reference to value on every path, failures included, so the caller must not
// release it afterwards.
int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* name, json_t* value, uint8_t saveNow) {
  if (!block || !name || !value) {
    json_decref(value);
    return -1;
  }
  LogicsBlock_LoadStorage(block);
  if (!block->m_Storage) {
    block->m_Storage = json_object();
    if (!block->m_Storage) {
      json_decref(value);
      return -1;
    }
  }
  // json_object_set_new checks the key is valid UTF-8 and releases the value when it refuses.
  if (json_object_set_new(block->m_Storage, name, value) != 0) return -1;
  // Only marks the change; nothing is written to disk here. A call without saveNow does not
  // withdraw an earlier request to save at once.
  block->m_StorageDirty = 1;
  if (saveNow) block->m_StorageSaveNow = 1;
  return 0;
}

int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* name, json_t** out) {
  *out = nullptr;
  if (!block || !name) return -1;
  LogicsBlock_LoadStorage(block);
  if (!block->m_Storage) {
    wrintf("LogicsBlock_GetStorageValue: %i", -1);
    return -1;
  }
  json_t* v = json_object_get(block->m_Storage, name);
  if (!v) {
    wrintf("LogicsBlock_GetStorageValue: %i", -2);
    return -2;
  }
  *out = v;
  return 0;
}

// Passes on the lookup's codes and adds -3 for a value that is there but is not a number.
int LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* name, double* out) {
  json_t* v;
  int rc = LogicsBlock_GetStorageValue(block, name, &v);
  if (rc != 0) return rc;
  double d;
  if (!Logics_JSONToWLDEC(v, &d)) return -3;
  *out = d;
  return 0;
}

void* LogicsApp_GetBlockByTypeAndName(LinkedList* blocks, uint32_t type, const char* name) {
  if (!blocks || !name) return nullptr;
  for (LinkedList_Node* n = blocks->m_First; n; n = n->m_Next) {
    LogicsBlock* b = static_cast<LogicsBlock*>(n->m_Value);
    if (!b || b->m_Type != type) continue;
    const char* text = nullptr;
    // Compares the block's "Name" constant, which may come from its saved settings. The first
    // match in list order wins, and its instance is returned, not the LogicsBlock.
    if (LogicsBlock_GetConstant_STRING(b, "Name", &text) && text && std::strcmp(text, name) == 0) return b->m_Instance;
  }
  return nullptr;
}

uint64_t LogicsBlock_WallClockMS() {
  // The slot is tested on each call, so a clock installed later takes effect at once.
  if (g_LogicsBinding.m_WallClockMS) return g_LogicsBinding.m_WallClockMS();
  return SystemTimeMS(nullptr);
}

uint64_t LogicsBlock_MonotonicMS() {
  if (g_LogicsBinding.m_MonotonicMS) return g_LogicsBinding.m_MonotonicMS();
  return SystemMonotonicMS(nullptr);
}
