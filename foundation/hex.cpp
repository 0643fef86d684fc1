/*
 * Converts between bytes and lower-case hex text, prints hex dumps through the log, and reads
 * big-endian 64-bit integers. The printers and hex_dumpText all build their text in HexText and
 * differ only in separator and length limit, while hex_toString and hex_encode write straight into
 * a buffer. With a null buffer hex_toString uses the shared g_StringBuffer, so that result lasts
 * only until the buffer is next written.
 */
#include "foundation/hex.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/files.hpp"
#include "foundation/log.hpp"

namespace {

const char kDigits[] = "0123456789abcdef";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex of the bytes, with an optional separator, cut with "..." once it would pass limit.
std::string HexText(const uint8_t* data, uint32_t n, bool colons, size_t limit) {
  std::string out;
  if (!data) return out;
  for (uint32_t i = 0; i < n; ++i) {
    size_t add = (colons && i) ? 3 : 2;
    // The check comes before the byte is added, so a pair is never split, and the dots go on top
    // of the limit. With colons and a limit of 4088, 1363 bytes fill it exactly (2 + 1362 * 3) and
    // the next one brings "...".
    if (out.size() + add > limit) {
      out += "...";
      break;
    }
    if (colons && i) out += ':';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

constexpr size_t kLongLimit = 4088;
constexpr size_t kShortLimit = 1016;

}  // namespace

int hex_parse_string(const char* text, uint8_t* out, int maxBytes, int* consumed) {
  int written = 0;
  size_t pos = 0;
  size_t len = text ? strlen(text) : 0;
  int result = 0;
  // pos cannot pass len, so the unsigned difference does not wrap. A single character left at the
  // end, even a ':', stays unread and is not counted in *consumed.
  while (written < maxBytes && len - pos >= 2) {
    if (text[pos] == ':') {
      ++pos;
      continue;
    }
    int hi = HexDigit(text[pos]);
    int lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) {
      result = -1;
      break;
    }
    // A null out still counts the pairs, up to maxBytes.
    if (out) out[written] = static_cast<uint8_t>(hi * 16 + lo);
    ++written;
    pos += 2;
  }
  if (consumed) *consumed = static_cast<int>(pos);
  return result < 0 ? result : written;
}

char* hex_toString(const uint8_t bytes[16], char* out, uint32_t outSize) {
  if (!out) {
    out = g_StringBuffer;
    outSize = sizeof g_StringBuffer;
  }
  if (outSize < 33) return nullptr;
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[32] = 0;
  return out;
}

int hex_encode(const uint8_t* data, uint32_t n, char* out, uint32_t outSize) {
  // The size is computed in 64 bits because n * 2 would wrap in 32 bits from n = 0x80000000 on.
  if (!out || static_cast<uint64_t>(n) * 2 + 1 > outSize) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  out[2 * n] = 0;
  return static_cast<int>(2 * n);
}

std::string hex_dumpText(const uint8_t* data, uint32_t n) { return HexText(data, n, true, kLongLimit); }

// Each printer returns before building its text when the log is quiet: the dump is most of
// what a quiet caller would otherwise pay for.
void hex_printf(const uint8_t* data, uint32_t n) {
  if (Log_IsQuiet()) return;
  std::string text = HexText(data, n, true, kLongLimit);
  Log_Puts(text.c_str());
}

void hex_printf2(const char* name, const uint8_t* data, uint32_t n) {
  if (Log_IsQuiet()) return;
  std::string text = HexText(data, n, true, kShortLimit);
  Log_Printf("%s(%u): %s\r\n", name ? name : "", n, text.c_str());
}

void hex_printf_ex(const uint8_t* data, uint32_t n) {
  if (Log_IsQuiet()) return;
  std::string text = HexText(data, n, false, kShortLimit);
  Log_Puts(text.c_str());
}

int Memory_ParseUInt64(const uint8_t* bytes, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  if (out) *out = v;
  return 8;
}

int Memory_ParseInt64(const uint8_t* bytes, int64_t* out) {
  uint64_t v = 0;
  Memory_ParseUInt64(bytes, &v);
  if (out) *out = static_cast<int64_t>(v);
  return 8;
}
