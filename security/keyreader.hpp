#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "security/keyfile.hpp"

// Bounds-checked big-endian reader and writer over a byte range, for the key file
// layouts. A failed read or write leaves the cursor where it was and reports false.

struct KeyReader {
  const uint8_t* m_Data;
  size_t m_Size;
  size_t m_Pos;

  bool Bytes(void* out, size_t n) {
    if (m_Size - m_Pos < n) return false;
    if (out) memcpy(out, m_Data + m_Pos, n);
    m_Pos += n;
    return true;
  }
  bool U8(uint8_t* v) { return Bytes(v, 1); }
  bool U16(uint16_t* v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    *v = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
  }
  bool U64(uint64_t* v) {
    uint8_t b[8];
    if (!Bytes(b, 8)) return false;
    uint64_t r = 0;
    for (uint8_t x : b) r = (r << 8) | x;
    *v = r;
    return true;
  }
  const uint8_t* Here() const { return m_Data + m_Pos; }
  size_t Left() const { return m_Size - m_Pos; }
};

struct KeyWriter {
  uint8_t* m_Data;
  size_t m_Size;
  size_t m_Pos;

  bool Bytes(const void* in, size_t n) {
    if (m_Size - m_Pos < n) return false;
    if (n) memcpy(m_Data + m_Pos, in, n);
    m_Pos += n;
    return true;
  }
  bool U8(uint8_t v) { return Bytes(&v, 1); }
  bool U16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Bytes(b, 2);
  }
  bool U64(uint64_t v) {
    uint8_t b[8];
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return Bytes(b, 8);
  }
};

// Opens a key file image for a record: checks its frame (length, version, D, the stored
// check) and reads the fields both bodies start with, the UUID and, from version 2, the
// mail text (one longer than KEYFILE_MAX_MAIL is skipped and left empty). 0, with *in
// over the rest of the body; -1 short; -2 version (logged); -3 size or truncated;
// -4 check; `mismatch` when the record has an id and the file's is another.
int KeyFile_ReadStart(const KeyFileKind& kind, const uint8_t* bytes, size_t length, const uint8_t recordId[16],
                      const char* recordIdText, int mismatch, KeyReader* in, uint8_t id[16],
                      char mail[KEYFILE_MAX_MAIL + 1]);
// Writes version, D, UUID and mail: the start of every key file written.
void KeyFile_WriteIdentity(KeyWriter& w, size_t dataSize, const uint8_t id[16], const char* mail,
                           size_t mailLength);

// UUID text helpers (canonical lower-case text, 36 characters). 0 or -1.
int KeyID_Parse(const char* text, uint8_t out[16], char outText[37]);
void KeyID_ToText(const uint8_t id[16], char outText[37]);
