/*
 * Converts UUIDs between 16 raw bytes and text, and creates random ones through the system
 * library. Generating and parsing both finish in uuid_ToString, so the text they return has one
 * canonical form whatever the input's case or dash placement. Parsing is lenient about where
 * dashes stand, while uuid_Validate insists on the exact layout.
 */
#include "foundation/uuid.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both characters must be hex digits; -1 otherwise.
int HexPair(const char* p) {
  int hi = HexDigit(p[0]);
  if (hi < 0) return -1;
  int lo = HexDigit(p[1]);
  if (lo < 0) return -1;
  return hi * 16 + lo;
}

// Offsets of the dashes in 8-4-4-4-12 text: 8 digits, then 4 + 1 further on each time.
constexpr int kDashPositions[4] = {8, 13, 18, 23};

}  // namespace

void uuid_ToString(const uint8_t bytes[16], char out[uuid_TextLength + 1]) {
  static const char digits[] = "0123456789abcdef";
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    // A dash precedes bytes 4, 6, 8 and 10, that is, after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = digits[bytes[i] >> 4];
    out[pos++] = digits[bytes[i] & 0x0F];
  }
  out[pos] = 0;
}

void uuid_Generate(uint8_t out[uuid_OutputSize]) {
  uuid_t u;
  uuid_generate_random(u);
  memcpy(out, u, 16);
  uuid_ToString(out, reinterpret_cast<char*>(out + 16));
}

int uuid_Parse(uint8_t out[uuid_OutputSize], const char* text) {
  if (!text || strnlen(text, uuid_TextLength) < static_cast<size_t>(uuid_TextLength)) return 1;
  // One dash at a usual position is enough to pass this first test.
  bool anyDash = false;
  for (int p : kDashPositions) anyDash = anyDash || text[p] == '-';
  if (!anyDash) return 1;
  uint8_t bytes[16];
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes between pairs are skipped, so only the count of 36 characters binds them.
    while (pos < uuid_TextLength && text[pos] == '-') ++pos;
    if (pos + 2 > uuid_TextLength) return 1;
    int v = HexPair(text + pos);
    if (v < 0) return 1;
    bytes[i] = static_cast<uint8_t>(v);
    pos += 2;
  }
  // Rejects a wrong dash count: 32 digits with three dashes end at 35, leaving one character
  // unread.
  if (pos != uuid_TextLength) return 1;
  memcpy(out, bytes, 16);
  uuid_ToString(out, reinterpret_cast<char*>(out + 16));
  return 0;
}

int uuid_Validate(const char* text) {
  // Looking one character beyond 36 tells an exact length from a longer text without scanning all
  // of it.
  if (!text || strnlen(text, uuid_TextLength + 1) != static_cast<size_t>(uuid_TextLength)) return 0;
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos] != '-') return 0;
      ++pos;
    }
    if (HexPair(text + pos) < 0) return 0;
    pos += 2;
  }
  return 1;
}

int uuid_IsNil(const uint8_t bytes[16]) {
  for (int i = 0; i < 16; ++i)
    if (bytes[i]) return 0;
  return 1;
}
