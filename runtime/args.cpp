/*
 * Keeps name/value settings as text on g_Args and converts them when they are read. Args_Add and
 * Args_AddWord append entries; the other readers all go through Args_Get, which scans from the
 * front, so the earliest entry of a name wins. The integer, boolean and host readers log text they
 * reject and fall back to the caller's default. Text pointers taken from an entry stay valid until
 * Args_Dispose.
 */
#include "runtime/args.hpp"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log.hpp"

LinkedList g_Args;

namespace {

void LogInvalid(const char* name, const char* value) { wrintf("Invalid setting %s=%s\r\n", name, value); }

// Whole-text decimal integer (no octal surprise for "0080").
bool ParseInteger(const char* text, int64_t* out) {
  // strtoll would skip leading blanks and accept a plus sign; this test refuses both, and the
  // empty text too.
  if (!text || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  // An overflowing number sets errno, a lone "-" leaves end at text, and "80x" stops at the x; out
  // is untouched in each case.
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool CopyText(char* out, size_t size, const char* text, size_t n) {
  if (!out || n >= size) return false;
  memcpy(out, text, n);
  out[n] = 0;
  return true;
}

}  // namespace

int Args_Add(const char* name, const char* value) {
  if (!name) name = "";
  if (!value) value = "";
  size_t nameLen = strlen(name);
  size_t valueLen = strlen(value);
  // One free releases the whole entry, as both texts sit behind the struct: "port" and "80" add 5
  // + 3 bytes.
  auto* entry = static_cast<Args_Entry*>(malloc(sizeof(Args_Entry) + nameLen + 1 + valueLen + 1));
  if (!entry) return -1;
  entry->m_Name = reinterpret_cast<char*>(entry + 1);
  entry->m_Value = entry->m_Name + nameLen + 1;
  memcpy(entry->m_Name, name, nameLen + 1);
  memcpy(entry->m_Value, value, valueLen + 1);
  if (LinkedList_AddLast(&g_Args, entry) != 0) {
    free(entry);
    return -1;
  }
  return 0;
}

int Args_AddWord(const char* word) {
  if (!word) word = "";
  // '=' wins even when a ':' comes earlier: "a:b=c" gives the name "a:b" and the value "c".
  const char* sep = strchr(word, '=');
  if (!sep) sep = strchr(word, ':');
  if (!sep) return Args_Add(word, "");
  size_t nameLen = static_cast<size_t>(sep - word);
  char* name = static_cast<char*>(malloc(nameLen + 1));
  if (!name) return -1;
  memcpy(name, word, nameLen);
  name[nameLen] = 0;
  int rc = Args_Add(name, sep + 1);
  free(name);
  return rc;
}

const char* Args_Get(const char* name) {
  if (!name) return nullptr;
  for (LinkedList_Node* n = g_Args.m_First; n; n = n->m_Next) {
    auto* entry = static_cast<Args_Entry*>(n->m_Value);
    if (strcmp(entry->m_Name, name) == 0) return entry->m_Value;
  }
  return nullptr;
}

int Args_Has(const char* name) { return Args_Get(name) ? 1 : 0; }

void Args_Dispose() {
  for (LinkedList_Node* n = g_Args.m_First; n; n = n->m_Next) free(n->m_Value);
  LinkedList_Dispose(&g_Args);
}

int64_t Args_GetInteger(const char* name, int64_t defaultValue, int64_t minValue, int64_t maxValue) {
  const char* text = Args_Get(name);
  if (!text) return defaultValue;
  int64_t v = 0;
  if (!ParseInteger(text, &v) || v < minValue || v > maxValue) {
    LogInvalid(name, text);
    return defaultValue;
  }
  return v;
}

int Args_GetBool(const char* name, int defaultValue) {
  const char* text = Args_Get(name);
  if (!text) return defaultValue;
  static const char* const kTrue[] = {"1", "true", "yes", "on"};
  static const char* const kFalse[] = {"0", "false", "no", "off"};
  for (const char* t : kTrue)
    if (strcasecmp(text, t) == 0) return 1;
  for (const char* f : kFalse)
    if (strcasecmp(text, f) == 0) return 0;
  // A bare word is stored with an empty value, so it ends up here and yields the default, not 1.
  LogInvalid(name, text);
  return defaultValue;
}

const char* Args_GetString(const char* name, const char* defaultValue) {
  const char* text = Args_Get(name);
  return (text && *text) ? text : defaultValue;
}

int Args_GetHostPort(const char* name, const char* defaultHost, uint16_t defaultPort, char* host, size_t hostSize,
                     uint16_t* port) {
  const char* text = Args_Get(name);
  if (text) {
    const char* hostStart = text;
    size_t hostLen = 0;
    const char* portText = nullptr;
    bool ok = true;
    if (text[0] == '[') {
      const char* close = strchr(text, ']');
      if (!close) {
        ok = false;
      } else {
        // For "[::1]:53" the host starts after the bracket with length 3 and portText is "53".
        hostStart = text + 1;
        hostLen = static_cast<size_t>(close - hostStart);
        if (close[1] == ':')
          portText = close + 2;
        else if (close[1] != '\0')
          ok = false;
      }
    } else {
      const char* colon = strchr(text, ':');
      if (colon && strchr(colon + 1, ':')) {
        hostLen = strlen(text);  // a bare IPv6 literal has no port
      } else if (colon) {
        hostLen = static_cast<size_t>(colon - text);
        portText = colon + 1;
      } else {
        hostLen = strlen(text);
      }
    }
    // Keeps the default when no port is given; "host:" has an empty port text, which ParseInteger
    // refuses.
    int64_t p = defaultPort;
    if (ok && portText && (!ParseInteger(portText, &p) || p < 1 || p > 65535)) ok = false;
    if (ok && hostLen == 0) ok = false;
    // The port is written only once the host fits, so both outputs come from the setting or both
    // from the defaults.
    if (ok && host && CopyText(host, hostSize, hostStart, hostLen)) {
      if (port) *port = static_cast<uint16_t>(p);
      return 0;
    }
    LogInvalid(name, text);
  }
  // Emptied first, so that a null or too long default host leaves "" and not stale text.
  if (host && hostSize) host[0] = 0;
  if (host && defaultHost) CopyText(host, hostSize, defaultHost, strlen(defaultHost));
  if (port) *port = defaultPort;
  return 1;
}
