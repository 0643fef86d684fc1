/*
 * Escapes text for JSON strings, replaces malformed UTF-8, and cuts text at a character boundary.
 * The functions work on bytes and keep no state between calls. Escaping does not check the
 * encoding, so text that may be malformed has to go through JsonText_RepairUtf8 as well before it
 * is valid in a JSON file.
 */
#include "foundation/jsontext.hpp"

#include <cstdint>

void JsonText_AppendEscaped(std::string* out, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
}

namespace {

// Length of the well-formed sequence at p (left bytes available), or 0.
size_t SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // 0xC0 and 0xC1 could start only overlong forms, so leaving them out here spares two-byte
  // sequences the check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // E0 80 80 decodes to 0, which needs no three bytes, and F4 90 80 80 to 0x110000, past the last
  // code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

size_t JsonText_RepairUtf8(std::string* text) {
  size_t changed = 0;
  const size_t nul = text->find('\0');
  if (nul != std::string::npos) {
    changed += text->size() - nul;
    text->resize(nul);
  }
  auto* p = reinterpret_cast<unsigned char*>(text->data());
  const size_t size = text->size();
  for (size_t i = 0; i < size;) {
    const size_t n = SequenceLength(p + i, size - i);
    if (n == 0) {
      p[i++] = '?';
      ++changed;
    } else {
      i += n;
    }
  }
  return changed;
}

size_t JsonText_CutUtf8(const char* text, size_t length, size_t max) {
  if (length <= max) return length;
  // text[n] is the first byte dropped; while it is a continuation byte the cut moves back. E2 82
  // AC with max 2 gives 0.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}
