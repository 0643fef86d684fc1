#pragma once
#include <cstdint>

#include "foundation/buffer.hpp"

// The system's one typed scalar: a type tag, a length byte and a 129-byte value area.
// Text form TYPE(value) (configuration, logic files, JSON, logs), a tagged binary form
// (dIde messages) and a raw fixed-size body form (history files).

enum ComValue_Type : uint8_t {
  ComValue_Type_NONE = 0,
  ComValue_Type_UI8 = 1,
  ComValue_Type_UI16 = 2,
  ComValue_Type_UI32 = 3,
  ComValue_Type_UI64 = 4,
  ComValue_Type_I8 = 5,
  ComValue_Type_I16 = 6,
  ComValue_Type_I32 = 7,
  ComValue_Type_I64 = 8,
  ComValue_Type_BOOL = 9,
  ComValue_Type_FLOAT = 10,
  ComValue_Type_DOUBLE = 11,
  ComValue_Type_STRING = 12,
  ComValue_Type_BUFFER = 13,
  ComValue_Type_UUID = 14,
  ComValue_Type_E48ID = 15,
  ComValue_Type_MAC = 16,
  ComValue_Type_IP = 17,
};
inline constexpr int ComValue_Type_Count = 18;

// Type names ("NONE", "UI8", ... "IP") and bit sizes, indexed by type number.
extern const char* const ComValue_Type_PRI[ComValue_Type_Count];
extern const uint16_t ComValue_Type_BitSize[ComValue_Type_Count];

inline constexpr int ComValue_ValueSize = 129;
inline constexpr int ComValue_MaxStringLength = 128;     // characters a STRING value holds
inline constexpr int ComValue_MaxWireStringLength = 127; // characters a writer puts on the wire

struct ComValue {
  uint8_t m_Type;    // ComValue_Type
  uint8_t m_Length;  // STRING: characters + 1 (128 after parsing); BUFFER: bytes; else bits / 8
  union {
    uint8_t ui8;
    uint16_t ui16;
    uint32_t ui32;
    uint64_t ui64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t boolean;  // true exactly when 1
    float f;
    double d;
    char string[ComValue_ValueSize];    // zero-terminated; the last byte is always zero
    uint8_t buffer[ComValue_ValueSize]; // m_Length bytes
    uint8_t uuid[16];                   // text order
    uint8_t e48id[6];
    uint8_t mac[6];                     // address order
    uint8_t ip[4];                      // first byte = first dotted number
    uint8_t raw[ComValue_ValueSize];
  } m_Value;
};

void ComValue_Clear(ComValue* v);

// Setters: type, value and length byte (the rest of the value area zeroed).
void ComValue_SetUInt8(ComValue* v, uint8_t x);
void ComValue_SetUInt16(ComValue* v, uint16_t x);
void ComValue_SetUInt32(ComValue* v, uint32_t x);
void ComValue_SetUInt64(ComValue* v, uint64_t x);
void ComValue_SetInt8(ComValue* v, int8_t x);
void ComValue_SetInt16(ComValue* v, int16_t x);
void ComValue_SetInt32(ComValue* v, int32_t x);
void ComValue_SetInt64(ComValue* v, int64_t x);
void ComValue_SetBool(ComValue* v, int x);
void ComValue_SetFloat(ComValue* v, float x);
void ComValue_SetDouble(ComValue* v, double x);
// STRING; a text of more than 128 characters is cut when allowTruncate is non-zero,
// otherwise the call fails. 0, or -1 (v unchanged).
int ComValue_SetString(ComValue* v, const char* text, int allowTruncate);
// BUFFER of n bytes. 0, or -1 when n > 129 or the bytes are null (v unchanged).
int ComValue_SetBuffer(ComValue* v, const void* bytes, uint32_t n);
void ComValue_SetUUID(ComValue* v, const uint8_t bytes[16]);
void ComValue_SetE48ID(ComValue* v, const uint8_t bytes[6]);
void ComValue_SetMAC(ComValue* v, const uint8_t bytes[6]);
void ComValue_SetIP(ComValue* v, uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Keeps v's numeric type (1..11) and stores d converted to it: integers saturate at their
// range, NaN gives 0; BOOL is 1 when d >= 1.0. 0, or -1 for a non-numeric type.
int ComValue_SetFromDouble(ComValue* v, double d);

// Range-checked double-to-integer conversion: saturates at [lo, hi], NaN gives nanValue.
int64_t ComValue_DoubleToInt64(double d, int64_t lo, int64_t hi, int64_t nanValue);
uint64_t ComValue_DoubleToUInt64(double d, uint64_t lo, uint64_t hi, uint64_t nanValue);

// TYPE(value) in g_StringBuffer; valid until the next user of that buffer.
const char* ComValue_ToString(const ComValue* v);
// The value text alone (BOOL lower-case, NONE empty), in g_StringBuffer.
const char* ComValue_ToString_ex(const ComValue* v);
// Both forms into caller storage; the text length, or -1 when it does not fit.
int ComValue_Format(const ComValue* v, char* out, uint32_t outSize);
int ComValue_FormatValue(const ComValue* v, char* out, uint32_t outSize);

// Characters consumed (through the closing parenthesis), or:
//  -1 null text, -2 no '(', -3 type name not 1..15 characters, -4 unknown type name,
//  -5 no ')'; per type, the first code of a pair means nothing valid was read and the
//  second that text was left over: UI8 -6/-7, UI16 -8/-9, UI32 -10/-11, UI64 -12/-13,
//  I8 -14/-15, I16 -16/-17, I32 -18/-19, I64 -20/-21, BOOL -22/-23/-24, FLOAT -25/-26,
//  DOUBLE -27/-28, BUFFER -29, UUID -30, E48ID -31/-32, MAC -33/-34, IP -35/-36.
// Integers out of their type's range count as nothing read. v is written only on success.
int ComValue_Parse(const char* text, ComValue* v);

// 0 equal, 1 different.
int ComValue_Compare(const ComValue* a, const ComValue* b);

// Whether a field holds a value at all (NONE is "not given" in every record that has one).
inline bool ComValue_Present(const ComValue& v) { return v.m_Type != ComValue_Type_NONE; }
inline bool ComValue_Absent(const ComValue* v) { return v->m_Type == ComValue_Type_NONE; }

double ComValue_ToDouble(const ComValue* v);
int ComValue_ToBool(const ComValue* v);
// Bytes of the value; stores the length byte for fixed-size types.
int ComValue_GetSize(ComValue* v);
void ComValue_Increment(ComValue* v);

// Tagged binary form. 0, or -1 (type above 17, or no room; the buffer is unchanged).
int Buffer_AddComValue(Buffer* buf, const ComValue* v);
// 0; -2 buffer empty (v untouched); -3 type above 17; 1 incomplete numeric body or BUFFER
// count above 129; -1 incomplete BOOL/BUFFER/UUID/E48ID/MAC body, or a STRING without a
// zero byte in the remaining data or longer than 128 characters. On failure v is cleared.
int Buffer_ReadComValue(Buffer* buf, ComValue* v);

// Raw body form: the type is known from elsewhere. Body sizes: NONE 0, 8-bit and BOOL 1,
// 16-bit 2, 32-bit/FLOAT/IP 4, 64-bit/DOUBLE 8, UUID 16, E48ID/MAC 6, STRING and BUFFER 129
// (a BUFFER body is its count byte and 128 data bytes).
// -1 for a type above 17; otherwise the body size.
int ComValue_GetBodySize(uint8_t type);
// Writes v's body. The body size; -1 type above 17; -2 outSize too small; -3 a BUFFER of
// 129 bytes (its count would not fit the body).
int ComValue_WriteToBuffer(const ComValue* v, uint8_t* out, uint32_t outSize);
// Reads a body of v->m_Type. The body size; -1 type above 17; -2 too few bytes available;
// -3 a BUFFER body with a count above 128.
int ComValue_ReadFromBuffer(ComValue* v, const uint8_t* bytes, uint32_t available);
