#pragma once
#include <cstddef>
#include <string>

// Texts that go into JSON written by hand (files with a fixed layout): escaping, and
// keeping them valid UTF-8 so that every JSON reader takes them back.

// Appends `text` (length bytes) to *out with '"', '\\' and every control byte below 0x20
// escaped (\b \f \n \r \t, otherwise \u00XX). Other bytes are copied unchanged, so plain
// text comes out byte-identical.
void JsonText_AppendEscaped(std::string* out, const char* text, size_t length);
inline std::string JsonText_Escaped(const std::string& text) {
  std::string out;
  JsonText_AppendEscaped(&out, text.data(), text.size());
  return out;
}

// Replaces every byte that does not start or continue a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included) by '?', and cuts
// the text at its first NUL byte. The number of bytes changed or dropped (0: the text was
// already clean).
size_t JsonText_RepairUtf8(std::string* text);

// The longest prefix of text[0..length) of at most `max` bytes that does not end inside a
// UTF-8 sequence.
size_t JsonText_CutUtf8(const char* text, size_t length, size_t max);
