#pragma once
#include <cstdint>

#include "foundation/buffer.hpp"

// Packed 16-byte identifier of a device, point or object, printed like a UUID.
// Packed bytes: 0-3 prefix (copied unchanged), 4-5 group (big-endian), 6 kind (0-9),
// 7 sub-kind (0-17, 0 when the kind is 0), 8 reserved (0), 9 index (0-7), 10-15 node.

struct ComID {
  uint32_t m_Prefix;
  uint16_t m_Group;
  uint32_t m_Kind;
  uint32_t m_SubKind;
  uint8_t m_Reserved;
  uint8_t m_Index;
  uint8_t m_Node[6];  // for the device's own id: its MAC address
};

inline constexpr uint32_t ComID_MaxKind = 9;
inline constexpr uint32_t ComID_MaxSubKind = 17;
inline constexpr uint8_t ComID_MaxIndex = 7;

void ComID_Clear(ComID* id);

// 1, or 0 when a range rule is broken (for Unpack also a non-zero reserved byte; id is
// then partly written and must not be used).
int ComID_Pack(const ComID* id, uint8_t out[16]);
int ComID_Unpack(const uint8_t in[16], ComID* id);

// 1 when text is exactly 36 characters of the 8-4-4-4-12 hex form and unpacks; else 0.
int ComID_Parse(const char* text, ComID* id);

// The 36-character text in a static 37-byte buffer, valid until the next call.
const char* ComID_ToString(const ComID* id);

// Takes 16 bytes and unpacks them. 0; 1 fewer than 16 bytes left (nothing moves);
// -1 the bytes do not unpack (printed).
int Buffer_ReadComID(Buffer* buf, ComID* id);
// Packs and appends 16 bytes. 0; -1 no room; -2 a range rule is broken (nothing written).
int Buffer_AddComID(Buffer* buf, const ComID* id);
