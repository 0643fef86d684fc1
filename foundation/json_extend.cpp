/*
 * Reads named members of json-parser objects into plain C++ types. Each public function begins
 * with Find, directly or through Number, and passes its negative codes on unchanged; then it
 * checks the member's type and stores a result. Both integer forms share Number, which works in 64
 * bits so that one path covers the signed and unsigned 32-bit ranges. Returned nodes and texts are
 * pointers into the parsed tree and last no longer than it does.
 */
#include "foundation/json_extend.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

int Find(const json_value* node, const char* name, json_value** out) {
  if (!node) return -3;
  if (node->type != json_object) return -1;
  if (node->u.object.length == 0 || !name) return -2;
  size_t len = strlen(name);
  for (unsigned i = 0; i < node->u.object.length; ++i) {
    const json_object_entry& e = node->u.object.values[i];
    // Comparing lengths first keeps "ab" from matching "abc" and keeps memcmp within both names.
    if (e.name_length == len && memcmp(e.name, name, len) == 0) {
      *out = e.value;
      return 0;
    }
  }
  return -2;
}

int64_t Clamp(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) return 0;
  // Bounds are tested before the cast, which is undefined for values that do not fit. The 32-bit
  // bounds passed in are exact as doubles.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A string that is wholly a decimal integer in [lo, hi].
bool ParseWhole(const char* s, bool allowSign, int64_t lo, int64_t hi, int64_t* out) {
  if (!s || !*s) return false;
  if (!allowSign && (*s == '-' || *s == '+')) return false;
  // strtoll would skip leading blanks, which would also let " -5" past the sign check above.
  if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (end == s || *end != '\0' || errno == ERANGE) return false;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

int Number(const json_value* node, const char* name, bool isSigned, int64_t* out) {
  json_value* v = nullptr;
  int rc = Find(node, name, &v);
  if (rc != 0) return rc;
  // Numbers are clamped to this range but strings outside it are refused. For the signed form, the
  // number 3000000000 gives 2147483647, while the string "3000000000" gives -4. For the unsigned
  // form, the number -5 gives 0 and "-5" gives -4.
  int64_t lo = isSigned ? INT_MIN : 0;
  int64_t hi = isSigned ? INT_MAX : static_cast<int64_t>(UINT_MAX);
  switch (v->type) {
    case json_integer:
      *out = Clamp(static_cast<int64_t>(v->u.integer), lo, hi);
      return 0;
    case json_double:
      *out = Clamp(v->u.dbl, lo, hi);
      return 0;
    case json_string:
      return ParseWhole(v->u.string.ptr, isSigned, lo, hi, out) ? 0 : -4;
    default:
      return -3;
  }
}

}  // namespace

int json_extend_getNodeByName(const json_value* node, const char* name, json_value** out) {
  json_value* v = nullptr;
  int rc = Find(node, name, &v);
  // *out changes only on success, so a caller's preset value survives a failed look-up.
  if (rc == 0 && out) *out = v;
  return rc;
}

int json_extend_getIntValueByName(const json_value* node, const char* name, int* value) {
  int64_t v = 0;
  int rc = Number(node, name, true, &v);
  if (rc == 0 && value) *value = static_cast<int>(v);
  return rc;
}

int json_extend_getUIntValueByName(const json_value* node, const char* name, unsigned int* value) {
  int64_t v = 0;
  int rc = Number(node, name, false, &v);
  if (rc == 0 && value) *value = static_cast<unsigned int>(v);
  return rc;
}

int json_extend_getBoolValueByName(const json_value* node, const char* name, bool* flag) {
  json_value* v = nullptr;
  int rc = Find(node, name, &v);
  if (rc != 0) return rc;
  bool b;
  switch (v->type) {
    case json_integer:
      b = v->u.integer > 0;
      break;
    case json_double:
      b = v->u.dbl > 0;
      break;
    case json_boolean:
      b = v->u.boolean != 0;
      break;
    case json_string:
      // Just these spellings count: "TRUE" and "1" give -4, although the integer 1 is true.
      if (strcmp(v->u.string.ptr, "True") == 0 || strcmp(v->u.string.ptr, "true") == 0)
        b = true;
      else if (strcmp(v->u.string.ptr, "False") == 0 || strcmp(v->u.string.ptr, "false") == 0)
        b = false;
      else
        return -4;
      break;
    default:
      return -3;
  }
  if (flag) *flag = b;
  return 0;
}

int json_extend_getStringValueByName(const json_value* node, const char* name, const char** text) {
  // Clearing comes before the look-up, so *text is null after every failure; the other getters
  // leave their output alone.
  if (text) *text = nullptr;
  json_value* v = nullptr;
  int rc = Find(node, name, &v);
  if (rc != 0) return rc;
  if (v->type != json_string) return -3;
  if (text) *text = v->u.string.ptr;
  return 0;
}

int json_extend_getArrayByName(const json_value* node, const char* name, json_value** array) {
  json_value* v = nullptr;
  int rc = Find(node, name, &v);
  if (rc != 0) return rc;
  if (v->type != json_array) return -3;
  if (array) *array = v;
  return 0;
}
