/*
 * Finds members of jansson documents by path or by key, converts them to C types, and loads and
 * saves whole JSON files. The JSON_get functions all go through JSON_getObject and fall back on a
 * default, while the jansson_extend functions report a code and write their output only on
 * success. Nodes and strings handed out by the look-ups still belong to the document, so they must
 * not be released and are valid only while it holds them. A path look-up overwrites
 * g_StringBuffer, so text kept there does not survive it.
 */
#include "foundation/json.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/log.hpp"
#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"

namespace {

// Leaves one byte of the buffer for the terminator.
constexpr size_t kMaxComponent = Files_BufferSize - 1;

int ClampInt(json_int_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Truncates towards zero; values out of range saturate, NaN gives 0.
int TruncateToInt(double v) {
  if (std::isnan(v)) return 0;
  // The range is tested before the cast because converting an out-of-range double to int is
  // undefined behaviour.
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

// A key of null means the node itself.
json_t* Member(json_t* node, const char* key) { return key ? json_object_get(node, key) : node; }

}  // namespace

json_t* JSON_getObject(json_t* root, const char* path) {
  if (!root || !path) return nullptr;
  json_t* node = root;
  const char* p = path;
  for (;;) {
    // Only one slash is skipped, so "a///b" meets an empty component and gives null. A path ending
    // in a slash, such as "a/", looks up the member with the empty name inside a.
    if (*p == '/') ++p;
    const char* end = strchr(p, '/');
    bool last = end == nullptr;
    if (last) end = p + strlen(p);
    size_t len = static_cast<size_t>(end - p);
    if (len > kMaxComponent) return nullptr;
    if (!last && len == 0) return nullptr;
    // Callers often compose the path itself in g_StringBuffer: the component moves to the
    // front, and its terminator lands before the rest of the path.
    memmove(g_StringBuffer, p, len);
    // With "/ab/cd" composed in the buffer, "ab" moves to offsets 0 and 1 and the terminator goes
    // to offset 2, so "cd" at offset 4 is still intact for the next round.
    g_StringBuffer[len] = '\0';
    if (!json_is_object(node)) return nullptr;
    json_t* next = json_object_get(node, g_StringBuffer);
    if (last) return next;
    if (!json_is_object(next)) return nullptr;
    node = next;
    p = end + 1;  // past the separator
  }
}

const char* JSON_getString(json_t* root, const char* path, const char* def) {
  json_t* node = JSON_getObject(root, path);
  // jansson's type tests are false for a null node, so a missing member and one of another type
  // both end at def.
  return json_is_string(node) ? json_string_value(node) : def;
}

int JSON_getInt(json_t* root, const char* path, int def) {
  json_t* node = JSON_getObject(root, path);
  if (json_is_string(node)) {
    // Text that does not start with a number gives 0, not def; "12abc" gives 12.
    long v = strtol(json_string_value(node), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
  }
  if (json_is_integer(node)) return ClampInt(json_integer_value(node));
  if (json_is_real(node)) return TruncateToInt(json_real_value(node));
  return def;
}

double JSON_getDouble(json_t* root, const char* path, double def) {
  json_t* node = JSON_getObject(root, path);
  if (json_is_string(node)) {
    double v = strtod(json_string_value(node), nullptr);
    // An overflowing text such as "1e999" reads as infinity and falls back on def, but text
    // without any number gives 0.
    return std::isfinite(v) ? v : def;
  }
  if (json_is_integer(node)) return static_cast<double>(json_integer_value(node));
  if (json_is_real(node)) return json_real_value(node);
  return def;
}

const char* jansson_readString(json_t* object, const char* key) {
  json_t* node = json_object_get(object, key);
  const char* text = json_is_string(node) ? json_string_value(node) : nullptr;
  return text ? text : "";
}

int jansson_extend_getStringValueByName(json_t* node, const char* key, const char** text) {
  if (!key && !node) return -1;
  // json_is_object is also false for null, so a null node with a key ends here with -2.
  if (key && !json_is_object(node)) return -2;
  json_t* value = Member(node, key);
  if (!value) return -2;
  if (!json_is_string(value)) return -1;
  if (text) *text = json_string_value(value);
  return 0;
}

int jansson_extend_getIntValueByName(json_t* object, const char* key, int* value) {
  if (!key || !json_is_object(object)) return -2;
  json_t* member = json_object_get(object, key);
  if (!member) return -2;
  int v;
  if (json_is_integer(member))
    v = ClampInt(json_integer_value(member));
  else if (json_is_real(member))
    v = TruncateToInt(json_real_value(member));
  else
    return -3;
  if (value) *value = v;
  return 0;
}

int jansson_extend_getDblValueByName(json_t* node, const char* key, double* value) {
  if (!key && !node) return -3;
  if (key && !json_is_object(node)) return -2;
  json_t* member = Member(node, key);
  if (!member) return -2;
  double v;
  if (json_is_integer(member)) {
    v = static_cast<double>(json_integer_value(member));
  } else if (json_is_real(member)) {
    v = json_real_value(member);
  } else if (json_is_string(member)) {
    const char* s = json_string_value(member);
    char* end = nullptr;
    errno = 0;
    v = strtod(s, &end);
    // end == s rejects a text with no number in it, *end rejects a tail as in "1.5x", and the last
    // test rejects "inf", "nan" and overflow. Leading white space passes, since strtod skips it.
    if (end == s || *end != '\0' || !std::isfinite(v)) return -4;
  } else {
    return -3;
  }
  if (value) *value = v;
  return 0;
}

int jansson_extend_getBoolValueByName(json_t* node, const char* key, bool* flag) {
  if (!key && !node) return -3;
  if (key && !json_is_object(node)) return -2;
  json_t* member = Member(node, key);
  if (!member) return -2;
  bool v;
  if (json_is_integer(member))
    v = json_integer_value(member) > 0;
  else if (json_is_real(member))
    v = json_real_value(member) > 0;
  else if (json_is_true(member))
    v = true;
  else if (json_is_false(member))
    v = false;
  else
    return -3;
  if (flag) *flag = v;
  return 0;
}

int Json_SaveAtomic(const json_t* json, const char* path, size_t flags, mode_t mode) {
  if (!json || !path) return -1;
  // json_dumps and json_dump_file both run json_dump_callback with the same flags, so the
  // bytes are the same; only the destination differs.
  std::unique_ptr<char, decltype(&free)> text(json_dumps(json, flags), &free);
  // The text is complete before the target path is touched, so a value that does not encode leaves
  // an existing file as it was.
  if (!text) return -1;
  return AtomicFile_Write(path, text.get(), strlen(text.get()), mode);
}

int Json_LoadFile(const char* path, size_t flags, json_t** out) {
  // Cleared first, so every failure leaves the caller with null rather than an old pointer.
  if (out) *out = nullptr;
  if (!path || !out) return -1;
  // The 'e' opens the file close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  FILE* f = fopen(path, "rbe");
  if (!f) return errno == ENOENT ? 1 : -1;
  std::string content;
  char piece[8192];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) content.append(piece, n);
  // fread returns 0 both at the end and on an error, and only ferror, asked before fclose, tells
  // them apart. A read error must return before the parse, or half a file would be taken for a
  // damaged one and set aside.
  bool readError = ferror(f) != 0;
  fclose(f);
  if (readError) return -1;

  json_error_t error{};
  json_t* root = json_loadb(content.data(), content.size(), flags, &error);
  if (!root) {
    wrintf("Json_LoadFile(%s): line %d: %s", path, error.line, error.text);
    AtomicFile_SetAside(path);
    return -2;
  }
  *out = root;
  return 0;
}

// JSON_ENCODE_ANY lets a bare string or number encode too, not just objects and arrays. The keys
// are not sorted, so equal objects whose members were added in a different order can give
// different texts.
std::string JSON_CompactText(const json_t* value, const char* none) {
  std::unique_ptr<char, decltype(&free)> text(value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr,
                                              &free);
  return text ? std::string(text.get()) : std::string(none);
}
