/*
 * Exercises a tagged value type through its text form, comparison and conversions, the tagged wire
 * encoding and the raw body form, mostly as tables of cases run through one loop. Text is the
 * common notation: Val parses a literal into a value, Text prints it back, and Make adds a
 * spelling for BUFFER, which the parser refuses. Many targets start as a Sentinel, so that a
 * failed call that touches its target is noticed. ToString hands out a shared buffer, so a result
 * has to be compared or copied before the next print.
 */
#include "foundation/comvalue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// Takes two digits per byte: "0d82" gives 0x0d and 0x82. The bound i + 1 < size drops an odd last
// digit, and an empty string gives no bytes. std::stoi throws when a pair holds no number, so only
// well-formed literals belong here.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high half of each byte first and in lower case, so results compare directly with the
// lower-case literals in the tables.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Parses quietly (the parser prints its type lines) and fails the test on an error.
ComValue Val(const std::string& text) {
  ComValue v;
  // The parser leaves its target alone on an error, so without this a failed parse would return an
  // uninitialised value.
  ComValue_Clear(&v);
  LogCapture_Start();
  int r = ComValue_Parse(text.c_str(), &v);
  LogCapture_Stop();
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void. Success is the positive count of characters consumed; errors are negative.
  EXPECT_GT(r, 0) << text;
  return v;
}

// Copies the result out of the shared buffer, so two calls can stand in one expression, as in
// Text(back) against Text(v). With the raw pointers both sides would be the same buffer, holding
// the later text.
std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

// Gives failure tests a known start: "STRING(untouched)" afterwards shows that a call left its
// target alone, "NONE()" that it cleared it.
ComValue Sentinel() {
  ComValue v;
  ComValue_SetString(&v, "untouched", 0);
  return v;
}

// ---------------------------------------------------------------------------------------
// Text form

TEST(ComValueText, ParseAndPrintRoundTrip) {
  // 128 characters is the STRING limit. The row with 200 characters must print back as these 128,
  // while the count returned still covers the whole text: 7 + 200 + 1 = 208.
  const std::string s128(128, 'k');
  struct Case {
    std::string in;
    // Counts up to and including the first ')': "UI8(7) trailing" gives 6 and the rest is ignored.
    // "STRING(a)b)" gives 9, so a STRING written as text cannot contain a ')', though it can
    // contain a '('.
    int consumed;
    std::string out;  // ToString of the parsed value
  } cases[] = {
      {"NONE()", 6, "NONE()"},
      {"NONE(ignored)", 13, "NONE()"},
      {"UI8(12)", 7, "UI8(12)"},
      {"UI8( 12)", 8, "UI8(12)"},
      {"UI8(0)", 6, "UI8(0)"},
      {"UI8(255)", 8, "UI8(255)"},
      {"UI16(65535)", 11, "UI16(65535)"},
      {"UI32(4294967295)", 16, "UI32(4294967295)"},
      {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
      {"I8(-128)", 8, "I8(-128)"},
      {"I8(127)", 7, "I8(127)"},
      {"I16(-32768)", 11, "I16(-32768)"},
      {"I32(-2147483648)", 16, "I32(-2147483648)"},
      {"I32(0x10)", 9, "I32(16)"},  // signed values take the C prefixes
      {"I64(-9223372036854775808)", 25, "I64(-9223372036854775808)"},
      {"BOOL(true)", 10, "BOOL(True)"},
      {"BOOL(True)", 10, "BOOL(True)"},
      {"BOOL(false)", 11, "BOOL(False)"},
      {"BOOL(False)", 11, "BOOL(False)"},
      {"FLOAT(3.14159)", 14, "FLOAT(3.14)"},
      {"FLOAT(-2.5)", 11, "FLOAT(-2.50)"},
      {"DOUBLE(2.5)", 11, "DOUBLE(2.5000)"},
      {"DOUBLE(1e3)", 11, "DOUBLE(1000.0000)"},
      {"STRING(hello world)", 19, "STRING(hello world)"},
      {"STRING()", 8, "STRING()"},
      {"STRING(a(b)", 11, "STRING(a(b)"},
      {"STRING(a)b)", 9, "STRING(a)"},
      {"STRING(" + std::string(200, 'k') + ")", 208, "STRING(" + s128 + ")"},
      {"UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)", 42, "UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)"},
      {"UUID(50469327-B707-45BF-B54C-C5D8FD31C66C)", 42, "UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)"},
      {"E48ID(0a0b0c0d0e0f)", 19, "E48ID(0a0b0c0d0e0f)"},
      {"MAC(001122334455)", 17, "MAC(001122334455)"},
      {"MAC(00:11:22:33:44:55)", 22, "MAC(001122334455)"},
      {"MAC(AABBCCDDEEFF)", 17, "MAC(aabbccddeeff)"},
      {"IP(10.0.0.1)", 12, "IP(10.0.0.1)"},
      {"IP(255.255.255.255)", 19, "IP(255.255.255.255)"},
      {"UI8(7) trailing", 6, "UI8(7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    ComValue v = Sentinel();
    LogCapture_Start();
    int r = ComValue_Parse(c.in.c_str(), &v);
    std::string printed = LogCapture_Stop();
    EXPECT_EQ(r, c.consumed);
    EXPECT_EQ(Text(v), c.out);
    // Printed text parses back to an equal value.
    ComValue again = Val(c.out);
    // Printing rounds, so equality here relies on the tolerance of the compare: 3.14159 comes back
    // as 3.14, which is within the 0.01 allowed for a FLOAT.
    EXPECT_EQ(ComValue_Compare(&v, &again), 0);
    // The type name is what stands before the first '('. The exact match below also proves that a
    // successful parse prints nothing besides the length and the name.
    std::string name = c.in.substr(0, c.in.find('('));
    EXPECT_EQ(printed, "TypeLength: " + std::to_string(name.size()) + "\r\nTypeStr: \"" + name + "\"\r\n");
  }
}

TEST(ComValueText, ParsedValues) {
  ComValue v = Val("UI16(513)");
  EXPECT_EQ(v.m_Type, ComValue_Type_UI16);
  EXPECT_EQ(v.m_Length, 2);
  EXPECT_EQ(v.m_Value.ui16, 513);
  v = Val("BOOL(True)");
  EXPECT_EQ(v.m_Value.boolean, 1);
  // The parser gives a BOOL the length 0, while ComValue_GetSize reports 1 for it, so m_Length
  // alone is not a dependable size.
  EXPECT_EQ(v.m_Length, 0);
  v = Val("STRING(abc)");
  EXPECT_STREQ(v.m_Value.string, "abc");
  EXPECT_EQ(v.m_Length, 128);  // from the bit size, not the text
  // 300 characters are cut to 128 and the terminator lands at index 128, so the array needs at
  // least 129 bytes.
  v = Val("STRING(" + std::string(300, 'z') + ")");
  EXPECT_EQ(strlen(v.m_Value.string), 128u);
  EXPECT_EQ(v.m_Value.string[128], 0);
  v = Val("MAC(00:11:22:33:44:55)");
  EXPECT_EQ(ToHex(v.m_Value.mac, 6), "001122334455");
  EXPECT_EQ(v.m_Length, 6);
  v = Val("IP(192.168.1.20)");
  EXPECT_EQ(ToHex(v.m_Value.ip, 4), "c0a80114");
  v = Val("UUID(00112233-4455-6677-8899-aabbccddeeff)");
  EXPECT_EQ(ToHex(v.m_Value.uuid, 16), "00112233445566778899aabbccddeeff");
  v = Val("DOUBLE(-0.1)");
  // Exact equality is intended: the parsed number must be the very double that the literal gives,
  // which a detour through float would spoil.
  EXPECT_EQ(v.m_Value.d, -0.1);
  v = Val("FLOAT(0.1)");
  EXPECT_EQ(v.m_Value.f, 0.1f);
}

// Most number types have two codes of their own: one for a value that cannot be read or is out of
// range, the next for characters left over before the ')'. UI16(70000) gives -8 and UI16(1a) gives
// -9. Whatever the code, the target must keep its old value.
TEST(ComValueText, InvalidTextsKeepTheTarget) {
  struct Case {
    const char* in;
    // -1 is a null text, -2 a missing '(', -3 a name that is empty or has 16 characters, -4 an
    // unknown name, -5 a missing ')', and -6 downward a bad argument. In the BOOL rows the code
    // follows the length of the argument: four characters give -22, five -23, other lengths -24.
    int code;
  } cases[] = {
      {nullptr, -1},
      {"UI8", -2},
      {"", -2},
      {"(1)", -3},
      {"ABCDEFGHIJKLMNOP(1)", -3},  // 16-character name
      {"ABCDEFGHIJKLMNO(1)", -4},   // 15 characters, unknown
      {"ui8(1)", -4},               // names are case-sensitive
      {"UI8 (1)", -4},
      {"UI8(1", -5},
      {"UI8(x)", -6},
      {"UI8()", -6},
      {"UI8(256)", -6},  // out of range is refused, not wrapped
      {"UI8(-1)", -6},
      {"UI8(12 )", -7},
      {"UI8(1x)", -7},
      {"UI16(70000)", -8},
      {"UI16(1a)", -9},
      {"UI32(abc)", -10},
      {"UI32(4294967296)", -10},
      {"UI32(1.5)", -11},
      {"UI64(x)", -12},
      {"UI64(18446744073709551616)", -12},
      {"UI64(1 2)", -13},
      {"I8(128)", -14},
      {"I8(-129)", -14},
      {"I8(5x)", -15},
      {"I8(08)", -15},  // octal prefix, then a digit that is not octal
      {"I16(40000)", -16},
      {"I16(1-)", -17},
      {"I32(q)", -18},
      {"I32(2147483648)", -18},
      {"I32(7 )", -19},
      {"I64(9223372036854775808)", -20},
      {"I64(3.0)", -21},
      {"BOOL(TRUE)", -22},
      {"BOOL(yes!)", -22},
      {"BOOL(FALSE)", -23},
      {"BOOL(yes)", -24},
      {"BOOL()", -24},
      {"BOOL(1)", -24},
      {"FLOAT(x)", -25},
      {"FLOAT()", -25},
      {"FLOAT(1.0f)", -26},
      {"DOUBLE(.)", -27},
      {"DOUBLE(1e)", -28},
      {"BUFFER(00ff)", -29},
      {"BUFFER()", -29},
      {"UUID(50469327-b707-45bf-b54c-c5d8fd31c66)", -30},  // one hex digit missing
      {"UUID(50469327b70745bfb54cc5d8fd31c66c0000)", -30},
      {"UUID(5046932x-b707-45bf-b54c-c5d8fd31c66c)", -30},
      {"E48ID(0011)", -31},
      {"E48ID(zz1122334455)", -31},
      {"E48ID(001122334455aa)", -32},
      {"MAC(0011223344)", -33},
      {"MAC(00112233445566)", -34},
      {"MAC(001122334455:)", -34},
      {"IP(10.0.0)", -35},
      {"IP(256.0.0.1)", -35},
      {"IP(1.-2.3.4)", -35},
      {"IP(a.b.c.d)", -35},
      {"IP(10.0.0.1.5)", -36},
      {"IP(1.2.3.4 )", -36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    ComValue v = Sentinel();
    LogCapture_Start();
    EXPECT_EQ(ComValue_Parse(c.in, &v), c.code);
    std::string printed = LogCapture_Stop();
    EXPECT_EQ(Text(v), "STRING(untouched)");
    // A std::string must not be built from a null pointer, so the null row is replaced by an empty
    // text here.
    std::string failure = std::string("Failed to parse ComValue(\"") + (c.in ? c.in : "") + "\")! Err: " +
                          std::to_string(c.code) + "\r\n";
    // Codes run downward, so this selects the errors in the argument itself. Errors in the frame
    // or the name, -1 to -5, must not print the failure line.
    if (c.code <= -6) {
      EXPECT_NE(printed.find(failure), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed.find("Failed"), std::string::npos) << printed;
    }
    if (c.code > -4) {
      EXPECT_EQ(printed, "");  // nothing is printed before the name has been checked
    }
  }
}

// ToString wraps the value in its type name and ToString_ex gives only the inside. BOOL is spelled
// differently in the two: True when wrapped, true when bare.
TEST(ComValueText, ValueOnlyTextAndUnknownTypes) {
  ComValue buf;
  const uint8_t bytes[] = {0x00, 0xff};
  // Built through ComValue_SetBuffer because the parser refuses BUFFER texts with -29, although
  // ToString prints them.
  ASSERT_EQ(ComValue_SetBuffer(&buf, bytes, 2), 0);
  struct Case {
    ComValue v;
    const char* full;
    const char* value;
  } cases[] = {
      {buf, "BUFFER(00ff)", "00ff"},
      {Val("BOOL(True)"), "BOOL(True)", "true"},
      {Val("BOOL(False)"), "BOOL(False)", "false"},
      {Val("NONE()"), "NONE()", ""},
      {Val("UI32(42)"), "UI32(42)", "42"},
      {Val("STRING(x y)"), "STRING(x y)", "x y"},
      {Val("MAC(0a0b0c0d0e0f)"), "MAC(0a0b0c0d0e0f)", "0a0b0c0d0e0f"},
      {Val("IP(127.0.0.1)"), "IP(127.0.0.1)", "127.0.0.1"},
      {Val("FLOAT(1)"), "FLOAT(1.00)", "1.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_STREQ(ComValue_ToString(&c.v), c.full);
    EXPECT_STREQ(ComValue_ToString_ex(&c.v), c.value);
    EXPECT_EQ(ComValue_ToString(&c.v), g_StringBuffer);  // shared buffer, as callers expect
  }
  ComValue odd = Val("UI8(9)");
  // IP is type 17 (0x11 on the wire), so 18 is the first number past the known types. Such a value
  // must print like NONE.
  odd.m_Type = 18;
  EXPECT_STREQ(ComValue_ToString(&odd), "NONE()");
  EXPECT_STREQ(ComValue_ToString_ex(&odd), "");
  // A BOOL byte other than 1 is false.
  ComValue b = Val("BOOL(False)");
  b.m_Value.boolean = 2;
  EXPECT_STREQ(ComValue_ToString(&b), "BOOL(False)");
  // The longest text of all, a full BUFFER, fits.
  std::vector<uint8_t> full(129, 0xab);
  ASSERT_EQ(ComValue_SetBuffer(&buf, full.data(), 129), 0);
  // The prefix has 7 characters, the bytes give 258 digits and the ')' is one more: 266 characters
  // that the shared buffer must hold along with a terminator.
  std::string expected = "BUFFER(";
  for (int i = 0; i < 129; ++i) expected += "ab";
  EXPECT_EQ(std::string(ComValue_ToString(&buf)), expected + ")");
}

// Above 128 characters the truncate flag decides: 129 characters give -1 without it and are cut to
// 128 with it. The length byte counts the terminator, so 5 characters give 6, unlike the parser,
// which sets 128 even for "abc".
TEST(ComValueText, SetString) {
  struct Case {
    size_t length;
    int truncate;
    int result;
    // Read only when result is 0, like lengthByte; the zeros in the refused row are fillers.
    size_t stored;
    uint8_t lengthByte;
  } cases[] = {
      {0, 0, 0, 0, 1},       {5, 0, 0, 5, 6},       {128, 0, 0, 128, 129},
      {129, 0, -1, 0, 0},    {129, 1, 0, 128, 129}, {500, 1, 0, 128, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " truncate " << c.truncate);
    ComValue v = Sentinel();
    std::string text(c.length, 'w');
    EXPECT_EQ(ComValue_SetString(&v, text.c_str(), c.truncate), c.result);
    if (c.result == 0) {
      EXPECT_EQ(v.m_Type, ComValue_Type_STRING);
      EXPECT_EQ(std::string(v.m_Value.string), text.substr(0, c.stored));
      EXPECT_EQ(v.m_Length, c.lengthByte);
      // Must hold for short texts as well, so that byte 128 is a terminator whatever the text
      // before it.
      EXPECT_EQ(v.m_Value.string[128], 0);
    } else {
      EXPECT_EQ(Text(v), "STRING(untouched)");
    }
  }
  ComValue v = Sentinel();
  // The truncate flag only softens a text that is too long; a null text is refused even with it
  // set.
  EXPECT_EQ(ComValue_SetString(&v, nullptr, 1), -1);
}

// ---------------------------------------------------------------------------------------
// Comparison and conversions

TEST(ComValueCompare, Table) {
  // The result is 0 for equal and 1 for different and carries no order. Integers of different
  // types differ even when the number is the same, whereas FLOAT and DOUBLE can be equal. The
  // tolerance is that of the left operand, so the compare is not symmetric: FLOAT(1.005) equals
  // DOUBLE(1.0), but DOUBLE(1.005) differs from FLOAT(1.0).
  ComValue b1, b2, b3;
  ComValue_SetBuffer(&b1, "\x01\x02", 2);
  // Same start as b1 with a zero added. A compare over the shorter length only, or one that
  // stopped at a zero byte, would take the two for equal.
  ComValue_SetBuffer(&b2, "\x01\x02\x00", 3);
  ComValue_SetBuffer(&b3, "\x01\x03", 2);
  ComValue bool2 = Val("BOOL(True)");
  // Parsing True stores 1, so the 2 has to be set by hand.
  bool2.m_Value.boolean = 2;
  struct Case {
    ComValue a, b;
    // NaN counts as equal to NaN, and infinity to infinity of the same sign. A bare check of the
    // difference against the tolerance would fail for both, because NaN - NaN and inf - inf are
    // NaN.
    int expected;
  } cases[] = {
      {Val("NONE()"), Val("NONE(x)"), 0},
      {Val("UI8(1)"), Val("UI8(1)"), 0},
      {Val("UI8(1)"), Val("UI8(2)"), 1},
      {Val("UI8(1)"), Val("I8(1)"), 1},  // mixed types differ
      {Val("UI32(1)"), Val("UI64(1)"), 1},
      {Val("I16(-5)"), Val("I16(-5)"), 0},
      {Val("I64(-5)"), Val("I64(5)"), 1},
      {Val("BOOL(True)"), bool2, 1},  // the byte is compared
      {Val("FLOAT(1.004)"), Val("FLOAT(1.0)"), 0},
      {Val("FLOAT(1.02)"), Val("FLOAT(1.0)"), 1},
      {Val("DOUBLE(1.00005)"), Val("DOUBLE(1.0)"), 0},
      {Val("DOUBLE(1.0002)"), Val("DOUBLE(1.0)"), 1},
      {Val("FLOAT(1.005)"), Val("DOUBLE(1.0)"), 0},   // float side: tolerance 0.01
      {Val("FLOAT(1.02)"), Val("DOUBLE(1.0)"), 1},
      {Val("DOUBLE(1.00005)"), Val("FLOAT(1.0)"), 0}, // double side: tolerance 0.0001
      {Val("DOUBLE(1.005)"), Val("FLOAT(1.0)"), 1},
      {Val("DOUBLE(nan)"), Val("DOUBLE(nan)"), 0},
      {Val("DOUBLE(nan)"), Val("DOUBLE(1)"), 1},
      {Val("DOUBLE(0)"), Val("DOUBLE(nan)"), 1},
      {Val("FLOAT(nan)"), Val("FLOAT(nan)"), 0},
      {Val("FLOAT(nan)"), Val("FLOAT(0)"), 1},
      {Val("FLOAT(nan)"), Val("DOUBLE(nan)"), 0},
      {Val("DOUBLE(nan)"), Val("FLOAT(2)"), 1},
      {Val("DOUBLE(inf)"), Val("DOUBLE(inf)"), 0},
      {Val("DOUBLE(inf)"), Val("DOUBLE(-inf)"), 1},
      {Val("DOUBLE(1e300)"), Val("FLOAT(3e38)"), 1},
      {Val("FLOAT(3e38)"), Val("DOUBLE(1e300)"), 1},
      {Val("STRING(abc)"), Val("STRING(abc)"), 0},
      {Val("STRING(abc)"), Val("STRING(abd)"), 1},
      {Val("STRING(abc)"), Val("STRING(ab)"), 1},
      {b1, b1, 0},
      {b1, b2, 1},  // same bytes, other length
      {b1, b3, 1},
      {Val("UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)"), Val("UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)"), 0},
      {Val("UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)"), Val("UUID(50469327-b707-45bf-b54c-c5d8fd31c66d)"), 1},
      {Val("MAC(001122334455)"), Val("MAC(00:11:22:33:44:55)"), 0},
      {Val("MAC(001122334455)"), Val("E48ID(001122334455)"), 1},
      {Val("E48ID(001122334455)"), Val("E48ID(001122334456)"), 1},
      {Val("IP(10.0.0.1)"), Val("IP(10.0.0.1)"), 0},
      {Val("IP(10.0.0.1)"), Val("IP(10.0.0.2)"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text(c.a) + " vs " + Text(c.b));
    EXPECT_EQ(ComValue_Compare(&c.a, &c.b), c.expected);
  }
}

// Types that hold no number, such as STRING and UUID, convert to 0.0. For numbers ToBool is true
// from 1 upward, so I8(-1) and FLOAT(0.99) give 0. NaN gives 1, which a plain x >= 1 would not do.
// Of the texts, "true" and "True" count as true and "TRUE" does not.
TEST(ComValueConvert, ToDoubleToBoolGetSize) {
  ComValue buf;
  ComValue_SetBuffer(&buf, "abcde", 5);
  ComValue bool2 = Val("BOOL(True)");
  bool2.m_Value.boolean = 2;
  struct Case {
    ComValue v;
    double asDouble;
    int asBool;
    // A STRING counts its terminator, so "yes" gives 4. A BUFFER reports just its data bytes, 5
    // for "abcde".
    int size;
  } cases[] = {
      {Val("NONE()"), 0.0, 0, 0},
      {Val("UI8(200)"), 200.0, 1, 1},
      {Val("UI8(0)"), 0.0, 0, 1},
      {Val("UI16(65535)"), 65535.0, 1, 2},
      {Val("UI32(4000000000)"), 4e9, 1, 4},
      {Val("UI64(18446744073709551615)"), 18446744073709551615.0, 1, 8},
      {Val("I8(-1)"), -1.0, 0, 1},
      {Val("I8(1)"), 1.0, 1, 1},
      {Val("I16(-300)"), -300.0, 0, 2},
      {Val("I32(7)"), 7.0, 1, 4},
      {Val("I64(-9000000000)"), -9e9, 0, 8},
      {Val("BOOL(True)"), 1.0, 1, 1},
      {Val("BOOL(False)"), 0.0, 0, 1},
      {bool2, 0.0, 2, 1},  // the byte itself
      {Val("FLOAT(0.99)"), static_cast<double>(0.99f), 0, 4},
      {Val("FLOAT(1)"), 1.0, 1, 4},
      {Val("DOUBLE(-3)"), -3.0, 0, 8},
      {Val("DOUBLE(nan)"), NAN, 1, 8},
      {Val("STRING(yes)"), 0.0, 0, 4},
      {Val("STRING(true)"), 0.0, 1, 5},
      {Val("STRING(True)"), 0.0, 1, 5},
      {Val("STRING(TRUE)"), 0.0, 0, 5},
      {buf, 0.0, 0, 5},
      {Val("UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)"), 0.0, 0, 16},
      {Val("E48ID(001122334455)"), 0.0, 0, 6},
      {Val("MAC(001122334455)"), 0.0, 0, 6},
      {Val("IP(1.2.3.4)"), 0.0, 0, 4},
  };
  // Takes a copy of each row, since ComValue_GetSize can write to the value it measures.
  for (auto c : cases) {
    SCOPED_TRACE(Text(c.v));
    double d = ComValue_ToDouble(&c.v);
    // NaN compares unequal to itself, so EXPECT_EQ would fail on the right answer.
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_EQ(d, c.asDouble);
    }
    EXPECT_EQ(ComValue_ToBool(&c.v), c.asBool);
    EXPECT_EQ(ComValue_GetSize(&c.v), c.size);
  }
  // GetSize repairs the length byte of fixed-size types and the STRING terminator.
  ComValue v = Val("UI32(1)");
  v.m_Length = 0;
  EXPECT_EQ(ComValue_GetSize(&v), 4);
  EXPECT_EQ(v.m_Length, 4);
  v = Val("STRING(x)");
  // Overwrites the terminator too, so an unbounded length count would run out of the array. The
  // size has to stop at 128 + 1.
  memset(v.m_Value.string, 'q', sizeof v.m_Value.string);
  EXPECT_EQ(ComValue_GetSize(&v), 129);
  EXPECT_EQ(v.m_Value.string[128], 0);
  v.m_Type = 200;
  EXPECT_EQ(ComValue_GetSize(&v), 0);
}

// Adds one within the value's own type. Integers wrap at the top, so UI8(255) becomes 0 and
// I8(127) becomes -128. The 64-bit types must not pass through a double, which cannot hold
// 9007199254740993 (2^53 + 1). BOOL, STRING, IP and NONE stay as they are.
TEST(ComValueConvert, Increment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"UI8(255)", "UI8(0)"},
      {"UI8(7)", "UI8(8)"},
      {"UI16(65535)", "UI16(0)"},
      {"UI32(4294967295)", "UI32(0)"},
      {"UI64(18446744073709551615)", "UI64(0)"},
      {"UI64(9007199254740993)", "UI64(9007199254740994)"},  // exact past 2^53
      {"I8(127)", "I8(-128)"},
      {"I8(-1)", "I8(0)"},
      {"I16(32767)", "I16(-32768)"},
      {"I32(2147483647)", "I32(-2147483648)"},
      {"I64(9223372036854775807)", "I64(-9223372036854775808)"},
      {"I64(-9007199254740995)", "I64(-9007199254740994)"},
      {"FLOAT(1.5)", "FLOAT(2.50)"},
      {"DOUBLE(-0.5)", "DOUBLE(0.5000)"},
      {"BOOL(True)", "BOOL(True)"},
      {"STRING(9)", "STRING(9)"},
      {"IP(1.2.3.255)", "IP(1.2.3.255)"},
      {"NONE()", "NONE()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ComValue v = Val(c.in);
    ComValue_Increment(&v);
    EXPECT_EQ(Text(v), c.out);
  }
}

// ComValue_SetFromDouble keeps the target's type and fits the number into it. Fractions are cut
// toward zero (-2.7 becomes -2) and numbers out of range stop at the nearest limit (300 becomes
// 255 in a UI8). The limits have to be applied before the cast, because converting a double that
// the integer type cannot hold is undefined behavior in C++.
TEST(ComValueConvert, DoubleToIntegerSaturates) {
  struct Case {
    const char* type;  // text of a value of the target type
    // NaN becomes 0 in the integer types and False in a BOOL, although ComValue_ToBool turns a
    // DOUBLE holding NaN into 1. A FLOAT has no such stop at its largest number: 1e300 becomes
    // infinity.
    double d;
    const char* out;
  } cases[] = {
      {"UI8(0)", 300.0, "UI8(255)"},
      {"UI8(0)", -5.0, "UI8(0)"},
      {"UI8(9)", NAN, "UI8(0)"},
      {"UI8(0)", 12.9, "UI8(12)"},
      {"I8(0)", -1000.0, "I8(-128)"},
      {"I8(0)", INFINITY, "I8(127)"},
      {"I16(0)", -2.7, "I16(-2)"},
      {"UI32(0)", 1e20, "UI32(4294967295)"},
      {"I32(0)", -1e20, "I32(-2147483648)"},
      {"UI64(0)", 1e30, "UI64(18446744073709551615)"},
      {"UI64(0)", -INFINITY, "UI64(0)"},
      {"I64(0)", 9.3e18, "I64(9223372036854775807)"},
      {"I64(0)", -9.3e18, "I64(-9223372036854775808)"},
      {"I64(5)", NAN, "I64(0)"},
      {"BOOL(True)", 0.5, "BOOL(False)"},
      {"BOOL(False)", 1.0, "BOOL(True)"},
      {"BOOL(True)", NAN, "BOOL(False)"},
      {"FLOAT(0)", 1e300, "FLOAT(inf)"},
      {"FLOAT(0)", -1e300, "FLOAT(-inf)"},
      {"FLOAT(0)", 2.25, "FLOAT(2.25)"},
      {"DOUBLE(0)", -0.25, "DOUBLE(-0.2500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " <- " << c.d);
    // Some rows start from a nonzero value, such as UI8(9) and BOOL(True), so a NaN that merely
    // left the target unchanged would be noticed.
    ComValue v = Val(c.type);
    ASSERT_EQ(ComValue_SetFromDouble(&v, c.d), 0);
    EXPECT_EQ(std::string(ComValue_ToString(&v)), c.out);
  }
  ComValue s = Val("STRING(x)");
  EXPECT_EQ(ComValue_SetFromDouble(&s, 1.0), -1);
  EXPECT_EQ(Text(s), "STRING(x)");
  // The last argument is the answer for NaN. 3 and 4 differ from the other arguments, so a NaN
  // clamped to one of those would show.
  EXPECT_EQ(ComValue_DoubleToInt64(NAN, -5, 5, 3), 3);
  EXPECT_EQ(ComValue_DoubleToUInt64(NAN, 1, 5, 4), 4u);
}

// ---------------------------------------------------------------------------------------
// Tagged binary form

struct WireCase {
  std::string text;  // value, or "buffer:<hex>" for a BUFFER
  // The first byte is the type number and the body follows: UI16(4660) is 0x1234 and gives 021234.
  // A STRING body ends with a zero byte, a BUFFER body starts with its count, and NONE and IP have
  // no body.
  std::string big;   // encoding, big-endian peer
  std::string little;  // encoding that a little-endian buffer reads to the same value
};

// Adds to Val the one type it cannot build. "buffer:00ff" is a BUFFER of the bytes 00 and ff, and
// "buffer:" alone is an empty one.
ComValue Make(const std::string& text) {
  // rfind with position 0 can match only at the start, which makes this a prefix test. The 7 below
  // is the length of "buffer:".
  if (text.rfind("buffer:", 0) == 0) {
    std::vector<uint8_t> bytes = FromHex(text.substr(7));
    ComValue v;
    EXPECT_EQ(ComValue_SetBuffer(&v, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    return v;
  }
  return Val(text);
}

// The static table is built on the first call, so the parsing done by its users stays inside a
// running test. The numbers are picked for distinct bytes: 16909060 is 0x01020304, so any swapped
// pair changes the result.
const std::vector<WireCase>& WireCases() {
  static const std::vector<WireCase> cases = {
      {"NONE()", "00", "00"},
      {"UI8(171)", "01ab", "01ab"},
      {"UI16(4660)", "021234", "023412"},
      {"UI32(16909060)", "0301020304", "0304030201"},
      {"UI64(72623859790382856)", "040102030405060708", "040807060504030201"},
      {"I8(-2)", "05fe", "05fe"},
      {"I16(-2)", "06fffe", "06feff"},
      {"I32(-16777216)", "07ff000000", "07000000ff"},
      {"I64(-2)", "08fffffffffffffffe", "08feffffffffffffff"},
      {"BOOL(True)", "0901", "0901"},
      {"BOOL(False)", "0900", "0900"},
      {"FLOAT(1)", "0a3f800000", "0a0000803f"},
      {"FLOAT(-2.5)", "0ac0200000", "0a000020c0"},
      // DOUBLE is big-endian on the wire even where the buffer reads little-endian.
      {"DOUBLE(1)", "0b3ff0000000000000", "0b3ff0000000000000"},
      {"DOUBLE(-0.5)", "0bbfe0000000000000", "0bbfe0000000000000"},
      {"STRING(abc)", "0c61626300", "0c61626300"},
      {"STRING()", "0c00", "0c00"},
      {"buffer:00ff", "0d0200ff", "0d0200ff"},
      {"buffer:", "0d00", "0d00"},
      {"UUID(00112233-4455-6677-8899-aabbccddeeff)", "0e00112233445566778899aabbccddeeff",
       "0e00112233445566778899aabbccddeeff"},
      {"E48ID(0a0b0c0d0e0f)", "0f0a0b0c0d0e0f", "0f0a0b0c0d0e0f"},
      {"MAC(001122334455)", "10001122334455", "10001122334455"},
      {"IP(0.0.0.0)", "11", "11"},
  };
  return cases;
}

// Writes each value and checks it against the big column, then reads both columns back.
// m_LittleEndian matters only for reading, and there only for FLOAT and integers wider than one
// byte; the other types look the same in both columns.
TEST(ComValueWire, EncodeAndDecodeBothByteOrders) {
  for (const auto& c : WireCases()) {
    SCOPED_TRACE(c.text);
    ComValue v = Make(c.text);
    Buffer out;
    ASSERT_EQ(Buffer_Initialize(&out, -1), 0);
    out.m_LittleEndian = 1;  // writing is big-endian whatever the flag says
    ASSERT_EQ(Buffer_AddComValue(&out, &v), 0);
    EXPECT_EQ(ToHex(out.m_Buffer, out.m_DataSize), c.big);
    Buffer_Dispose(&out);

    for (int little : {0, 1}) {
      SCOPED_TRACE(little ? "little" : "big");
      std::vector<uint8_t> bytes = FromHex(little ? c.little : c.big);
      bytes.push_back(0x99);  // a following field must stay unread
      Buffer in;
      ASSERT_EQ(Buffer_Attach(&in, bytes.data(), static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size())), 0);
      in.m_LittleEndian = little;
      ComValue back = Sentinel();
      ASSERT_EQ(Buffer_ReadComValue(&in, &back), 0);
      EXPECT_EQ(Text(back), Text(v));
      EXPECT_EQ(ComValue_Compare(&back, &v), 0);
      // Just the marker may remain: 0 would mean that the reader took a byte too many, and 2 or
      // more that it stopped early, either of which would misplace the fields that follow.
      EXPECT_EQ(in.m_BytesLeft, 1u);
    }
  }
}

// A short body gives 1 for integers, FLOAT and DOUBLE but -1 for BOOL, BUFFER, STRING, UUID, E48ID
// and MAC. Callers must therefore test for nonzero and not for a negative result.
TEST(ComValueWire, TruncatedBodies) {
  // Every proper prefix of an encoding (type byte kept) fails with the type's code.
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"UI8(171)", 1},          {"UI16(4660)", 1},      {"UI32(16909060)", 1}, {"UI64(72623859790382856)", 1},
      {"I8(-2)", 1},            {"I16(-2)", 1},         {"I32(-16777216)", 1}, {"I64(-2)", 1},
      {"FLOAT(1)", 1},          {"DOUBLE(1)", 1},       {"BOOL(True)", -1},    {"buffer:00ff", -1},
      {"UUID(00112233-4455-6677-8899-aabbccddeeff)", -1}, {"E48ID(0a0b0c0d0e0f)", -1},
      {"MAC(001122334455)", -1}, {"STRING(abc)", -1},
  };
  for (const auto& c : cases) {
    ComValue v = Make(c.text);
    Buffer full;
    ASSERT_EQ(Buffer_Initialize(&full, -1), 0);
    ASSERT_EQ(Buffer_AddComValue(&full, &v), 0);
    // Starts at 1 because input without a type byte is a different failure, -2, which does not
    // clear the target.
    for (uint32_t n = 1; n < full.m_DataSize; ++n) {
      SCOPED_TRACE(testing::Message() << c.text << " cut to " << n);
      Buffer in;
      ASSERT_EQ(Buffer_Attach(&in, full.m_Buffer, n, n), 0);
      ComValue back = Sentinel();
      EXPECT_EQ(Buffer_ReadComValue(&in, &back), c.code);
      EXPECT_EQ(back.m_Type, ComValue_Type_NONE);  // cleared
      // Holds for BUFFER as well: of the 3 bytes 0d0200, 2 stay unread, the count byte among them.
      EXPECT_EQ(in.m_BytesLeft, n - 1);            // only the type byte was taken
    }
    Buffer_Dispose(&full);
  }
}

// A BUFFER count above 129 gives 1, while a permitted count with too few bytes behind it gives -1.
// A STRING needs its zero within 129 bytes, so 129 characters followed by a zero fail just like a
// missing zero.
TEST(ComValueWire, MalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    // Everything after the type byte stays: 260 hex digits are 130 bytes, and the count byte makes
    // 131.
    uint32_t left;  // bytes left unread afterwards
  } cases[] = {
      {"empty", "", -2, 0},
      {"type 18", "12", -3, 0},
      {"type 255", "ff0102", -3, 2},
      {"buffer count 130", "0d82" + std::string(260, 'a'), 1, 131},
      {"buffer count 129 short", "0d81" + std::string(256, 'a'), -1, 129},
      {"string without zero", "0c616263", -1, 3},
      {"string of 129 characters", "0c" + [] {
         // One character more than a STRING holds, with a proper terminator, so the length alone
         // makes this row fail.
         std::string s;
         for (int i = 0; i < 129; ++i) s += "41";
         return s + "00";
       }(), -1, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = FromHex(c.bytes);
    Buffer in;
    // data() of an empty vector need not be null, so null is passed outright; attaching it with
    // size 0 must succeed and leave the failure to the read.
    ASSERT_EQ(Buffer_Attach(&in, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()),
                            static_cast<uint32_t>(bytes.size())),
              0);
    ComValue v = Sentinel();
    EXPECT_EQ(Buffer_ReadComValue(&in, &v), c.code);
    EXPECT_EQ(in.m_BytesLeft, c.left);
    // -2 means there was no type byte, and the target is left alone. The other failures in this
    // table clear it.
    if (c.code == -2) {
      EXPECT_EQ(Text(v), "STRING(untouched)");
    } else {
      EXPECT_EQ(Text(v), "NONE()");
    }
  }
}

// Writer and reader differ at the STRING limit: 127 characters go out at most, yet 128 are
// accepted, so a full STRING loses its last character on the way.
TEST(ComValueWire, StringAndBufferLimits) {
  // A 128-character STRING goes out as 127 characters.
  ComValue v;
  ASSERT_EQ(ComValue_SetString(&v, std::string(128, 's').c_str(), 0), 0);
  Buffer b;
  ASSERT_EQ(Buffer_Initialize(&b, -1), 0);
  ASSERT_EQ(Buffer_AddComValue(&b, &v), 0);
  EXPECT_EQ(b.m_DataSize, 1u + 127u + 1u);
  ComValue back;
  ASSERT_EQ(Buffer_ReadComValue(&b, &back), 0);
  EXPECT_EQ(std::string(back.m_Value.string), std::string(127, 's'));
  // The length is worked out anew from the text received, 127 + 1, and not carried over from the
  // 129 of the value sent.
  EXPECT_EQ(back.m_Length, 128);
  Buffer_Dispose(&b);

  // A reader accepts 128 characters.
  std::vector<uint8_t> wire = {ComValue_Type_STRING};
  // Put together by hand, since Buffer_AddComValue would not send this many characters.
  wire.insert(wire.end(), 128, 'r');
  wire.push_back(0);
  Buffer in;
  ASSERT_EQ(Buffer_Attach(&in, wire.data(), static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size())), 0);
  ASSERT_EQ(Buffer_ReadComValue(&in, &back), 0);
  EXPECT_EQ(std::string(back.m_Value.string), std::string(128, 'r'));
  EXPECT_EQ(back.m_Length, 129);
  EXPECT_EQ(in.m_BytesLeft, 0u);

  // A full BUFFER of 129 bytes travels whole.
  std::vector<uint8_t> bytes(129);
  // The bytes count from 0 to 128, so a shifted byte is noticed, and so is a copy that stops at a
  // zero.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(ComValue_SetBuffer(&v, bytes.data(), 129), 0);
  ASSERT_EQ(Buffer_Initialize(&b, -1), 0);
  ASSERT_EQ(Buffer_AddComValue(&b, &v), 0);
  EXPECT_EQ(b.m_DataSize, 131u);
  ASSERT_EQ(Buffer_ReadComValue(&b, &back), 0);
  EXPECT_EQ(ComValue_Compare(&back, &v), 0);
  Buffer_Dispose(&b);
  // The vector holds only 129 bytes, so the limit has to be checked before anything is copied.
  EXPECT_EQ(ComValue_SetBuffer(&v, bytes.data(), 130), -1);

  // IP values carry no body: 10.0.0.1 reads back as 0.0.0.0.
  v = Val("IP(10.0.0.1)");
  ASSERT_EQ(Buffer_Initialize(&b, -1), 0);
  ASSERT_EQ(Buffer_AddComValue(&b, &v), 0);
  EXPECT_EQ(ToHex(b.m_Buffer, b.m_DataSize), "11");
  ASSERT_EQ(Buffer_ReadComValue(&b, &back), 0);
  EXPECT_EQ(Text(back), "IP(0.0.0.0)");
  Buffer_Dispose(&b);
}

// A value is added whole or not at all. A UUID needs 17 bytes, more than this buffer of 10 takes,
// and not even its type byte may stay behind: the size remains 1, for the 0x42 written first.
TEST(ComValueWire, WriterFailuresLeaveTheBufferAlone) {
  ComValue v = Val("UUID(00112233-4455-6677-8899-aabbccddeeff)");
  Buffer b;
  ASSERT_EQ(Buffer_Initialize(&b, 10), 0);
  ASSERT_EQ(Buffer_AddUInt8(&b, 0x42), 0);
  LogCapture_Start();
  EXPECT_EQ(Buffer_AddComValue(&b, &v), -1);
  LogCapture_Stop();
  EXPECT_EQ(b.m_DataSize, 1u);
  v.m_Type = 18;
  EXPECT_EQ(Buffer_AddComValue(&b, &v), -1);
  EXPECT_EQ(b.m_DataSize, 1u);
  Buffer_Dispose(&b);
}

// ---------------------------------------------------------------------------------------
// Raw body form

TEST(ComValueRaw, BodiesRoundTrip) {
  // The raw form has no type byte and a fixed size per type: STRING(hi) fills 129 bytes, and so
  // does a two-byte BUFFER with its count in front.
  struct Case {
    std::string text;
    int size;
    std::string prefix;  // first bytes of the body
  } cases[] = {
      {"NONE()", 0, ""},
      {"UI8(171)", 1, "ab"},
      {"I16(-2)", 2, "fffe"},
      {"UI32(16909060)", 4, "01020304"},
      {"I64(-2)", 8, "fffffffffffffffe"},
      {"BOOL(True)", 1, "01"},
      {"FLOAT(1)", 4, "3f800000"},
      {"DOUBLE(1)", 8, "3ff0000000000000"},
      {"STRING(hi)", 129, "686900"},
      {"buffer:00ff", 129, "0200ff00"},
      {"UUID(00112233-4455-6677-8899-aabbccddeeff)", 16, "00112233445566778899aabbccddeeff"},
      {"E48ID(0a0b0c0d0e0f)", 6, "0a0b0c0d0e0f"},
      {"MAC(001122334455)", 6, "001122334455"},
      {"IP(10.0.0.1)", 4, "0a000001"},  // stored here, unlike the tagged form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ComValue v = Make(c.text);
    // Larger than the biggest body, 129 bytes, so that the marker byte right after the body can be
    // checked for each type.
    uint8_t body[200];
    memset(body, 0xEE, sizeof body);
    ASSERT_EQ(ComValue_WriteToBuffer(&v, body, sizeof body), c.size);
    EXPECT_EQ(ToHex(body, c.prefix.size() / 2), c.prefix);
    EXPECT_EQ(body[c.size], 0xEE);  // nothing past the body
    EXPECT_EQ(ComValue_GetBodySize(v.m_Type), c.size);

    ComValue back;
    ComValue_Clear(&back);
    // The body does not say what it is, so ComValue_ReadFromBuffer decodes by the type already set
    // in the target. Left at NONE, it would have nothing to read.
    back.m_Type = v.m_Type;
    ASSERT_EQ(ComValue_ReadFromBuffer(&back, body, static_cast<uint32_t>(c.size)), c.size);
    EXPECT_EQ(Text(back), Text(v));
    EXPECT_EQ(ComValue_Compare(&back, &v), 0);
    // NONE has size 0, and c.size - 1 would turn into 4294967295 when cast to uint32_t.
    if (c.size > 0) {
      // Starts as a copy of v, so a read that cleared its target before checking the size would
      // show in the text.
      ComValue shortRead = v;
      EXPECT_EQ(ComValue_ReadFromBuffer(&shortRead, body, static_cast<uint32_t>(c.size - 1)), -2);
      EXPECT_EQ(Text(shortRead), Text(v));
      EXPECT_EQ(ComValue_WriteToBuffer(&v, body, static_cast<uint32_t>(c.size - 1)), -2);
    }
  }
}

// The raw BUFFER limit is 128 bytes, one below that of the value itself. A value that
// Buffer_AddComValue accepts can therefore still be refused here with -3.
TEST(ComValueRaw, Limits) {
  ComValue v;
  std::vector<uint8_t> bytes(129, 7);
  ASSERT_EQ(ComValue_SetBuffer(&v, bytes.data(), 128), 0);
  uint8_t body[129];
  ASSERT_EQ(ComValue_WriteToBuffer(&v, body, sizeof body), 129);
  ComValue back;
  ComValue_Clear(&back);
  back.m_Type = ComValue_Type_BUFFER;
  ASSERT_EQ(ComValue_ReadFromBuffer(&back, body, sizeof body), 129);
  EXPECT_EQ(back.m_Length, 128);
  EXPECT_EQ(ComValue_Compare(&back, &v), 0);
  // 129 bytes leave no room for the count in a 129-byte body.
  ASSERT_EQ(ComValue_SetBuffer(&v, bytes.data(), 129), 0);
  EXPECT_EQ(ComValue_WriteToBuffer(&v, body, sizeof body), -3);
  // The count comes first, so this claims 129 data bytes where only 128 follow. Believing it would
  // mean reading past the array.
  body[0] = 129;
  EXPECT_EQ(ComValue_ReadFromBuffer(&back, body, sizeof body), -3);
  // A stored STRING without a terminator is cut at 128 characters.
  memset(body, 'x', sizeof body);
  back.m_Type = ComValue_Type_STRING;
  ASSERT_EQ(ComValue_ReadFromBuffer(&back, body, sizeof body), 129);
  EXPECT_EQ(strlen(back.m_Value.string), 128u);
  EXPECT_EQ(back.m_Length, 129);
  // Unknown types.
  back.m_Type = 18;
  EXPECT_EQ(ComValue_ReadFromBuffer(&back, body, sizeof body), -1);
  EXPECT_EQ(ComValue_WriteToBuffer(&back, body, sizeof body), -1);
  // Unknown types give -1 here and not 0, which is the valid body size of NONE.
  EXPECT_EQ(ComValue_GetBodySize(18), -1);
}

}  // namespace
