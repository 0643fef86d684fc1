#pragma once
#include <cstdint>
#include <string>

// Hexadecimal helpers and the big-endian 64-bit integer readers.

// Reads two-character hex pairs, skipping ':' separators, while at least two characters
// remain and fewer than maxBytes were written. Bytes written, or -1 when a pair is not
// hex; *consumed (may be null) receives the number of characters used.
int hex_parse_string(const char* text, uint8_t* out, int maxBytes, int* consumed);

// 32 lower-case hex digits of 16 bytes and a zero. Null out uses g_StringBuffer; a
// non-null out smaller than 33 bytes gives null.
char* hex_toString(const uint8_t bytes[16], char* out, uint32_t outSize);

// Lower-case hex of n bytes into out, no separators; -1 when it does not fit
// (2 * n + 1 bytes needed), otherwise the characters written.
int hex_encode(const uint8_t* data, uint32_t n, char* out, uint32_t outSize);

// The text hex_printf prints, for a caller that puts the dump on a line of its own making.
std::string hex_dumpText(const uint8_t* data, uint32_t n);
// Prints the bytes as hex pairs separated by ':' (cut with "..." past about 4088
// characters).
void hex_printf(const uint8_t* data, uint32_t n);
// Prints "%s(%u): %s\r\n": name, count and the colon-separated hex (cut with "..." past
// about 1016 characters).
void hex_printf2(const char* name, const uint8_t* data, uint32_t n);
// Prints the hex without separators (cut with "..." past about 1016 characters).
void hex_printf_ex(const uint8_t* data, uint32_t n);

// 8 big-endian bytes; return 8.
int Memory_ParseUInt64(const uint8_t* bytes, uint64_t* out);
int Memory_ParseInt64(const uint8_t* bytes, int64_t* out);
