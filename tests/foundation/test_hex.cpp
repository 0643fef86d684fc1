#include "foundation/hex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "tests/support/log_capture.hpp"

namespace {

TEST(hex, ParseString) {
  struct Case {
    const char* text;
    int max;
    int result;
    // Counts separators as well as digits: "00:11:22" takes 8 characters for 3 bytes, and "00:1"
    // stops at 3, behind the colon and before the lone digit. When the result is -1 it tells where
    // parsing stopped, so "00z1" gives 2 with its first byte already stored.
    int consumed;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0011aa", 6, 3, 6, {0x00, 0x11, 0xaa}},
      {"00:11:22", 6, 3, 8, {0x00, 0x11, 0x22}},
      {"AaBb", 6, 2, 4, {0xaa, 0xbb}},
      {"001", 6, 1, 2, {0x00}},       // a lone digit is left
      {"001122", 2, 2, 4, {0x00, 0x11}},
      {"::00", 6, 1, 4, {0x00}},
      {":", 6, 0, 0, {}},
      {"", 6, 0, 0, {}},
      {"00:1", 6, 1, 3, {0x00}},
      {"zz", 6, -1, 0, {}},
      {"00z1", 6, -1, 2, {0x00}},
      {"0 11", 6, -1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8];
    // The largest max is 6, so out[c.max] stays inside the 8 bytes and must still hold this fill
    // after the call.
    memset(out, 0xEE, sizeof out);
    int consumed = -100;
    EXPECT_EQ(hex_parse_string(c.text, out, c.max, &consumed), c.result);
    EXPECT_EQ(consumed, c.consumed);
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << i;
    EXPECT_EQ(out[c.max], 0xEE);  // never past the maximum
  }
}

TEST(hex, ToString) {
  const uint8_t bytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                             0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  char out[33];
  EXPECT_EQ(hex_toString(bytes, out, sizeof out), out);
  EXPECT_STREQ(out, "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(hex_toString(bytes, out, 32), nullptr);
  char* shared = hex_toString(bytes, nullptr, 0);
  EXPECT_EQ(shared, g_StringBuffer);
  EXPECT_STREQ(shared, "0123456789abcdeffedcba9876543210");

  char small[5];
  // The result counts digits without the terminator: 2 bytes give 4 and just fit into 5, while 3
  // bytes would need 7.
  EXPECT_EQ(hex_encode(bytes, 2, small, sizeof small), 4);
  EXPECT_STREQ(small, "0123");
  EXPECT_EQ(hex_encode(bytes, 3, small, sizeof small), -1);
}

TEST(hex, Printouts) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff};
  LogCapture_Start();
  hex_printf2("frame", bytes, 3);
  EXPECT_EQ(LogCapture_Stop(), "frame(3): 00:0a:ff\r\n");
  LogCapture_Start();
  hex_printf(bytes, 3);
  EXPECT_EQ(LogCapture_Stop(), "00:0a:ff");
  LogCapture_Start();
  hex_printf_ex(bytes, 3);
  EXPECT_EQ(LogCapture_Stop(), "000aff");

  // Long data is cut with "..." instead of overrunning the line.
  std::vector<uint8_t> big(3000, 0x5a);
  struct Case {
    void (*print)(const std::vector<uint8_t>&);
    size_t maxLength;
  } cases[] = {
      {[](const std::vector<uint8_t>& d) { hex_printf(d.data(), static_cast<uint32_t>(d.size())); }, 4088 + 3},
      {[](const std::vector<uint8_t>& d) { hex_printf_ex(d.data(), static_cast<uint32_t>(d.size())); }, 1016 + 3},
      {[](const std::vector<uint8_t>& d) { hex_printf2("n", d.data(), static_cast<uint32_t>(d.size())); },
       1016 + 3 + strlen("n(3000): \r\n")},
  };
  for (const auto& c : cases) {
    LogCapture_Start();
    c.print(big);
    std::string out = LogCapture_Stop();
    EXPECT_LE(out.size(), c.maxLength);
    EXPECT_GE(out.size(), c.maxLength - 8);
    EXPECT_NE(out.find("5a..."), std::string::npos);
  }
}

TEST(hex, MemoryParse) {
  const uint8_t bytes[8] = {0xff, 0xfe, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  uint64_t u = 0;
  int64_t i = 0;
  EXPECT_EQ(Memory_ParseUInt64(bytes, &u), 8);
  // The first byte is the most significant one, so the leading 0xff also makes the signed reading
  // negative.
  EXPECT_EQ(u, 0xfffe000102030405ull);
  EXPECT_EQ(Memory_ParseInt64(bytes, &i), 8);
  EXPECT_EQ(i, static_cast<int64_t>(0xfffe000102030405ull));
  EXPECT_LT(i, 0);
}

}  // namespace
