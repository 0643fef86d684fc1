/*
 * Checks conversion between UUID text and 16 raw bytes, the strict text check, the nil test and
 * random generation. uuid_Parse and uuid_Generate fill one buffer layout: the raw bytes first,
 * then the zero-terminated lowercase text at offset 16. The tests turn the raw half back into text
 * to prove that both halves agree.
 */
#include "foundation/uuid.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The extra byte holds the terminating zero; the return copies the text into a std::string before
// the local array goes away.
std::string Bytes(const uint8_t* p) {
  char text[uuid_TextLength + 1];
  uuid_ToString(p, text);
  return text;
}

// Here 0 means success, the reverse of uuid_Validate. Parsing looks at the first 36 characters and
// ignores what follows.
TEST(uuid, Parse) {
  const char* canon = "50469327-b707-45bf-b54c-c5d8fd31c66c";
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {canon, 0},
      {"50469327-B707-45BF-B54C-C5D8FD31C66C", 0},
      {std::string(canon) + ")", 0},  // the contents of a UUID value with its parenthesis
      {std::string(canon) + "trailing text", 0},
      {"50469327-b707-45bf-b54c-c5d8fd31c66", 1},    // 35 characters
      {"50469327b70745bfb54cc5d8fd31c66c0000", 1},   // no dash at 8, 13, 18 or 23
      {"50469327-b707-45bf-b54c-c5d8fd31c6-6", 1},   // a dash inside a pair
      {"50469327-b707-45bf-b54c-c5d8fd31c66x", 1},   // not hex
      {"50469327-b707-45bf-b54c--c5d8fd31c66", 1},   // digits end past 36
      {"504693-27b707-45bf-b54c-c5d8fd31c66c", 0},   // dashes between pairs are skipped; one at 13 suffices
      {"5046932-7b707-45bf-b54c-c5d8fd31c66c", 1},   // a dash inside a pair
      {"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[uuid_OutputSize];
    // 0xEE differs from both 0x50 and '5', the first byte of either half on success, so a refused
    // text that still wrote there would show.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(uuid_Parse(out, c.text.c_str()), c.result);
    if (c.result == 0) {
      // Uppercase input and trailing text both end up as the same 36 lowercase characters.
      EXPECT_STREQ(reinterpret_cast<char*>(out + 16), canon);
      EXPECT_EQ(Bytes(out), canon);
      EXPECT_EQ(out[0], 0x50);
      EXPECT_EQ(out[15], 0x6c);
    } else {
      EXPECT_EQ(out[0], 0xEE);  // not written
      EXPECT_EQ(out[16], 0xEE);
    }
  }
  uint8_t out[uuid_OutputSize];
  EXPECT_EQ(uuid_Parse(out, nullptr), 1);
}

// Stricter than uuid_Parse: the text must end after 36 characters and have its dashes in the four
// standard places. The row ending in ")" parses but is not valid.
TEST(uuid, Validate) {
  struct Case {
    std::string text;
    int valid;
  } cases[] = {
      {"50469327-b707-45bf-b54c-c5d8fd31c66c", 1},
      {"50469327-B707-45BF-B54C-C5D8FD31C66C", 1},
      {"00000000-0000-0000-0000-000000000000", 1},
      {"50469327-b707-45bf-b54c-c5d8fd31c66c)", 0},
      {"50469327-b707-45bf-b54c-c5d8fd31c66", 0},
      {"5046932-7b707-45bf-b54c-c5d8fd31c66c", 0},
      {"50469327_b707_45bf_b54c_c5d8fd31c66c", 0},
      {"50469327-b707-45bf-b54c-c5d8fd31c6 c", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uuid_Validate(c.text.c_str()), c.valid);
  }
  EXPECT_EQ(uuid_Validate(nullptr), 0);
}

TEST(uuid, ToStringAndNil) {
  const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(Bytes(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  const uint8_t nil[16] = {};
  EXPECT_EQ(Bytes(nil), uuid_NilText);
  EXPECT_EQ(uuid_IsNil(nil), 1);
  EXPECT_EQ(uuid_IsNil(bytes), 0);
  // With just byte 15 set, a nil test that stopped early would wrongly answer 1.
  uint8_t last[16] = {};
  last[15] = 1;
  EXPECT_EQ(uuid_IsNil(last), 0);
}

TEST(uuid, GenerateGivesDistinctRandomUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    uint8_t out[uuid_OutputSize];
    memset(out, 0, sizeof out);
    uuid_Generate(out);
    std::string text(reinterpret_cast<char*>(out + 16));
    EXPECT_EQ(uuid_Validate(text.c_str()), 1) << text;
    EXPECT_EQ(Bytes(out), text);
    EXPECT_EQ(out[6] >> 4, 4) << text;      // random version
    // The mask keeps the top two bits, which must be 10: 0xb5 & 0xC0 gives 0x80.
    EXPECT_EQ(out[8] & 0xC0, 0x80) << text; // RFC variant
    seen.insert(text);
  }
  // The set drops duplicates, so a repeated UUID would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
