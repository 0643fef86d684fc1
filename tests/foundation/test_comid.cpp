/*
 * Checks an identifier in its three forms: a struct with separate fields, a packed 16-byte record
 * and a UUID-like text. The same range rules are tried when packing, unpacking, parsing text and
 * moving an id through a Buffer, so an id refused in one form should not slip in by another. A
 * helper builds ids without validating them, which lets the tests feed in invalid ones.
 */
#include "foundation/comid.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include "tests/support/log_capture.hpp"

namespace {

// The prefix and node are copied as bytes and keep their order on any host, while the group is a
// number that packing writes high byte first. Fields not set here, such as m_Reserved, keep what
// ComID_Clear gave them.
ComID Make(uint32_t kind, uint32_t subKind, uint8_t index, uint16_t group = 0x1234) {
  ComID id;
  ComID_Clear(&id);
  const uint8_t prefix[4] = {0x50, 0x46, 0x93, 0x27};
  memcpy(&id.m_Prefix, prefix, 4);
  id.m_Group = group;
  id.m_Kind = kind;
  id.m_SubKind = subKind;
  id.m_Index = index;
  const uint8_t node[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  memcpy(id.m_Node, node, 6);
  return id;
}

// Accepted are kinds 0 to 9, sub-kinds 0 to 17 and indexes 0 to 7, with a non-zero sub-kind
// requiring a non-zero kind. The functions return 1 for success and 0 for refusal, the reverse of
// the Buffer convention where 0 is success.
TEST(ComID, PackRangeRules) {
  struct Case {
    uint32_t kind, subKind;
    uint8_t index;
    int ok;
  } cases[] = {
      {0, 0, 0, 1}, {9, 17, 7, 1}, {1, 0, 3, 1}, {10, 0, 0, 0}, {1, 18, 0, 0},
      {0, 1, 0, 0},  // a sub-kind needs a kind
      {1, 1, 8, 0}, {0xFFFFFFFF, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << "/" << c.subKind << "/" << int(c.index));
    ComID id = Make(c.kind, c.subKind, c.index);
    uint8_t packed[16];
    memset(packed, 0xEE, sizeof packed);
    EXPECT_EQ(ComID_Pack(&id, packed), c.ok);
    if (!c.ok) continue;
    // Packed layout: prefix in bytes 0 to 3, group in 4 and 5, kind in 6, sub-kind in 7, a
    // reserved zero in 8, index in 9 and node in 10 to 15.
    const uint8_t expected[16] = {0x50, 0x46, 0x93, 0x27, 0x12, 0x34, static_cast<uint8_t>(c.kind),
                                  static_cast<uint8_t>(c.subKind), 0, c.index, 2, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(packed, expected, 16), 0);
    ComID back;
    // Filled with junk so that a field ComID_Unpack leaves unset fails the comparisons.
    memset(&back, 0xAB, sizeof back);
    ASSERT_EQ(ComID_Unpack(packed, &back), 1);
    EXPECT_EQ(back.m_Prefix, id.m_Prefix);
    EXPECT_EQ(back.m_Group, 0x1234);
    EXPECT_EQ(back.m_Kind, c.kind);
    EXPECT_EQ(back.m_SubKind, c.subKind);
    EXPECT_EQ(back.m_Index, c.index);
    EXPECT_EQ(back.m_Reserved, 0);
    EXPECT_EQ(memcmp(back.m_Node, id.m_Node, 6), 0);
  }
}

// Each case changes one byte of a valid record. Group and node bytes may hold 0xFF, but the
// reserved byte 8 must be zero.
TEST(ComID, UnpackRangeRules) {
  struct Case {
    int byte;
    uint8_t value;
    int ok;
  } cases[] = {{6, 9, 1}, {6, 10, 0}, {7, 18, 0}, {8, 1, 0}, {9, 7, 1}, {9, 8, 0}, {4, 0xFF, 1}, {15, 0xFF, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.byte << " = " << int(c.value));
    uint8_t packed[16] = {1, 2, 3, 4, 0, 0, 1, 1, 0, 0, 9, 9, 9, 9, 9, 9};
    packed[c.byte] = c.value;
    ComID id;
    EXPECT_EQ(ComID_Unpack(packed, &id), c.ok);
  }
  // A sub-kind with kind 0 is refused.
  const uint8_t noKind[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  ComID id;
  EXPECT_EQ(ComID_Unpack(noKind, &id), 0);
}

TEST(ComID, DeviceIdentityText) {
  // Prefix from the device-model UUID, zero group/kind/index, the MAC as node.
  ComID id = Make(0, 0, 0, 0);
  EXPECT_STREQ(ComID_ToString(&id), "50469327-0000-0000-0000-020000000001");
}

// The text must be exactly 36 characters with dashes in fixed places. Its third group holds kind
// and sub-kind, its fourth the reserved byte and index, so 0903-0005 means kind 9, sub-kind 3,
// index 5. Upper-case digits are accepted and printed back in lower case.
TEST(ComID, ParseTexts) {
  struct Case {
    std::string text;
    int ok;
    const char* canonical;
  } cases[] = {
      {"50469327-1234-0903-0005-020000000001", 1, "50469327-1234-0903-0005-020000000001"},
      {"50469327-ABCD-0101-0007-0A0B0C0D0E0F", 1, "50469327-abcd-0101-0007-0a0b0c0d0e0f"},
      {"50469327-1234-0a00-0000-020000000001", 0, nullptr},   // kind 10
      {"50469327-1234-0012-0000-020000000001", 0, nullptr},   // sub-kind without kind
      {"50469327-1234-0100-0100-020000000001", 0, nullptr},   // reserved byte set
      {"50469327-1234-0100-0008-020000000001", 0, nullptr},   // index 8
      {"50469327-1234-0903-0005-02000000000", 0, nullptr},    // 35 characters
      {"50469327-1234-0903-0005-0200000000011", 0, nullptr},  // 37
      {"50469327-1234-0903-0005-020000000001)", 0, nullptr},
      {"504693271-234-0903-0005-020000000001", 0, nullptr},   // dash misplaced
      {"50469327-1234-0903-0005-02000000000g", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ComID id;
    EXPECT_EQ(ComID_Parse(c.text.c_str(), &id), c.ok);
    if (c.ok) {
      EXPECT_STREQ(ComID_ToString(&id), c.canonical);
    }
  }
  ComID id;
  EXPECT_EQ(ComID_Parse(nullptr, &id), 0);
}

// An id takes 16 bytes in the buffer, so the extra byte makes 17 and is what remains after
// reading. Skipping 2 bytes then leaves 15, one too few, which yields 1 as with the other readers.
TEST(ComID, BufferReadAndWrite) {
  ComID id = Make(3, 4, 5);
  Buffer b;
  ASSERT_EQ(Buffer_Initialize(&b, -1), 0);
  ASSERT_EQ(Buffer_AddComID(&b, &id), 0);
  ASSERT_EQ(Buffer_AddUInt8(&b, 0x77), 0);
  EXPECT_EQ(b.m_DataSize, 17u);
  ComID back;
  ASSERT_EQ(Buffer_ReadComID(&b, &back), 0);
  EXPECT_EQ(std::string(ComID_ToString(&back)), std::string(ComID_ToString(&id)));
  EXPECT_EQ(b.m_BytesLeft, 1u);

  // Fewer than 16 bytes: nothing moves.
  Buffer_ResetRead(&b);
  ASSERT_EQ(Buffer_Read(&b, nullptr, 2), 0);
  EXPECT_EQ(Buffer_ReadComID(&b, &back), 1);
  EXPECT_EQ(b.m_BytesLeft, 15u);

  // An id that breaks a range rule is neither written nor accepted.
  ComID bad = Make(10, 0, 0);
  uint32_t before = b.m_DataSize;
  // A rule violation gives -2, while lack of room, tested at the end, gives -1.
  EXPECT_EQ(Buffer_AddComID(&b, &bad), -2);
  EXPECT_EQ(b.m_DataSize, before);
  Buffer_Dispose(&b);

  // Byte 6 is the kind, and 11 is above the limit of 9. There are enough bytes here, so the result
  // is the error -1 and not the shortage code 1.
  uint8_t raw[16] = {1, 2, 3, 4, 0, 0, 11, 0, 0, 0, 1, 2, 3, 4, 5, 6};
  Buffer in;
  ASSERT_EQ(Buffer_Attach(&in, raw, 16, 16), 0);
  LogCapture_Start();
  EXPECT_EQ(Buffer_ReadComID(&in, &back), -1);
  EXPECT_EQ(LogCapture_Stop(), "Buffer_ReadComID: Failed to unpack ComID from buffer!\r\n");

  uint8_t fixed[8];
  ASSERT_EQ(Buffer_Attach(&in, fixed, sizeof fixed, 0), 0);
  LogCapture_Start();
  EXPECT_EQ(Buffer_AddComID(&in, &id), -1);
  LogCapture_Stop();
  EXPECT_EQ(in.m_DataSize, 0u);
}

// The struct is larger than the 16-byte packed form, so the two cannot be exchanged by a plain
// memory copy.
TEST(ComID, RecordLayout) {
  // The record is embedded in other records; its size is part of their layout.
  EXPECT_EQ(sizeof(ComID), 24u);
}

}  // namespace
