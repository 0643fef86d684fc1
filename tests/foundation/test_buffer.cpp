/*
 * Exercises a byte buffer through its C-style functions and checks return codes, stored bytes,
 * capacity and log text together. Most cases get a fresh buffer from a guard, run one operation,
 * often chosen from a table of cases, and then check that pointers and counters still agree.
 * Writers and readers are covered by two function-pointer tables, so the same success and shortage
 * checks apply to each value width. Where an operation is expected to log, capture is started just
 * before the call and stopped right after it, which also hands back the text.
 */
#include "foundation/buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "tests/support/log_capture.hpp"

namespace {

// Copies the stored bytes from the start of the storage, including those already read, so a
// snapshot taken before a failing call can be compared after it.
std::vector<uint8_t> Data(const Buffer& b) { return std::vector<uint8_t>(b.m_Buffer, b.m_Buffer + b.m_DataSize); }

// Pointers and sizes must agree after every operation.
void ExpectConsistent(const Buffer& b) {
  // m_DataSize counts from the start of the storage and m_BytesLeft from the read pointer, so both
  // sums must land on the same end. With 60 bytes stored and 10 read, that is offset 60 and offset
  // 10 + 50.
  EXPECT_EQ(b.m_WritePtr, b.m_Buffer + b.m_DataSize);
  EXPECT_LE(b.m_DataSize, b.m_BufferSize);
  EXPECT_EQ(b.m_ReadPtr + b.m_BytesLeft, b.m_Buffer + b.m_DataSize);
}

// Ties Buffer_Dispose to scope exit, so an ASSERT that returns early from a test still releases
// the storage. The size follows Buffer_Initialize: positive for fixed capacity, negative for
// expandable.
struct BufferGuard {
  Buffer b{};
  // EXPECT rather than ASSERT, because a fatal assertion contains a return statement that a
  // constructor does not accept.
  explicit BufferGuard(int32_t size) { EXPECT_EQ(Buffer_Initialize(&b, size), 0); }
  ~BufferGuard() { Buffer_Dispose(&b); }
};

// One append operation and the exact bytes it must leave behind. The write member is a plain
// function pointer, so the lambdas in the table must stay captureless.
struct WriterCase {
  const char* name;
  int (*write)(Buffer*);
  std::vector<uint8_t> bytes;
};

// Expected bytes are the big-endian form of each value. For example -16777216 is 0xFF000000 and
// gives FF 00 00 00, and -2.5f has the bit pattern 0xC0200000. The size of the bytes vector also
// serves as the operation's width in the shortage test, so it has to match what the writer
// appends.
const WriterCase kWriters[] = {
    {"UInt8", [](Buffer* b) { return Buffer_AddUInt8(b, 0xA5); }, {0xA5}},
    {"Int8", [](Buffer* b) { return Buffer_AddInt8(b, -2); }, {0xFE}},
    {"UInt16", [](Buffer* b) { return Buffer_AddUInt16(b, 0x1234); }, {0x12, 0x34}},
    {"Int16", [](Buffer* b) { return Buffer_AddInt16(b, -2); }, {0xFF, 0xFE}},
    {"UInt32", [](Buffer* b) { return Buffer_AddUInt32(b, 0x01020304u); }, {1, 2, 3, 4}},
    {"Int32", [](Buffer* b) { return Buffer_AddInt32(b, -16777216); }, {0xFF, 0, 0, 0}},
    {"UInt64", [](Buffer* b) { return Buffer_AddUInt64(b, 0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"Int64", [](Buffer* b) { return Buffer_AddInt64(b, -1); }, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"Float", [](Buffer* b) { return Buffer_AddFloat(b, 1.0f); }, {0x3F, 0x80, 0, 0}},
    {"FloatNeg", [](Buffer* b) { return Buffer_AddFloat(b, -2.5f); }, {0xC0, 0x20, 0, 0}},
    {"Double", [](Buffer* b) { return Buffer_AddDouble(b, 1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    {"Raw", [](Buffer* b) { return Buffer_AddBuffer(b, "\x01\x02\x03", 3); }, {1, 2, 3}},
};

// The flag is set before the write, yet the expected bytes are the same for both values:
// m_LittleEndian affects the typed readers and not the writers.
TEST(Buffer, WritersAreBigEndianWhateverTheReadOrder) {
  for (int little : {0, 1}) {
    for (const auto& c : kWriters) {
      SCOPED_TRACE(std::string(c.name) + (little ? " little" : " big"));
      BufferGuard g(-1);
      g.b.m_LittleEndian = little;
      ASSERT_EQ(c.write(&g.b), 0);
      EXPECT_EQ(Data(g.b), c.bytes);
      // Nothing has been read yet, so the unread count equals the number of bytes written.
      EXPECT_EQ(g.b.m_BytesLeft, c.bytes.size());
      ExpectConsistent(g.b);
    }
  }
}

// The capacity is n + 4 and five filler bytes go in first, which leaves n - 1 free. For UInt32
// that is 8 bytes with 3 free; for UInt8 it is 5 bytes with none free. A refused write must not
// store a partial value, so contents, capacity, storage address and unread count are compared with
// the state before the call.
TEST(Buffer, WriterIntoFixedBufferOneByteShortFailsAndChangesNothing) {
  for (const auto& c : kWriters) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.bytes.size());
    BufferGuard g(static_cast<int32_t>(n + 4));
    // Leave n - 1 bytes free.
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(Buffer_AddUInt8(&g.b, 0x77), 0);
    std::vector<uint8_t> before = Data(g.b);
    uint8_t* storage = g.b.m_Buffer;
    LogCapture_Start();
    EXPECT_EQ(c.write(&g.b), -1);
    LogCapture_Stop();
    EXPECT_EQ(Data(g.b), before);
    EXPECT_EQ(g.b.m_BufferSize, n + 4);
    EXPECT_EQ(g.b.m_Buffer, storage);
    EXPECT_EQ(g.b.m_BytesLeft, 5u);
    ExpectConsistent(g.b);
  }
}

// Two bytes are used out of four, so three more would need five. The message is matched in two
// pieces because the text between the parentheses is not part of the check.
TEST(Buffer, AppendingThreeBytesWithTwoFreeFailsWithMessage) {
  BufferGuard g(4);
  ASSERT_EQ(Buffer_AddUInt16(&g.b, 0xBEEF), 0);
  LogCapture_Start();
  EXPECT_EQ(Buffer_AddBuffer(&g.b, "abc", 3), -1);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Buffer_AddBuffer ERROR!("), std::string::npos) << out;
  EXPECT_NE(out.find("): _Buffer->m_DataSize = 2, _Size = 3, _Buffer->m_BufferSize = 4\r\n"), std::string::npos) << out;
  EXPECT_EQ(Data(g.b), (std::vector<uint8_t>{0xBE, 0xEF}));
}

// The sign of the size picks the kind of buffer. A positive size is an exact fixed capacity, a
// negative one gives an expandable buffer of 64 bytes whatever its magnitude (-1 and -500 behave
// alike), and zero gives a buffer with no storage at all.
TEST(Buffer, InitializeKinds) {
  struct Case {
    int32_t size;
    uint32_t capacity;
    uint8_t allocated, expandable;
  } cases[] = {{10, 10, 1, 0}, {1, 1, 1, 0}, {-1, 64, 1, 1}, {-500, 64, 1, 1}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Buffer b;
    memset(&b, 0xCD, sizeof b);  // stale contents must not survive
    ASSERT_EQ(Buffer_Initialize(&b, c.size), 0);
    EXPECT_EQ(b.m_BufferSize, c.capacity);
    EXPECT_EQ(b.m_Allocated, c.allocated);
    EXPECT_EQ(b.m_Expandable, c.expandable);
    EXPECT_EQ(b.m_DataSize, 0u);
    EXPECT_EQ(b.m_BytesLeft, 0u);
    EXPECT_EQ(b.m_LittleEndian, 0);
    EXPECT_EQ(b.m_ReadPtr, b.m_Buffer);
    EXPECT_EQ(b.m_WritePtr, b.m_Buffer);
    // With size 0 the pointers are null and the step is 0, so even a one-byte append has to fail
    // instead of allocating.
    if (c.size == 0) {
      EXPECT_EQ(b.m_Buffer, nullptr);
      EXPECT_EQ(b.m_ExpandStep, 0u);
      EXPECT_EQ(Buffer_AddUInt8(&b, 1), -1);  // no storage, cannot grow
    } else {
      EXPECT_NE(b.m_Buffer, nullptr);
      EXPECT_EQ(b.m_ExpandStep, 64u);
    }
    Buffer_Dispose(&b);
  }
}

// An expandable buffer starts at 64 bytes, and in these cases grows by the larger of the append
// size and 64, once the data no longer fits. Appending 100 to an empty buffer gives 64 + 100 =
// 164, while 10 and then 60 gives 64 + 64 = 128. The expected values are exact, so changing the
// growth rule means changing this table.
TEST(Buffer, ExpandableGrowthSteps) {
  struct Case {
    std::vector<uint32_t> appends;  // sizes appended one after another
    uint32_t capacity;
  } cases[] = {
      {{100}, 164},           // one large append grows by exactly what it needs
      {{64}, 64},             // exactly full: no growth
      {{64, 1}, 128},         // one byte more grows by the minimum step
      {{10, 60}, 128},        // 70 > 64: grows by max(60, 64)
      {{63, 1, 1}, 128},
      {{200, 200}, 464},      // 64+200, then +200
  };
  for (const auto& c : cases) {
    BufferGuard g(-1);
    uint32_t total = 0;
    for (uint32_t n : c.appends) {
      std::vector<uint8_t> bytes(n, static_cast<uint8_t>(n));
      ASSERT_EQ(Buffer_AddBuffer(&g.b, bytes.data(), n), 0);
      total += n;
    }
    EXPECT_EQ(g.b.m_BufferSize, c.capacity);
    EXPECT_EQ(g.b.m_DataSize, total);
    ExpectConsistent(g.b);
  }
}

// A body read a chunk at a time (an HTTP answer, a file) must not be copied once per
// chunk: the number of growths stays logarithmic and the spare room proportionate.
TEST(Buffer, LongAppendRunGrowsGeometrically) {
  // The chunk sizes sit on both sides of the 64-byte step. Growing by a fixed 64 bytes would take
  // over 16000 growths to reach 1 MiB in single bytes, and growing by just one 10240-byte chunk at
  // a time would take about 400 to reach 4 MiB, so both would break the limit of 40.
  for (uint32_t chunk : {10240u, 1024u, 1u}) {
    SCOPED_TRACE(chunk);
    BufferGuard g(-1);
    const std::vector<uint8_t> bytes(chunk, 0x5A);
    // Single-byte appends stop at 1 MiB instead of 4 MiB, which still means about a million calls.
    const uint32_t total = chunk == 1 ? 1u << 20 : 4u << 20;
    int growths = 0;
    for (uint32_t written = 0; written < total; written += chunk) {
      const uint32_t before = g.b.m_BufferSize;
      ASSERT_EQ(Buffer_AddBuffer(&g.b, bytes.data(), chunk), 0);
      // A growth is recognised by a change of capacity, since the storage address may stay the
      // same after a reallocation.
      if (g.b.m_BufferSize != before) ++growths;
    }
    EXPECT_LE(growths, 40);
    // Spare room may be about half of the data, plus two chunks and the initial 64 bytes. This
    // keeps the growth limit above from being met by simply reserving far too much.
    EXPECT_LE(g.b.m_BufferSize, g.b.m_DataSize / 2 * 3 + 2 * chunk + 64);
    EXPECT_EQ(g.b.m_Buffer[g.b.m_DataSize - 1], 0x5A);
    ExpectConsistent(g.b);
  }
}

// Growing may move the storage, so the read pointer has to be rebuilt from its offset. After 60
// bytes written, 10 read and 8 more appended, 68 - 10 = 58 bytes stay unread and the next one is
// the byte with value 10.
TEST(Buffer, ExpandKeepsDataAndReadOffset) {
  BufferGuard g(-1);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Buffer_AddUInt8(&g.b, static_cast<uint8_t>(i)), 0);
  uint8_t skip[10];
  ASSERT_EQ(Buffer_Read(&g.b, skip, 10), 0);
  ASSERT_EQ(Buffer_AddUInt64(&g.b, 0x1122334455667788ull), 0);  // 68 > 64: storage moves
  EXPECT_EQ(g.b.m_BufferSize, 128u);
  EXPECT_EQ(g.b.m_ReadPtr - g.b.m_Buffer, 10);
  EXPECT_EQ(g.b.m_BytesLeft, 58u);
  uint8_t v = 0;
  ASSERT_EQ(Buffer_ReadUInt8(&g.b, &v), 0);
  EXPECT_EQ(v, 10);
  ExpectConsistent(g.b);
}

// Attached storage belongs to the caller, so it can be neither reallocated nor freed. Ownership
// must be judged apart from m_Expandable, which this test sets by hand to show that the flag alone
// does not permit growth.
TEST(Buffer, ExpandRefusesStorageItDoesNotOwn) {
  uint8_t storage[8] = {1, 2, 3};
  Buffer b{};
  ASSERT_EQ(Buffer_Attach(&b, storage, sizeof storage, 3), 0);
  LogCapture_Start();
  EXPECT_EQ(Buffer_Expand(&b, 16), -2);
  EXPECT_EQ(LogCapture_Stop(), "WARNING! Trying to expand a non-expandable buffer!!!\r\n");
  // Even when a caller marks it expandable, writers must not grow foreign storage.
  b.m_Expandable = 1;
  LogCapture_Start();
  // Three of eight bytes are used, so 8 more or 6 more both overflow. The two writers report it
  // differently, -1 from the typed one and -2 from Buffer_AddBuffer.
  EXPECT_EQ(Buffer_AddUInt64(&b, 1), -1);
  EXPECT_EQ(Buffer_AddBuffer(&b, "123456", 6), -2);
  LogCapture_Stop();
  EXPECT_EQ(b.m_Buffer, storage);
  EXPECT_EQ(b.m_DataSize, 3u);
  Buffer_Dispose(&b);  // must not free the caller's storage (ASan would report it)
  EXPECT_EQ(storage[0], 1);
}

// The initial data size tells Buffer_Attach how many bytes are already readable, and appends
// continue right after them. Here 3 of 6 bytes are data; reading two and adding two leaves 3
// unread and one free.
TEST(Buffer, AttachReadsAndWritesCallerStorage) {
  uint8_t storage[6] = {0x00, 0x2A, 0xFF};
  Buffer b{};
  ASSERT_EQ(Buffer_Attach(&b, storage, sizeof storage, 3), 0);
  uint16_t v16 = 0;
  ASSERT_EQ(Buffer_ReadUInt16(&b, &v16), 0);
  EXPECT_EQ(v16, 42);
  ASSERT_EQ(Buffer_AddUInt16(&b, 0x0102), 0);
  EXPECT_EQ(storage[3], 1);
  EXPECT_EQ(storage[4], 2);
  EXPECT_EQ(Buffer_AddUInt16(&b, 0x0304), -1);  // one byte left
  EXPECT_EQ(b.m_BytesLeft, 3u);
  ExpectConsistent(b);
  // Refused arguments are a data size larger than the capacity (3 in 2 bytes) and null storage,
  // even with a data size of 0.
  EXPECT_EQ(Buffer_Attach(&b, storage, 2, 3), -1);
  EXPECT_EQ(Buffer_Attach(&b, nullptr, 2, 0), -1);
}

struct ReaderCase {
  const char* name;
  uint32_t width;
  int (*read)(Buffer*, uint64_t*);
};

// Gives typed readers one common signature by passing the reader as a template argument, which
// lets the table hold plain function pointers.
template <typename T, int (*F)(Buffer*, T*)>
int ReadAs(Buffer* b, uint64_t* out) {
  T v{};
  int r = F(b, &v);
  uint64_t bits = 0;
  // Copies the raw bits, so floats compare exactly and signed values are not sign-extended. The
  // value lands in the low bytes of bits on a little-endian host, which is what the numeric
  // comparison in the byte order test relies on.
  memcpy(&bits, &v, sizeof v);
  *out = bits;
  return r;
}

const ReaderCase kReaders[] = {
    {"UInt8", 1, ReadAs<uint8_t, Buffer_ReadUInt8>},    {"Int8", 1, ReadAs<int8_t, Buffer_ReadInt8>},
    {"UInt16", 2, ReadAs<uint16_t, Buffer_ReadUInt16>}, {"Int16", 2, ReadAs<int16_t, Buffer_ReadInt16>},
    {"UInt32", 4, ReadAs<uint32_t, Buffer_ReadUInt32>}, {"Int32", 4, ReadAs<int32_t, Buffer_ReadInt32>},
    {"UInt64", 8, ReadAs<uint64_t, Buffer_ReadUInt64>}, {"Int64", 8, ReadAs<int64_t, Buffer_ReadInt64>},
    {"Float", 4, ReadAs<float, Buffer_ReadFloat>},      {"Double", 8, ReadAs<double, Buffer_ReadDouble>},
};

// Unlike the writers, the readers obey m_LittleEndian. Buffer_AddBuffer stores the bytes as given,
// so the same input is decoded both ways: for width 2 it is 0x0102 in big-endian and 0x0201 in
// little-endian order.
TEST(Buffer, ReadersFollowTheByteOrderFlag) {
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  for (const auto& c : kReaders) {
    for (int little : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (little ? " little" : " big"));
      BufferGuard g(-1);
      g.b.m_LittleEndian = little;
      ASSERT_EQ(Buffer_AddBuffer(&g.b, bytes, c.width), 0);
      uint64_t expected = 0;
      for (uint32_t i = 0; i < c.width; ++i) {
        // Takes the most significant byte first: the last byte of the value when little-endian,
        // the first one otherwise.
        uint32_t from = little ? c.width - 1 - i : i;
        expected = (expected << 8) | bytes[from];
      }
      uint64_t got = 0;
      ASSERT_EQ(c.read(&g.b, &got), 0);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(g.b.m_BytesLeft, 0u);
      ExpectConsistent(g.b);
    }
  }
}

// A result of 1 means too few bytes, distinct from the negative error codes, and leaves the read
// position alone so the caller can append more and retry. For width 1 the buffer is simply empty.
TEST(Buffer, ReadersWithOneByteTooFewReturnOneAndDoNotMove) {
  for (const auto& c : kReaders) {
    SCOPED_TRACE(c.name);
    BufferGuard g(-1);
    for (uint32_t i = 0; i < c.width - 1; ++i) ASSERT_EQ(Buffer_AddUInt8(&g.b, 0x5A), 0);
    uint64_t got = 0xDEAD;
    uint8_t* before = g.b.m_ReadPtr;
    EXPECT_EQ(c.read(&g.b, &got), 1);
    EXPECT_EQ(g.b.m_ReadPtr, before);
    EXPECT_EQ(g.b.m_BytesLeft, c.width - 1);
  }
  BufferGuard g(-1);
  ASSERT_EQ(Buffer_AddUInt8(&g.b, 9), 0);
  uint8_t raw[2] = {};
  EXPECT_EQ(Buffer_Read(&g.b, raw, 2), 1);
  EXPECT_EQ(g.b.m_BytesLeft, 1u);
  EXPECT_EQ(Buffer_Read(&g.b, raw, 1), 0);
  EXPECT_EQ(raw[0], 9);
}

// Values of different widths share one buffer without any type marks, so they must be read in the
// order they were written.
TEST(Buffer, WriteThenReadRoundTripsValues) {
  BufferGuard g(-1);
  ASSERT_EQ(Buffer_AddFloat(&g.b, -3.25f), 0);
  ASSERT_EQ(Buffer_AddDouble(&g.b, 6.02214076e23), 0);
  ASSERT_EQ(Buffer_AddInt64(&g.b, INT64_MIN), 0);
  ASSERT_EQ(Buffer_AddFloat(&g.b, NAN), 0);
  float f = 0;
  double d = 0;
  int64_t i = 0;
  ASSERT_EQ(Buffer_ReadFloat(&g.b, &f), 0);
  ASSERT_EQ(Buffer_ReadDouble(&g.b, &d), 0);
  ASSERT_EQ(Buffer_ReadInt64(&g.b, &i), 0);
  EXPECT_EQ(f, -3.25f);
  EXPECT_EQ(d, 6.02214076e23);
  EXPECT_EQ(i, INT64_MIN);
  ASSERT_EQ(Buffer_ReadFloat(&g.b, &f), 0);
  // NaN compares unequal to itself, so the round trip is checked with isnan.
  EXPECT_TRUE(std::isnan(f));
}

// Formatted text needs room for its terminating zero even though the zero is not counted in
// m_DataSize. With 16 bytes and 6 used, ten characters need 11 bytes and fail; with 5 used they
// just fit.
TEST(Buffer, AddsprintfRoom) {
  const std::string hundred(100, 'x');
  struct Case {
    int32_t size;       // buffer kind
    uint32_t prefill;   // bytes written first
    const char* text;
    int result;
    uint32_t capacity;  // afterwards
  } cases[] = {
      {16, 6, "abcdefghij", -2, 16},        // free 10, text 10: the zero does not fit
      {16, 5, "abcdefghij", 10, 16},        // free 11: fits with its zero
      {-1, 54, "abcdefghij", 10, 64 + 64},  // free 10: expands by max(11, 64)
      {-1, 10, hundred.c_str(), 100, 64 + 101},
      {-1, 0, "", 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text).substr(0, 12) + " prefill " + std::to_string(c.prefill));
    BufferGuard g(c.size);
    for (uint32_t i = 0; i < c.prefill; ++i) ASSERT_EQ(Buffer_AddUInt8(&g.b, '.'), 0);
    int r = Buffer_Addsprintf(&g.b, "%s", c.text);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(g.b.m_BufferSize, c.capacity);
    if (r >= 0) {
      EXPECT_EQ(g.b.m_DataSize, c.prefill + strlen(c.text));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(g.b.m_Buffer) + c.prefill, r), c.text);
      // The zero lies at the write pointer, which may be dereferenced only while it is still
      // inside the storage.
      if (g.b.m_DataSize < g.b.m_BufferSize) {
        EXPECT_EQ(*g.b.m_WritePtr, 0);  // zero written, not counted
      }
    } else {
      EXPECT_EQ(g.b.m_DataSize, c.prefill);
    }
    ExpectConsistent(g.b);
  }
}

// The second call starts where the terminating zero of the first was written, so the texts join
// without a gap. The value 2.25 is an exact tie, printed as 2.2 by rounding to even and padded to
// five characters.
TEST(Buffer, AddsprintfFormatsArguments) {
  BufferGuard g(-1);
  EXPECT_EQ(Buffer_Addsprintf(&g.b, "%s=%d;", "a", 42), 5);
  EXPECT_EQ(Buffer_Addsprintf(&g.b, "%05.1f", 2.25), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g.b.m_Buffer), g.b.m_DataSize), "a=42;002.2");
}

// Buffer_WriteBuffer takes an offset from the start of the storage and returns the number of bytes
// written. It changes neither m_DataSize nor the read and write pointers, so bytes placed past the
// data are stored but do not count as content.
TEST(Buffer, WriteBufferPatchesWithoutMovingTheEnds) {
  BufferGuard g(-1);
  ASSERT_EQ(Buffer_AddUInt32(&g.b, 0), 0);
  EXPECT_EQ(Buffer_WriteBuffer(&g.b, 1, "\xAA\xBB", 2), 2);
  EXPECT_EQ(Data(g.b), (std::vector<uint8_t>{0, 0xAA, 0xBB, 0}));
  EXPECT_EQ(g.b.m_DataSize, 4u);
  // Beyond the capacity: an expandable buffer grows to cover it.
  EXPECT_EQ(Buffer_WriteBuffer(&g.b, 100, "z", 1), 1);
  EXPECT_GE(g.b.m_BufferSize, 101u);
  EXPECT_EQ(g.b.m_Buffer[100], 'z');
  EXPECT_EQ(g.b.m_DataSize, 4u);
  ExpectConsistent(g.b);

  BufferGuard f(4);
  EXPECT_EQ(Buffer_WriteBuffer(&f.b, 2, "xy", 2), 2);
  // Offset 3 plus 2 bytes would end at 5, past the fixed capacity of 4.
  EXPECT_EQ(Buffer_WriteBuffer(&f.b, 3, "xy", 2), -1);
  EXPECT_EQ(f.b.m_BufferSize, 4u);
}

// Existing bytes shift towards the end and the gap is filled with zeros, which count as unread
// data. A header can then be patched in at offset 0. The fixed size of 8 has room for 4 + 3 = 7
// bytes, while the size of 6 further down does not and keeps its content.
TEST(Buffer, PushDataForwardMakesRoomForAHeader) {
  for (int32_t size : {-1, 8}) {
    SCOPED_TRACE(size);
    BufferGuard g(size);
    ASSERT_EQ(Buffer_AddBuffer(&g.b, "body", 4), 0);
    ASSERT_EQ(Buffer_PushDataForward(&g.b, 3), 0);
    EXPECT_EQ(Data(g.b), (std::vector<uint8_t>{0, 0, 0, 'b', 'o', 'd', 'y'}));
    EXPECT_EQ(g.b.m_BytesLeft, 7u);
    ASSERT_EQ(Buffer_WriteBuffer(&g.b, 0, "H:", 2), 2);
    // The explicit length of 7 is needed because the header covers two of the three new bytes and
    // the remaining zero would otherwise end the string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g.b.m_Buffer), g.b.m_DataSize), std::string("H:\0body", 7));
    ExpectConsistent(g.b);
  }
  BufferGuard f(6);
  ASSERT_EQ(Buffer_AddBuffer(&f.b, "body", 4), 0);
  LogCapture_Start();
  EXPECT_EQ(Buffer_PushDataForward(&f.b, 3), -1);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Buffer_PushDataForward(3): -1\r\n"), std::string::npos) << out;
  EXPECT_EQ(Data(f.b), (std::vector<uint8_t>{'b', 'o', 'd', 'y'}));
}

// Shows the order for filling storage directly: reserve first, then write at m_WritePtr, then
// commit with Buffer_ForwardWrite. The pointer must be fetched after reserving, since 1 + 100
// bytes exceed the initial 64 and the storage may move.
TEST(Buffer, ForwardWriteAfterDirectFill) {
  BufferGuard g(-1);
  ASSERT_EQ(Buffer_AddUInt8(&g.b, 7), 0);
  ASSERT_EQ(Buffer_Reserve(&g.b, 100), 0);
  ASSERT_GE(g.b.m_BufferSize - g.b.m_DataSize, 100u);
  memset(g.b.m_WritePtr, 0x42, 100);
  ASSERT_EQ(Buffer_ForwardWrite(&g.b, 100), 0);
  EXPECT_EQ(g.b.m_DataSize, 101u);
  EXPECT_EQ(g.b.m_BytesLeft, 101u);
  EXPECT_EQ(g.b.m_Buffer[100], 0x42);
  ExpectConsistent(g.b);

  BufferGuard f(4);
  EXPECT_EQ(Buffer_Reserve(&f.b, 5), -1);
  LogCapture_Start();
  EXPECT_EQ(Buffer_ForwardWrite(&f.b, 5), -1);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Buffer_ForwardWrite: -1\r\n"), std::string::npos) << out;
  EXPECT_EQ(f.b.m_DataSize, 0u);
}

// Valid positions run from the start of the storage to the end of the data, both included, not to
// the end of the capacity. With 4 bytes stored in 16, start + 4 is accepted with nothing left,
// while start + 5 is refused.
TEST(Buffer, SetReadPtr) {
  BufferGuard g(16);
  ASSERT_EQ(Buffer_AddUInt32(&g.b, 0x01020304), 0);
  uint8_t* start = g.b.m_Buffer;
  struct Case {
    const char* name;
    const uint8_t* ptr;
    int result;
    uint32_t left;
    const char* printed;  // start of the first printed line, or "" for silence
  } cases[] = {
      {"start", start, 0, 4, ""},
      {"inside", start + 3, 0, 1, ""},
      {"end", start + 4, 0, 0, ""},
      {"before", reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(start) - 1), -1, 0, "_Ptr < _Buffer->m_Buffer!\r\n_Ptr: "},
      {"beyond", reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(start) + 5), -2, 0, "_Ptr > _Buffer->m_Buffer + _Buffer->m_DataSize!\r\n_Ptr: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer_ResetRead(&g.b);
    // A null destination makes Buffer_Read skip bytes. Starting at offset 1 lets a refused call be
    // told apart from one that resets the position.
    ASSERT_EQ(Buffer_Read(&g.b, nullptr, 1), 0);  // read pointer at 1, 3 left
    LogCapture_Start();
    EXPECT_EQ(Buffer_SetReadPtr(&g.b, c.ptr), c.result);
    std::string out = LogCapture_Stop();
    EXPECT_EQ(out.substr(0, strlen(c.printed)), c.printed);
    if (c.result == 0) {
      EXPECT_EQ(Buffer_GetReadPtr(&g.b), c.ptr);
      EXPECT_EQ(g.b.m_BytesLeft, c.left);
    } else {
      EXPECT_EQ(g.b.m_ReadPtr, start + 1);  // refused: nothing moved
      EXPECT_EQ(g.b.m_BytesLeft, 3u);
    }
  }
  BufferGuard e(16);
  // An empty buffer reports -3 for a position past its start, not the -2 used when there is data.
  // Its own start is still accepted.
  EXPECT_EQ(Buffer_SetReadPtr(&e.b, e.b.m_Buffer + 2), -3);
  EXPECT_EQ(e.b.m_BytesLeft, 0u);
  EXPECT_EQ(Buffer_SetReadPtr(&e.b, e.b.m_Buffer), 0);
}

TEST(Buffer, ReadFromFileAppendsWholeContent) {
  // A writable array, because mkdtemp replaces the trailing X characters in place.
  char dir[] = "/tmp/kivo_buffer_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/data.bin";
  std::vector<uint8_t> content(10000);
  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a lost or shifted
  // piece shows up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fclose(f);

  BufferGuard g(-1);
  ASSERT_EQ(Buffer_AddUInt8(&g.b, 0xEE), 0);
  ASSERT_EQ(Buffer_ReadFromFile(&g.b, path.c_str()), 0);
  ASSERT_EQ(g.b.m_DataSize, 10001u);
  EXPECT_EQ(g.b.m_Buffer[0], 0xEE);
  EXPECT_EQ(memcmp(g.b.m_Buffer + 1, content.data(), content.size()), 0);
  // Sized once from the file: one growth of exactly what was needed.
  EXPECT_EQ(g.b.m_BufferSize, 64u + 10000u);
  ExpectConsistent(g.b);

  BufferGuard small(100);
  // 10000 bytes cannot fit in a fixed 100, and the buffer must stay empty rather than hold part of
  // the file. A file that cannot be opened gives -1 instead.
  EXPECT_EQ(Buffer_ReadFromFile(&small.b, path.c_str()), -2);
  EXPECT_EQ(small.b.m_DataSize, 0u);
  EXPECT_EQ(Buffer_ReadFromFile(&g.b, (std::string(dir) + "/missing").c_str()), -1);

  // The file goes first, because rmdir removes only empty directories.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
