/*
 * Handles a tagged value: a type code, a length and one storage area shared by integers, reals,
 * strings, raw bytes and addresses. Setters and parsers stamp the type, and later steps pick the
 * storage member from it. The text form is TYPE(value), printed through a bounded writer. Of the
 * two binary forms, Buffer_AddComValue writes the type and a body of varying length, while
 * ComValue_WriteToBuffer writes a fixed-size body without the type, so its reader needs the type
 * set beforehand. Parsers and readers fill a local value and copy it out on success.
 */
#include "foundation/comvalue.hpp"

#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/files.hpp"
#include "foundation/hex.hpp"
#include "foundation/log.hpp"
#include "foundation/uuid.hpp"

// Indexed by type code, so the order must match the codes. The names are both printed by
// ComValue_Format and looked up by ComValue_Parse, which accepts at most 15 characters.
const char* const ComValue_Type_PRI[ComValue_Type_Count] = {
    "NONE", "UI8",   "UI16",   "UI32",   "UI64",   "I8",   "I16",   "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP",
};

// Sizes in bits, in the same order as the names. BOOL is 1 bit, which divides down to 0 bytes, so
// the size functions below treat it as a case of its own. For STRING and BUFFER the setters and
// readers store the real length instead.
const uint16_t ComValue_Type_BitSize[ComValue_Type_Count] = {
    0, 8, 16, 32, 64, 8, 16, 32, 64, 1, 32, 64, 1024, 136, 128, 48, 48, 32,
};

namespace {

// Indexes the table unchecked, so the type must be below ComValue_Type_Count; callers test a type
// from outside first.
uint8_t LengthOf(uint8_t type) { return static_cast<uint8_t>(ComValue_Type_BitSize[type] / 8); }

// Zeroes the whole storage as well as the header. The string copies below rely on this for their
// terminating zero, and short values leave no bytes of an earlier value behind.
void Reset(ComValue* v, uint8_t type) {
  memset(v, 0, sizeof *v);
  v->m_Type = type;
  v->m_Length = LengthOf(type);
}

// Bounded, so a string that fills its area without a zero is still measured without running past
// it.
size_t StringLength(const ComValue* v) { return strnlen(v->m_Value.string, ComValue_MaxStringLength); }

// m_Length can hold up to 255 while the storage is smaller, so the length is capped before it is
// used to copy, print or compare.
uint32_t BufferLength(const ComValue* v) {
  return v->m_Length > ComValue_ValueSize ? ComValue_ValueSize : v->m_Length;
}

// Appends to a fixed output; false once it does not fit (the output then holds a cut,
// still terminated text).
class Out {
 public:
  // While m_Ok holds after a write, m_Used stays below m_Size, which leaves room for the
  // terminating zero. A size of 0 is accepted here, and the first write then fails.
  Out(char* out, uint32_t size) : m_Out(out), m_Size(size) {
    if (m_Size) m_Out[0] = 0;
  }
  bool Put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // A failure is final: later pieces are dropped too, so the output cannot continue after a gap.
    if (!m_Ok) return false;
    va_list ap;
    va_start(ap, format);
    size_t room = m_Size - m_Used;
    int n = vsnprintf(m_Out + m_Used, room, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, without its zero. With 4 bytes of room,
    // "abc" gives 3 and fits, while "abcd" gives 4 and was cut.
    if (n < 0 || static_cast<size_t>(n) >= room) {
      m_Ok = false;
      return false;
    }
    m_Used += static_cast<uint32_t>(n);
    return true;
  }
  bool PutText(const char* text, size_t n) {
    if (!m_Ok) return false;
    // Unlike Put, a text that does not fit is left out whole. The extra 1 is for the terminating
    // zero.
    if (n + 1 > m_Size - m_Used) {
      m_Ok = false;
      return false;
    }
    memcpy(m_Out + m_Used, text, n);
    m_Used += static_cast<uint32_t>(n);
    m_Out[m_Used] = 0;
    return true;
  }
  bool PutHex(const uint8_t* bytes, uint32_t n) {
    if (!m_Ok) return false;
    // hex_encode gets only the remaining room; a negative result counts as not fitting, any other
    // as the number of characters added.
    int w = hex_encode(bytes, n, m_Out + m_Used, m_Size - m_Used);
    if (w < 0) {
      m_Ok = false;
      return false;
    }
    m_Used += static_cast<uint32_t>(w);
    return true;
  }
  bool Ok() const { return m_Ok; }
  int Used() const { return static_cast<int>(m_Used); }

 private:
  char* m_Out;
  uint32_t m_Size;
  uint32_t m_Used = 0;
  bool m_Ok = true;
};

// Writes the value text without type name or brackets. The results of the single writes are not
// checked here because Out remembers a failure and the callers ask Ok() at the end. lowerBool
// selects "true" over "True"; the parser takes both.
void PutValue(Out& out, const ComValue* v, bool lowerBool) {
  const auto& x = v->m_Value;
  switch (v->m_Type) {
    case ComValue_Type_UI8: out.Put("%u", static_cast<unsigned>(x.ui8)); break;
    case ComValue_Type_UI16: out.Put("%u", static_cast<unsigned>(x.ui16)); break;
    case ComValue_Type_UI32: out.Put("%u", x.ui32); break;
    case ComValue_Type_UI64: out.Put("%" PRIu64, x.ui64); break;
    case ComValue_Type_I8: out.Put("%i", static_cast<int>(x.i8)); break;
    case ComValue_Type_I16: out.Put("%i", static_cast<int>(x.i16)); break;
    case ComValue_Type_I32: out.Put("%i", x.i32); break;
    case ComValue_Type_I64: out.Put("%" PRIi64, x.i64); break;
    case ComValue_Type_BOOL:
      // Only a stored 1 prints as true, the same test the binary writers use.
      out.Put("%s", x.boolean == 1 ? (lowerBool ? "true" : "True") : (lowerBool ? "false" : "False"));
      break;
    case ComValue_Type_FLOAT: out.Put("%2.2f", static_cast<double>(x.f)); break;
    case ComValue_Type_DOUBLE: out.Put("%2.4lf", x.d); break;
    case ComValue_Type_STRING: out.PutText(x.string, StringLength(v)); break;
    case ComValue_Type_BUFFER: out.PutHex(x.buffer, BufferLength(v)); break;
    case ComValue_Type_UUID: {
      char text[uuid_TextLength + 1];
      uuid_ToString(x.uuid, text);
      out.PutText(text, uuid_TextLength);
      break;
    }
    case ComValue_Type_E48ID: out.PutHex(x.e48id, 6); break;
    case ComValue_Type_MAC: out.PutHex(x.mac, 6); break;
    case ComValue_Type_IP: out.Put("%u.%u.%u.%u", x.ip[0], x.ip[1], x.ip[2], x.ip[3]); break;
    default: break;  // NONE and unknown types have no value text
  }
}

// Integer value texts: what strtoull/strtoll accept after optional blanks, with the range
// of the target type enforced. 0 ok, 1 nothing valid was read, 2 text left over.
int ParseUnsigned(const char* text, uint64_t max, uint64_t* out) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // A minus sign would wrap round to a huge value.
  if (*p == '-') return 1;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(p, &end, 10);
  if (end == p) return 1;
  // Out of range counts as nothing valid: "300" with max 255 returns 1, whereas "12x" stores 12
  // and returns 2.
  if (errno == ERANGE || v > max) return 1;
  *out = v;
  return *end ? 2 : 0;
}

// Base 0 accepts hex and octal prefixes, unlike the decimal ParseUnsigned: "0x10" gives 16 and
// "010" gives 8 here, while the unsigned parser stops at the x of "0x10" and reads "010" as 10.
// Leading blanks are skipped by strtoll itself.
int ParseSigned(const char* text, int64_t min, int64_t max, int64_t* out) {
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (end == text) return 1;
  if (errno == ERANGE || v < min || v > max) return 1;
  *out = v;
  return *end ? 2 : 0;
}

int ParseIP(const char* text, uint8_t ip[4]) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return 1;
      ++p;
    }
    uint64_t part = 0;
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    // Tested before strtoull, which would accept the sign and negate the number in unsigned
    // arithmetic.
    if (*q == '-') return 1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(q, &end, 10);
    if (end == q || errno == ERANGE || v > 255) return 1;
    part = v;
    ip[i] = static_cast<uint8_t>(part);
    p = end;
  }
  return *p ? 2 : 0;
}

// The length is compared first, so a prefix such as "UI" does not match "UI8" and memcmp stays
// inside both names. Case matters. The table index found is the type code itself.
int LookupType(const char* name, size_t n) {
  for (int t = 0; t < ComValue_Type_Count; ++t)
    if (strlen(ComValue_Type_PRI[t]) == n && memcmp(ComValue_Type_PRI[t], name, n) == 0) return t;
  return -1;
}

// The value text of one type into v (already reset to the type). 0 or the error code.
int ParseValue(uint8_t type, const std::string& text, ComValue* v) {
  const char* s = text.c_str();
  auto& x = v->m_Value;
  // Maps the helper results 1 and 2 to the two error codes of each type, so a caller can tell
  // which type failed and how. For UI8, "300" becomes -6 and "12x" becomes -7.
  auto pick = [](int r, int nothing, int leftover) { return r == 0 ? 0 : (r == 1 ? nothing : leftover); };
  uint64_t u = 0;
  int64_t i = 0;
  int r = 0;
  switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8:
      if ((r = ParseUnsigned(s, UINT8_MAX, &u)) == 0) x.ui8 = static_cast<uint8_t>(u);
      return pick(r, -6, -7);
    case ComValue_Type_UI16:
      if ((r = ParseUnsigned(s, UINT16_MAX, &u)) == 0) x.ui16 = static_cast<uint16_t>(u);
      return pick(r, -8, -9);
    case ComValue_Type_UI32:
      if ((r = ParseUnsigned(s, UINT32_MAX, &u)) == 0) x.ui32 = static_cast<uint32_t>(u);
      return pick(r, -10, -11);
    case ComValue_Type_UI64:
      if ((r = ParseUnsigned(s, UINT64_MAX, &u)) == 0) x.ui64 = u;
      return pick(r, -12, -13);
    case ComValue_Type_I8:
      if ((r = ParseSigned(s, INT8_MIN, INT8_MAX, &i)) == 0) x.i8 = static_cast<int8_t>(i);
      return pick(r, -14, -15);
    case ComValue_Type_I16:
      if ((r = ParseSigned(s, INT16_MIN, INT16_MAX, &i)) == 0) x.i16 = static_cast<int16_t>(i);
      return pick(r, -16, -17);
    case ComValue_Type_I32:
      if ((r = ParseSigned(s, INT32_MIN, INT32_MAX, &i)) == 0) x.i32 = static_cast<int32_t>(i);
      return pick(r, -18, -19);
    case ComValue_Type_I64:
      if ((r = ParseSigned(s, INT64_MIN, INT64_MAX, &i)) == 0) x.i64 = i;
      return pick(r, -20, -21);
    case ComValue_Type_BOOL:
      if (text == "true" || text == "True") {
        x.boolean = 1;
        return 0;
      }
      if (text == "false" || text == "False") {
        x.boolean = 0;
        return 0;
      }
      // The code depends on the length alone: "TRUE" gives -22, "FALSE" gives -23 and "yes" gives
      // -24.
      return text.size() == 4 ? -22 : (text.size() == 5 ? -23 : -24);
    case ComValue_Type_FLOAT: {
      char* end = nullptr;
      // No range check follows, so what strtof accepts as infinity or NaN is stored as such. Only
      // empty or leftover text is an error.
      float f = strtof(s, &end);
      if (end == s) return -25;
      if (*end) return -26;
      x.f = f;
      return 0;
    }
    case ComValue_Type_DOUBLE: {
      char* end = nullptr;
      double d = strtod(s, &end);
      if (end == s) return -27;
      if (*end) return -28;
      x.d = d;
      return 0;
    }
    case ComValue_Type_STRING: {
      // Longer text is cut without an error, unlike ComValue_SetString, where the caller decides.
      size_t n = text.size() < ComValue_MaxStringLength ? text.size() : ComValue_MaxStringLength;
      memcpy(x.string, s, n);
      return 0;
    }
    // The hex text that ComValue_Format prints for a BUFFER is not read back; this type is refused
    // whatever the text.
    case ComValue_Type_BUFFER: return -29;
    case ComValue_Type_UUID: {
      uint8_t out[uuid_OutputSize];
      if (uuid_Parse(out, s) != 0) return -30;
      memcpy(x.uuid, out, 16);
      return 0;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      bool mac = type == ComValue_Type_MAC;
      uint8_t bytes[6];
      int used = 0;
      int n = hex_parse_string(s, bytes, 6, &used);
      if (n != 6) return mac ? -33 : -31;
      // Six bytes must be found and must use up the whole text. Anything after them gives the
      // leftover code of the type.
      if (static_cast<size_t>(used) != text.size()) return mac ? -34 : -32;
      memcpy(x.raw, bytes, 6);
      return 0;
    }
    case ComValue_Type_IP: return pick(ParseIP(s, x.ip), -35, -36);
    default: return -4;
  }
}

}  // namespace

void ComValue_Clear(ComValue* v) { memset(v, 0, sizeof *v); }

void ComValue_SetUInt8(ComValue* v, uint8_t x) { Reset(v, ComValue_Type_UI8); v->m_Value.ui8 = x; }
void ComValue_SetUInt16(ComValue* v, uint16_t x) { Reset(v, ComValue_Type_UI16); v->m_Value.ui16 = x; }
void ComValue_SetUInt32(ComValue* v, uint32_t x) { Reset(v, ComValue_Type_UI32); v->m_Value.ui32 = x; }
void ComValue_SetUInt64(ComValue* v, uint64_t x) { Reset(v, ComValue_Type_UI64); v->m_Value.ui64 = x; }
void ComValue_SetInt8(ComValue* v, int8_t x) { Reset(v, ComValue_Type_I8); v->m_Value.i8 = x; }
void ComValue_SetInt16(ComValue* v, int16_t x) { Reset(v, ComValue_Type_I16); v->m_Value.i16 = x; }
void ComValue_SetInt32(ComValue* v, int32_t x) { Reset(v, ComValue_Type_I32); v->m_Value.i32 = x; }
void ComValue_SetInt64(ComValue* v, int64_t x) { Reset(v, ComValue_Type_I64); v->m_Value.i64 = x; }
void ComValue_SetBool(ComValue* v, int x) { Reset(v, ComValue_Type_BOOL); v->m_Value.boolean = x ? 1 : 0; }
void ComValue_SetFloat(ComValue* v, float x) { Reset(v, ComValue_Type_FLOAT); v->m_Value.f = x; }
void ComValue_SetDouble(ComValue* v, double x) { Reset(v, ComValue_Type_DOUBLE); v->m_Value.d = x; }

// On -1 v keeps its old value, because the checks come before Reset. The text must not lie inside
// v itself: Reset would wipe it before the copy.
int ComValue_SetString(ComValue* v, const char* text, int allowTruncate) {
  if (!text) return -1;
  // Looking one character past the limit is enough to tell a text that just fits from one that is
  // too long, without scanning the rest.
  size_t n = strnlen(text, ComValue_MaxStringLength + 1);
  bool cut = n > static_cast<size_t>(ComValue_MaxStringLength);
  if (cut && !allowTruncate) return -1;
  if (cut) n = ComValue_MaxStringLength;
  Reset(v, ComValue_Type_STRING);
  memcpy(v->m_Value.string, text, n);
  // The length of a string counts its terminating zero: "abc" is stored with length 4.
  v->m_Length = static_cast<uint8_t>(cut ? ComValue_MaxStringLength + 1 : n + 1);
  return 0;
}

int ComValue_SetBuffer(ComValue* v, const void* bytes, uint32_t n) {
  // An empty buffer may come with a null pointer; a null pointer with a count is refused. Both
  // checks run before v is touched.
  if (n > ComValue_ValueSize || (n && !bytes)) return -1;
  Reset(v, ComValue_Type_BUFFER);
  if (n) memcpy(v->m_Value.buffer, bytes, n);
  v->m_Length = static_cast<uint8_t>(n);
  return 0;
}

void ComValue_SetUUID(ComValue* v, const uint8_t bytes[16]) {
  Reset(v, ComValue_Type_UUID);
  memcpy(v->m_Value.uuid, bytes, 16);
}

void ComValue_SetE48ID(ComValue* v, const uint8_t bytes[6]) {
  Reset(v, ComValue_Type_E48ID);
  memcpy(v->m_Value.e48id, bytes, 6);
}

void ComValue_SetMAC(ComValue* v, const uint8_t bytes[6]) {
  Reset(v, ComValue_Type_MAC);
  memcpy(v->m_Value.mac, bytes, 6);
}

void ComValue_SetIP(ComValue* v, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Reset(v, ComValue_Type_IP);
  v->m_Value.ip[0] = a;
  v->m_Value.ip[1] = b;
  v->m_Value.ip[2] = c;
  v->m_Value.ip[3] = d;
}

int64_t ComValue_DoubleToInt64(double d, int64_t lo, int64_t hi, int64_t nanValue) {
  if (std::isnan(d)) return nanValue;
  // The bounds as doubles may round up (INT64_MAX becomes 2^63), so the comparison
  // saturates before any out-of-range cast can happen.
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

uint64_t ComValue_DoubleToUInt64(double d, uint64_t lo, uint64_t hi, uint64_t nanValue) {
  if (std::isnan(d)) return nanValue;
  // Also catches negative input when lo is 0, which must not reach the cast: converting -5.0 to an
  // unsigned type is undefined.
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<uint64_t>(d);
}

// Keeps the type v already has and replaces only the number, so v must be typed before the call. A
// type without a numeric meaning gives -1 and leaves v as it was. For integers NaN becomes 0 and
// excess saturates: 300.0 into a UI8 is stored as 255.
int ComValue_SetFromDouble(ComValue* v, double d) {
  auto& x = v->m_Value;
  switch (v->m_Type) {
    case ComValue_Type_UI8: x.ui8 = static_cast<uint8_t>(ComValue_DoubleToUInt64(d, 0, UINT8_MAX, 0)); break;
    case ComValue_Type_UI16: x.ui16 = static_cast<uint16_t>(ComValue_DoubleToUInt64(d, 0, UINT16_MAX, 0)); break;
    case ComValue_Type_UI32: x.ui32 = static_cast<uint32_t>(ComValue_DoubleToUInt64(d, 0, UINT32_MAX, 0)); break;
    case ComValue_Type_UI64: x.ui64 = ComValue_DoubleToUInt64(d, 0, UINT64_MAX, 0); break;
    case ComValue_Type_I8: x.i8 = static_cast<int8_t>(ComValue_DoubleToInt64(d, INT8_MIN, INT8_MAX, 0)); break;
    case ComValue_Type_I16: x.i16 = static_cast<int16_t>(ComValue_DoubleToInt64(d, INT16_MIN, INT16_MAX, 0)); break;
    case ComValue_Type_I32: x.i32 = static_cast<int32_t>(ComValue_DoubleToInt64(d, INT32_MIN, INT32_MAX, 0)); break;
    case ComValue_Type_I64: x.i64 = ComValue_DoubleToInt64(d, INT64_MIN, INT64_MAX, 0); break;
    // The threshold is 1, not 0: 0.5 becomes false, and so does NaN.
    case ComValue_Type_BOOL: x.boolean = d >= 1.0 ? 1 : 0; break;
    case ComValue_Type_FLOAT:
      // Out of the float range saturates to infinity instead of being undefined.
      if (std::isnan(d)) x.f = NAN;
      else if (d > FLT_MAX) x.f = INFINITY;
      else if (d < -FLT_MAX) x.f = -INFINITY;
      else x.f = static_cast<float>(d);
      break;
    case ComValue_Type_DOUBLE: x.d = d; break;
    default: return -1;
  }
  v->m_Length = LengthOf(v->m_Type);
  return 0;
}

int ComValue_Format(const ComValue* v, char* out, uint32_t outSize) {
  if (!out || outSize == 0) return -1;
  // An unknown type code is printed as "NONE()" rather than used as an index beyond the name
  // table.
  uint8_t type = v->m_Type < ComValue_Type_Count ? v->m_Type : static_cast<uint8_t>(ComValue_Type_NONE);
  Out o(out, outSize);
  o.Put("%s(", ComValue_Type_PRI[type]);
  if (type != ComValue_Type_NONE) PutValue(o, v, false);
  o.Put(")");
  // Returns the characters without the zero: UI8 with 42 prints "UI8(42)" and returns 7.
  return o.Ok() ? o.Used() : -1;
}

// The bare value, with lower-case booleans. A NONE value gives an empty text and returns 0, which
// is not an error.
int ComValue_FormatValue(const ComValue* v, char* out, uint32_t outSize) {
  if (!out || outSize == 0) return -1;
  Out o(out, outSize);
  PutValue(o, v, true);
  return o.Ok() ? o.Used() : -1;
}

// The result lives in the shared g_StringBuffer, which ComValue_ToString_ex also fills. Copy the
// text before the next call to either; two results cannot be used in one print statement.
const char* ComValue_ToString(const ComValue* v) {
  // Every value's text fits the 1024-byte buffer (the longest is a 129-byte BUFFER).
  ComValue_Format(v, g_StringBuffer, sizeof g_StringBuffer);
  return g_StringBuffer;
}

const char* ComValue_ToString_ex(const ComValue* v) {
  ComValue_FormatValue(v, g_StringBuffer, sizeof g_StringBuffer);
  return g_StringBuffer;
}

// Reads TYPE(value) from the start of text and returns the number of characters used, so a caller
// can go on behind it: "UI8(42) x" returns 7. Text after the bracket is not looked at. On any
// error v keeps its old value.
int ComValue_Parse(const char* text, ComValue* v) {
  if (!text) return -1;
  const char* open = strchr(text, '(');
  if (!open) return -2;
  size_t nameLength = static_cast<size_t>(open - text);
  // At most 15 characters, so that the name and its zero fit the 16-byte array.
  if (nameLength < 1 || nameLength > 15) return -3;
  char name[16];
  memcpy(name, text, nameLength);
  name[nameLength] = 0;
  Log_Printf("TypeLength: %i\r\n", static_cast<int>(nameLength));
  Log_Printf("TypeStr: \"%s\"\r\n", name);
  int type = LookupType(name, nameLength);
  if (type < 0) return -4;
  // The first closing bracket ends the value, so a STRING value cannot contain one: "STRING(a)b)"
  // yields "a".
  const char* close = strchr(open + 1, ')');
  if (!close) return -5;

  ComValue parsed;
  Reset(&parsed, static_cast<uint8_t>(type));
  std::string value(open + 1, static_cast<size_t>(close - open - 1));
  int r = ParseValue(static_cast<uint8_t>(type), value, &parsed);
  if (r != 0) {
    Log_Printf("Failed to parse ComValue(\"%s\")! Err: %i\r\n", text, r);
    return r;
  }
  *v = parsed;
  long consumed = close - text + 1;
  return consumed > INT_MAX ? INT_MAX : static_cast<int>(consumed);
}

namespace {

// NaN differs from every number and equals NaN; otherwise the tolerance decides.
bool RealsDiffer(double a, double b, double tolerance, bool inclusive) {
  bool an = std::isnan(a), bn = std::isnan(b);
  // Must come before the arithmetic: a difference with NaN in it fails every comparison and would
  // pass for equal.
  if (an || bn) return an != bn;
  if (a == b) return false;  // also equal infinities
  double diff = std::fabs(a - b);
  // With inclusive set, a difference of exactly the tolerance already counts as a change.
  return inclusive ? diff >= tolerance : diff > tolerance;
}

}  // namespace

// Returns 0 for equal and 1 for different; it gives no order. Integers of different types differ
// even when the numbers agree, as UI8 5 and UI16 5 do. Only FLOAT and DOUBLE are compared across
// types.
int ComValue_Compare(const ComValue* a, const ComValue* b) {
  const auto& x = a->m_Value;
  const auto& y = b->m_Value;
  if (a->m_Type != b->m_Type) {
    if (a->m_Type == ComValue_Type_FLOAT && b->m_Type == ComValue_Type_DOUBLE) {
      // The double seen as a float; beyond the float range it stays a double.
      double yd = y.d;
      if (std::isfinite(yd) && std::fabs(yd) <= FLT_MAX) yd = static_cast<double>(static_cast<float>(yd));
      return RealsDiffer(x.f, yd, 0.01, false) ? 1 : 0;
    }
    // The tolerance follows the first argument, so the order matters: FLOAT 1.0 against DOUBLE
    // 1.005 is equal within 0.01, but swapped the same pair differs by more than 0.0001.
    if (a->m_Type == ComValue_Type_DOUBLE && b->m_Type == ComValue_Type_FLOAT)
      return RealsDiffer(x.d, y.f, 0.0001, false) ? 1 : 0;
    return 1;
  }
  switch (a->m_Type) {
    // Signed and unsigned types of one width share their storage, and equal bits mean equal
    // numbers, so the unsigned member serves for both.
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: return x.ui8 != y.ui8;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return x.ui16 != y.ui16;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return x.ui32 != y.ui32;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return x.ui64 != y.ui64;
    case ComValue_Type_FLOAT: return RealsDiffer(x.f, y.f, 0.01, true) ? 1 : 0;
    case ComValue_Type_DOUBLE: return RealsDiffer(x.d, y.d, 0.0001, true) ? 1 : 0;
    // Stops at the terminating zero, so bytes stored behind it do not count.
    case ComValue_Type_STRING: return strncmp(x.string, y.string, ComValue_MaxStringLength) != 0;
    case ComValue_Type_BUFFER:
      // The contents are compared only once the lengths are known to agree, so one length is valid
      // for both sides.
      return BufferLength(a) != BufferLength(b) || memcmp(x.buffer, y.buffer, BufferLength(a)) != 0;
    case ComValue_Type_UUID: return memcmp(x.uuid, y.uuid, 16) != 0;
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return memcmp(x.raw, y.raw, 6) != 0;
    case ComValue_Type_IP: return memcmp(x.ip, y.ip, 4) != 0;
    default: return 0;  // NONE (and two values of the same unknown type)
  }
}

double ComValue_ToDouble(const ComValue* v) {
  const auto& x = v->m_Value;
  switch (v->m_Type) {
    case ComValue_Type_UI8: return x.ui8;
    case ComValue_Type_UI16: return x.ui16;
    case ComValue_Type_UI32: return x.ui32;
    // A double holds integers exactly up to 2^53; beyond that the result is rounded, so
    // 9007199254740993 becomes 9007199254740992.
    case ComValue_Type_UI64: return static_cast<double>(x.ui64);
    case ComValue_Type_I8: return x.i8;
    case ComValue_Type_I16: return x.i16;
    case ComValue_Type_I32: return x.i32;
    case ComValue_Type_I64: return static_cast<double>(x.i64);
    case ComValue_Type_BOOL: return x.boolean == 1 ? 1.0 : 0.0;
    case ComValue_Type_FLOAT: return x.f;
    case ComValue_Type_DOUBLE: return x.d;
    // Strings, buffers, identifiers and addresses give 0.0, which cannot be told from a real zero;
    // check the type first where that matters.
    default: return 0.0;
  }
}

// Unsigned integers are true when not zero, signed ones only when positive, so I8 -3 is false.
// Reals are true from 1.0 upwards: 0.5 is false.
int ComValue_ToBool(const ComValue* v) {
  const auto& x = v->m_Value;
  switch (v->m_Type) {
    case ComValue_Type_UI8: return x.ui8 != 0;
    case ComValue_Type_UI16: return x.ui16 != 0;
    case ComValue_Type_UI32: return x.ui32 != 0;
    case ComValue_Type_UI64: return x.ui64 != 0;
    case ComValue_Type_I8: return x.i8 > 0;
    case ComValue_Type_I16: return x.i16 > 0;
    case ComValue_Type_I32: return x.i32 > 0;
    case ComValue_Type_I64: return x.i64 > 0;
    case ComValue_Type_BOOL: return x.boolean;
    // Written as a negated comparison, so NaN counts as true here, unlike in
    // ComValue_SetFromDouble.
    case ComValue_Type_FLOAT: return !(x.f < 1.0f);
    case ComValue_Type_DOUBLE: return !(x.d < 1.0);
    case ComValue_Type_STRING:
      return strncmp(x.string, "true", ComValue_ValueSize) == 0 || strncmp(x.string, "True", ComValue_ValueSize) == 0;
    default: return 0;
  }
}

// Not a plain query: it may write to v. A string gets a zero in its last byte so that strlen must
// stop, and types of fixed size have m_Length refreshed from the table. NONE and unknown types
// return 0.
int ComValue_GetSize(ComValue* v) {
  if (v->m_Type >= ComValue_Type_Count || v->m_Type == ComValue_Type_NONE) return 0;
  switch (v->m_Type) {
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
      v->m_Value.string[ComValue_ValueSize - 1] = 0;
      // Measured from the text, not taken from m_Length; "abc" returns 4, with its zero.
      return static_cast<int>(strlen(v->m_Value.string)) + 1;
    case ComValue_Type_BUFFER: return v->m_Length;
    default: v->m_Length = LengthOf(v->m_Type); return v->m_Length;
  }
}

void ComValue_Increment(ComValue* v) {
  auto& x = v->m_Value;
  // Unsigned arithmetic wraps at each width; 64-bit values stay exact over the whole range.
  switch (v->m_Type) {
    case ComValue_Type_UI8: x.ui8 = static_cast<uint8_t>(x.ui8 + 1u); break;
    case ComValue_Type_UI16: x.ui16 = static_cast<uint16_t>(x.ui16 + 1u); break;
    case ComValue_Type_UI32: x.ui32 = x.ui32 + 1u; break;
    case ComValue_Type_UI64: x.ui64 = x.ui64 + 1u; break;
    // Signed values are stepped through the unsigned member of the same width, since signed
    // overflow would be undefined in C++ for the wide types. I8 127 becomes -128.
    case ComValue_Type_I8: x.ui8 = static_cast<uint8_t>(x.ui8 + 1u); break;
    case ComValue_Type_I16: x.ui16 = static_cast<uint16_t>(x.ui16 + 1u); break;
    case ComValue_Type_I32: x.ui32 = x.ui32 + 1u; break;
    case ComValue_Type_I64: x.ui64 = x.ui64 + 1u; break;
    case ComValue_Type_FLOAT: x.f = x.f + 1.0f; break;
    case ComValue_Type_DOUBLE: x.d = x.d + 1.0; break;
    default: break;
  }
}

namespace {

// Highest byte first: for width 2 and 0x1234, the first pass shifts by 8 and stores 0x12, the
// second shifts by 0 and stores 0x34.
void PutBE(uint8_t* out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

uint64_t GetBE(const uint8_t* in, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

uint64_t GetOrdered(const uint8_t* in, int width, bool little) {
  if (!little) return GetBE(in, width);
  uint64_t v = 0;
  // Starts at the last byte, which is the highest in little-endian order: the bytes 34 12 give
  // 0x1234.
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// Integer and float bodies: width in bytes (0 for other types).
int NumericWidth(uint8_t type) {
  switch (type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: return 1;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return 2;
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_FLOAT: return 4;
    case ComValue_Type_UI64:
    case ComValue_Type_I64:
    case ComValue_Type_DOUBLE: return 8;
    // A width of 0 sends the callers to their per-type code. BOOL goes that way as well, because
    // it is reduced to 0 or 1 instead of being copied bit for bit.
    default: return 0;
  }
}

// Takes the raw bits through the unsigned member that shares the storage, so no number is
// converted: FLOAT 1.0 gives 0x3F800000 and I16 -2 gives 0xFFFE.
uint64_t NumericBits(const ComValue* v, int width) {
  switch (width) {
    case 1: return v->m_Value.ui8;
    case 2: return v->m_Value.ui16;
    case 4: return v->m_Value.ui32;
    default: return v->m_Value.ui64;
  }
}

// The reverse of NumericBits. It sets neither type nor length, so the readers call Reset first.
void SetNumericBits(ComValue* v, int width, uint64_t bits) {
  switch (width) {
    case 1: v->m_Value.ui8 = static_cast<uint8_t>(bits); break;
    case 2: v->m_Value.ui16 = static_cast<uint16_t>(bits); break;
    case 4: v->m_Value.ui32 = static_cast<uint32_t>(bits); break;
    default: v->m_Value.ui64 = bits; break;
  }
}

}  // namespace

// Writes the type byte and then the body: numbers big-endian, a string with its zero, a buffer
// behind a count byte. UI16 0x1234 takes three bytes, the type, 12 and 34.
int Buffer_AddComValue(Buffer* buf, const ComValue* v) {
  if (v->m_Type >= ComValue_Type_Count) return -1;
  // The whole value is composed first and appended at once, so a failure leaves the
  // buffer as it was.
  uint8_t out[2 + ComValue_ValueSize];
  uint32_t n = 0;
  out[n++] = v->m_Type;
  const auto& x = v->m_Value;
  int width = NumericWidth(v->m_Type);
  if (width) {
    PutBE(out + n, NumericBits(v, width), width);
    n += static_cast<uint32_t>(width);
  } else {
    switch (v->m_Type) {
      case ComValue_Type_BOOL: out[n++] = x.boolean == 1 ? 1 : 0; break;
      case ComValue_Type_STRING: {
        size_t len = StringLength(v);
        // The wire form allows fewer characters than a value can hold, so a longer string is cut
        // here without an error.
        if (len > static_cast<size_t>(ComValue_MaxWireStringLength)) len = ComValue_MaxWireStringLength;
        memcpy(out + n, x.string, len);
        n += static_cast<uint32_t>(len);
        out[n++] = 0;
        break;
      }
      case ComValue_Type_BUFFER: {
        uint32_t len = BufferLength(v);
        out[n++] = static_cast<uint8_t>(len);
        memcpy(out + n, x.buffer, len);
        n += len;
        break;
      }
      case ComValue_Type_UUID: memcpy(out + n, x.uuid, 16); n += 16; break;
      case ComValue_Type_E48ID:
      case ComValue_Type_MAC: memcpy(out + n, x.raw, 6); n += 6; break;
      default: break;  // NONE and IP: the type byte alone
    }
  }
  // A growth failure or a full fixed buffer shows up here, before a byte is appended.
  if (Buffer_Reserve(buf, n) != 0) return -1;
  return Buffer_AddBuffer(buf, out, n) == 0 ? 0 : -1;
}

// The type byte is consumed before the body is checked, so after a short or bad body the read
// pointer stands behind the type, and v is cleared. A caller that wants to retry with more data
// must restore the read pointer itself. Only an empty buffer (-2) leaves v untouched.
int Buffer_ReadComValue(Buffer* buf, ComValue* v) {
  if (buf->m_BytesLeft == 0) return -2;
  ComValue_Clear(v);
  uint8_t type = 0;
  Buffer_ReadUInt8(buf, &type);
  if (type >= ComValue_Type_Count) return -3;
  // The body is examined in place, and the read pointer moves only after its checks have passed.
  // Buffer_Read with a null target then just skips the bytes.
  const uint8_t* p = buf->m_ReadPtr;
  uint32_t left = buf->m_BytesLeft;
  ComValue out;
  Reset(&out, type);
  int width = NumericWidth(type);
  if (width) {
    // A short number returns 1, while the other types return -1 for missing bytes.
    if (left < static_cast<uint32_t>(width)) return 1;
    // DOUBLE travels big-endian whatever the buffer's read order.
    bool little = buf->m_LittleEndian && type != ComValue_Type_DOUBLE;
    SetNumericBits(&out, width, GetOrdered(p, width, little));
    Buffer_Read(buf, nullptr, static_cast<uint32_t>(width));
    *v = out;
    return 0;
  }
  switch (type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: break;  // no body; an IP reads back as 0.0.0.0
    case ComValue_Type_BOOL:
      if (left < 1) return -1;
      out.m_Value.boolean = p[0] ? 1 : 0;
      Buffer_Read(buf, nullptr, 1);
      break;
    case ComValue_Type_STRING: {
      // The search is limited to the bytes left, so a string without its zero is reported rather
      // than read past the data.
      const void* zero = memchr(p, 0, left);
      if (!zero) return -1;
      size_t len = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
      // Writers never send more than 127 characters; more than a value holds is refused.
      if (len > static_cast<size_t>(ComValue_MaxStringLength)) return -1;
      memcpy(out.m_Value.string, p, len);
      out.m_Length = static_cast<uint8_t>(len + 1);
      Buffer_Read(buf, nullptr, static_cast<uint32_t>(len + 1));
      break;
    }
    case ComValue_Type_BUFFER: {
      if (left < 1) return -1;
      uint32_t count = p[0];
      // Checked before the copy, because a count byte can say up to 255. This case returns 1, not
      // -1.
      if (count > static_cast<uint32_t>(ComValue_ValueSize)) return 1;
      if (left < 1 + count) return -1;
      memcpy(out.m_Value.buffer, p + 1, count);
      out.m_Length = static_cast<uint8_t>(count);
      Buffer_Read(buf, nullptr, 1 + count);
      break;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      uint32_t size = type == ComValue_Type_UUID ? 16 : 6;
      if (left < size) return -1;
      memcpy(out.m_Value.raw, p, size);
      Buffer_Read(buf, nullptr, size);
      break;
    }
    default: return -3;
  }
  *v = out;
  return 0;
}

// Body size in the fixed-size form. STRING and BUFFER take the full storage size however short the
// content is, so the size follows from the type alone; IP takes 4 bytes and E48ID 6.
int ComValue_GetBodySize(uint8_t type) {
  if (type >= ComValue_Type_Count) return -1;
  switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: return ComValue_ValueSize;
    default: return ComValue_Type_BitSize[type] / 8;
  }
}

// The type is not written, so the caller has to keep it elsewhere for ComValue_ReadFromBuffer.
// Returns the bytes used, which lets values be laid one after another. All checks come before the
// first byte is written.
int ComValue_WriteToBuffer(const ComValue* v, uint8_t* out, uint32_t outSize) {
  int size = ComValue_GetBodySize(v->m_Type);
  if (size < 0) return -1;
  if (outSize < static_cast<uint32_t>(size) || (size && !out)) return -2;
  const auto& x = v->m_Value;
  int width = NumericWidth(v->m_Type);
  if (width) {
    PutBE(out, NumericBits(v, width), width);
    return size;
  }
  switch (v->m_Type) {
    case ComValue_Type_BOOL: out[0] = x.boolean == 1 ? 1 : 0; break;
    case ComValue_Type_STRING:
      memcpy(out, x.string, ComValue_ValueSize);
      out[ComValue_ValueSize - 1] = 0;
      break;
    case ComValue_Type_BUFFER: {
      // Count byte and 128 data bytes, so the value reads back with its length.
      uint32_t len = BufferLength(v);
      // The count byte takes one place of the body, so a BUFFER that fills the whole storage fits
      // a value but not this form.
      if (len > static_cast<uint32_t>(ComValue_ValueSize - 1)) return -3;
      out[0] = static_cast<uint8_t>(len);
      // The unused tail is zeroed so that equal values give equal bytes: 5 data bytes are written
      // as the count, the 5 bytes and 123 zeros.
      memset(out + 1, 0, ComValue_ValueSize - 1);
      memcpy(out + 1, x.buffer, len);
      break;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC:
    case ComValue_Type_IP: memcpy(out, x.raw, static_cast<size_t>(size)); break;
    default: break;  // NONE
  }
  return size;
}

// v->m_Type is an input and selects how the bytes are read, so it must be set before the call. On
// an error v stays as it was. Numbers are read big-endian, as ComValue_WriteToBuffer writes them.
int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* bytes, uint32_t available) {
  uint8_t type = v->m_Type;
  int size = ComValue_GetBodySize(type);
  if (size < 0) return -1;
  if (available < static_cast<uint32_t>(size) || (size && !bytes)) return -2;
  ComValue out;
  Reset(&out, type);
  int width = NumericWidth(type);
  if (width) {
    SetNumericBits(&out, width, GetBE(bytes, width));
  } else {
    switch (type) {
      case ComValue_Type_BOOL: out.m_Value.boolean = bytes[0] ? 1 : 0; break;
      case ComValue_Type_STRING:
        // One byte less than the storage is copied, so the last one keeps the zero from Reset and
        // the string ends even if the input has no zero.
        memcpy(out.m_Value.string, bytes, ComValue_ValueSize - 1);
        out.m_Length = static_cast<uint8_t>(StringLength(&out) + 1);
        break;
      case ComValue_Type_BUFFER:
        // A larger count would reach beyond the body, so it is refused before the copy.
        if (bytes[0] > ComValue_ValueSize - 1) return -3;
        out.m_Length = bytes[0];
        memcpy(out.m_Value.buffer, bytes + 1, bytes[0]);
        break;
      case ComValue_Type_UUID:
      case ComValue_Type_E48ID:
      case ComValue_Type_MAC:
      case ComValue_Type_IP: memcpy(out.m_Value.raw, bytes, static_cast<size_t>(size)); break;
      default: break;
    }
  }
  *v = out;
  return size;
}
