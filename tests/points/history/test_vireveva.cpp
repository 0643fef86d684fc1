// History files against an independent reader and writer (tests/points/history/
// cdb_reader.py): every value type both ways, gaps, fallbacks, damaged headers and the
// resampled copy; then the layout examples and the refusals.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/comvalue.hpp"
#include "points/history/vireveva.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/script_json.hpp"
#include "tests/support/security_tools.hpp"

namespace {

const std::string kStart = "1700000040000";
// A whole minute: 28,333,334 times 60,000 ms. A start given anywhere inside that minute must be
// rounded down to this value.
constexpr uint64_t kStartMs = 1700000040000ull;
constexpr uint64_t kMinute = 60000;

// Command prefix for the independent program; callers append fixtures, dump or resample and the
// arguments.
std::string Script() { return std::string("/usr/bin/python3 ") + KIVO_SOURCE_DIR + "/tests/points/history/cdb_reader.py"; }

std::string Hex(const uint8_t* p, size_t n) { return Sec_Hex(p, n); }

// The type number is the index of the name in ComValue_Type_PRI. An unknown name gives -1, which
// equals no valid type, so the comparison that uses it fails.
int TypeNumber(const std::string& name) {
  for (int t = 0; t < ComValue_Type_Count; ++t)
    if (name == ComValue_Type_PRI[t]) return t;
  return -1;
}

// The value text both sides compare (see the script's header).
std::string Text(const ComValue& v) {
  const auto& x = v.m_Value;
  switch (v.m_Type) {
    case ComValue_Type_UI8: return std::to_string(x.ui8);
    case ComValue_Type_UI16: return std::to_string(x.ui16);
    case ComValue_Type_UI32: return std::to_string(x.ui32);
    case ComValue_Type_UI64: return std::to_string(x.ui64);
    case ComValue_Type_I8: return std::to_string(x.i8);
    case ComValue_Type_I16: return std::to_string(x.i16);
    case ComValue_Type_I32: return std::to_string(x.i32);
    case ComValue_Type_I64: return std::to_string(x.i64);
    case ComValue_Type_BOOL: return x.boolean == 1 ? "1" : "0";
    case ComValue_Type_STRING: return std::string(x.string);
    // A buffer may hold zero bytes, so its length comes from m_Length and not from a terminator.
    case ComValue_Type_BUFFER: return Hex(x.buffer, v.m_Length);
    case ComValue_Type_NONE: return "";
    // The remaining types, FLOAT, DOUBLE and UUID among them, are compared as the hex of their
    // serialized bytes. That avoids rounding in decimal text and lets NaN compare equal to itself.
    // A failed write gives "?", which no hex text can match.
    default: {
      uint8_t body[ComValue_ValueSize];
      int n = ComValue_WriteToBuffer(&v, body, sizeof body);
      return n < 0 ? "?" : Hex(body, static_cast<size_t>(n));
    }
  }
}

// The inverse of Text: it turns a manifest value back into a sample. Number text must be valid,
// since the std::sto functions throw otherwise.
ComValue FromText(int type, const std::string& text) {
  ComValue v;
  ComValue_Clear(&v);
  // Set here because the NONE case below does nothing more and would otherwise carry no type.
  v.m_Type = static_cast<uint8_t>(type);
  switch (type) {
    case ComValue_Type_UI8: ComValue_SetUInt8(&v, static_cast<uint8_t>(std::stoul(text))); break;
    case ComValue_Type_UI16: ComValue_SetUInt16(&v, static_cast<uint16_t>(std::stoul(text))); break;
    case ComValue_Type_UI32: ComValue_SetUInt32(&v, static_cast<uint32_t>(std::stoul(text))); break;
    case ComValue_Type_UI64: ComValue_SetUInt64(&v, std::stoull(text)); break;
    case ComValue_Type_I8: ComValue_SetInt8(&v, static_cast<int8_t>(std::stol(text))); break;
    case ComValue_Type_I16: ComValue_SetInt16(&v, static_cast<int16_t>(std::stol(text))); break;
    case ComValue_Type_I32: ComValue_SetInt32(&v, static_cast<int32_t>(std::stol(text))); break;
    case ComValue_Type_I64: ComValue_SetInt64(&v, std::stoll(text)); break;
    case ComValue_Type_BOOL: ComValue_SetBool(&v, text == "1"); break;
    case ComValue_Type_STRING: ComValue_SetString(&v, text.c_str(), 0); break;
    case ComValue_Type_BUFFER: {
      std::vector<uint8_t> b = Sec_Unhex(text);
      ComValue_SetBuffer(&v, b.data(), static_cast<uint32_t>(b.size()));
      break;
    }
    case ComValue_Type_NONE: break;
    default: {
      std::vector<uint8_t> b = Sec_Unhex(text);
      // Pads with zero bytes to the full value size, so the read has enough input whatever width
      // the type has.
      b.resize(ComValue_ValueSize);
      ComValue_ReadFromBuffer(&v, b.data(), static_cast<uint32_t>(b.size()));
    }
  }
  return v;
}

// A missing key or a value that is no string gives an empty string instead of a null pointer, so a
// gap in the script's output shows up as a failed comparison and not a crash.
std::string Str(json_t* o, const char* key) {
  const char* s = json_string_value(json_object_get(o, key));
  return s ? s : "";
}
// A missing key reads as 0 here and in I64, because json_integer_value returns 0 for null.
uint64_t U64(json_t* o, const char* key) { return static_cast<uint64_t>(json_integer_value(json_object_get(o, key))); }
int64_t I64(json_t* o, const char* key) { return json_integer_value(json_object_get(o, key)); }

using Json = ScriptJson;
json_t* RunJson(const std::string& args) { return Script_RunJson(Script() + " " + args); }

// Owns one history and disposes it at the end of the scope, also when an assertion leaves the test
// early. A test that disposes v by hand must clear open or call Init again, or the destructor
// disposes it a second time.
struct Db {
  VireveVA v{};
  bool open = false;
  ~Db() {
    if (open) VireveVA_Dispose(&v);
  }
  // Passes on the library's code: 0 when an existing file was read, 1 when there is no file yet
  // and VireveVA_Create has to follow, negative on refusal. The flag is set in all three cases, so
  // a failed Init is disposed too.
  int Init(const std::string& folder, const std::string& name) {
    int r = VireveVA_Initialize(&v, folder.c_str(), name.c_str());
    open = true;
    return r;
  }
};

// The script runs once for the suite and its files are kept as a master set. Each test works on
// its own copy, because opening a damaged file renames it and would change what the next test
// finds.
class History : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_Fixtures = new SecTempDir(false);
    SecRunResult r = Sec_Run(Script() + " fixtures " + s_Fixtures->Path());
    ASSERT_EQ(r.m_Exit, 0) << r.m_Output;
    json_error_t err;
    s_Manifest = json_load_file(s_Fixtures->File("manifest.json").c_str(), 0, &err);
    ASSERT_NE(s_Manifest, nullptr) << err.text;
  }
  static void TearDownTestSuite() {
    json_decref(s_Manifest);
    s_Manifest = nullptr;
    delete s_Fixtures;
    s_Fixtures = nullptr;
  }
  void SetUp() override {
    // Stops each test here if the suite setup failed, before anything walks the manifest.
    ASSERT_NE(s_Manifest, nullptr);
    m_Dir = std::make_unique<SecTempDir>(true);
    ASSERT_EQ(Sec_Run("cp " + s_Fixtures->Path() + "/*.cdb " + m_Dir->Path() + "/").m_Exit, 0);
  }
  // A borrowed reference that lives as long as s_Manifest; callers must not release it.
  json_t* Entries() { return json_object_get(s_Manifest, "entries"); }
  std::string Path(const std::string& id) { return m_Dir->File(id + ".cdb"); }

  static SecTempDir* s_Fixtures;
  static json_t* s_Manifest;
  std::unique_ptr<SecTempDir> m_Dir;
};
SecTempDir* History::s_Fixtures = nullptr;
json_t* History::s_Manifest = nullptr;

// Files the independent writer made: every type, with a gap inside a group, a group with a
// single sample, damaged headers; each read exactly as the manifest says.
TEST_F(History, ReadsFilesOfTheIndependentWriter) {
  size_t i;
  json_t* e;
  // Counts the entries with a tag, of which there must be one per value type. A type added to
  // ComValue without a fixture makes the final comparison fail.
  int typesSeen = 0;
  json_array_foreach(Entries(), i, e) {
    std::string file = Str(e, "file");
    SCOPED_TRACE(file + " " + Str(e, "type") + " " + Str(e, "label"));
    Db db;
    int init = static_cast<int>(I64(e, "init"));
    ASSERT_EQ(db.Init(m_Dir->Path(), file), init);
    // A file with a damaged header is moved aside to ".bad", so its old name must be gone. There
    // is nothing more to read from it.
    if (init != 0) {
      EXPECT_FALSE(Sec_Exists(Path(file)));
      EXPECT_TRUE(Sec_Exists(Path(file) + ".bad"));
      continue;
    }
    int type = TypeNumber(Str(e, "type"));
    EXPECT_EQ(db.v.m_Type, type);
    EXPECT_EQ(db.v.m_Start, U64(e, "start"));
    EXPECT_EQ(db.v.m_Interval, U64(e, "interval"));
    EXPECT_EQ(std::string(db.v.m_IDText), file);
    if (json_object_get(e, "tag")) {
      ++typesSeen;
      // The tag field is 8 bytes and may be full without a terminator, hence strnlen.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(db.v.m_Tag), strnlen(reinterpret_cast<char*>(db.v.m_Tag), 8)), Str(e, "tag"));
      EXPECT_EQ(db.v.m_End, U64(e, "end"));
    }
    size_t k;
    json_t* s;
    json_array_foreach(json_object_get(e, "samples"), k, s) {
      // The last millisecond of the slot. For slot 1 that is 1700000159999, and the call must hand
      // back 1700000100000 in t.
      uint64_t t = U64(s, "time") + kMinute - 1;  // anywhere inside the interval
      ComValue v;
      ComValue_Clear(&v);
      ASSERT_EQ(VireveVA_GetValue(&db.v, &t, &v, 0), 0) << "k=" << I64(s, "k");
      EXPECT_EQ(t, U64(s, "time"));
      EXPECT_EQ(v.m_Type, type);
      EXPECT_EQ(Text(v), Str(s, "value")) << "k=" << I64(s, "k");
    }
    json_array_foreach(json_object_get(e, "absent"), k, s) {
      uint64_t t = U64(e, "start") + static_cast<uint64_t>(json_integer_value(s)) * kMinute;
      ComValue v;
      // The last argument allows the fallback, yet these slots still give -3: it does not search
      // backwards over a gap for an older sample.
      EXPECT_EQ(VireveVA_GetValue(&db.v, &t, &v, 1), -3) << "k=" << json_integer_value(s);
    }
    json_t* fb = json_object_get(e, "fallback");
    // With fallback the time is moved to an earlier slot, reported in t, but that slot may itself
    // be empty, so the manifest also names the expected code. The same time without fallback must
    // give -3.
    if (fb) {
      uint64_t t = U64(fb, "time");
      ComValue v;
      ComValue_Clear(&v);
      int code = VireveVA_GetValue(&db.v, &t, &v, 1);
      EXPECT_EQ(code, I64(fb, "code"));
      EXPECT_EQ(t, U64(fb, "aligned"));
      if (code == 0) {
        EXPECT_EQ(Text(v), Str(fb, "value"));
      }
      uint64_t plain = U64(fb, "time");
      EXPECT_EQ(VireveVA_GetValue(&db.v, &plain, &v, 0), -3);
    }
  }
  EXPECT_EQ(typesSeen, ComValue_Type_Count);
}

// Files the controller writes, one per type with the same samples, parsed by the
// independent reader.
TEST_F(History, IndependentReaderParsesControllerFiles) {
  size_t i;
  json_t* e;
  json_array_foreach(Entries(), i, e) {
    // Only the tagged entries hold the common sample set, one for each type.
    if (!json_object_get(e, "tag")) continue;
    std::string typeName = Str(e, "type");
    SCOPED_TRACE(typeName);
    int type = TypeNumber(typeName);
    Db db;
    ASSERT_EQ(db.Init(m_Dir->Path() + "/mine", ""), 1);
    // The start is given 59,999 ms late and must be rounded down to the interval, which the next
    // line checks.
    ASSERT_EQ(VireveVA_Create(&db.v, kStartMs + 59999, kMinute, static_cast<uint8_t>(type)), 0);
    EXPECT_EQ(db.v.m_Start, kStartMs);
    // This changes the tag in memory only. VireveVA_WriteHeader must follow to bring it into the
    // file, with a CRC that the reader confirms below.
    memcpy(db.v.m_Tag, "tag", 3);
    ASSERT_EQ(VireveVA_WriteHeader(&db.v), 0);
    size_t k;
    json_t* s;
    json_array_foreach(json_object_get(e, "samples"), k, s) {
      ComValue v = FromText(type, Str(s, "value"));
      // Half an interval late, so the write has to round the time down and report the slot it
      // used.
      uint64_t t = U64(s, "time") + 30000;
      ASSERT_EQ(VireveVA_SetValue(&db.v, &t, &v), 0) << Str(s, "value");
      EXPECT_EQ(t, U64(s, "time"));
    }
    Json d;
    d.m = RunJson("dump " + std::string(db.v.m_Path.m_Str));
    ASSERT_NE(d.m, nullptr);
    EXPECT_TRUE(json_is_true(json_object_get(d.m, "crc_ok")));
    EXPECT_EQ(I64(d.m, "version"), 2);
    EXPECT_EQ(Str(d.m, "id"), Hex(db.v.m_ID, 16));
    EXPECT_EQ(I64(d.m, "type_number"), type);
    EXPECT_EQ(Str(d.m, "tag"), "tag");
    EXPECT_EQ(U64(d.m, "start"), kStartMs);
    EXPECT_EQ(U64(d.m, "interval"), kMinute);
    EXPECT_EQ(U64(d.m, "size"), U64(e, "size"));  // same layout as the independent writer's
    EXPECT_EQ(U64(d.m, "end"), db.v.m_End);
    size_t n;
    json_t* m;
    // The second mask byte of each group must stay 0 in files the controller writes.
    json_array_foreach(json_object_get(d.m, "second_masks"), n, m) EXPECT_EQ(json_integer_value(m), 0);
    json_t* got = json_object_get(d.m, "samples");
    json_t* want = json_object_get(e, "samples");
    // Checked before the loop, which pairs the samples by position.
    ASSERT_EQ(json_array_size(got), json_array_size(want));
    for (size_t j = 0; j < json_array_size(want); ++j) {
      EXPECT_EQ(I64(json_array_get(got, j), "k"), I64(json_array_get(want, j), "k"));
      EXPECT_EQ(Str(json_array_get(got, j), "value"), Str(json_array_get(want, j), "value"));
    }
  }
}

// The resampled copy against the reader's own resampling of the same source, over windows
// that start before, inside and after the source, at finer, coarser and uneven steps.
TEST_F(History, ResampledCopyMatchesIndependentResampling) {
  // Offsets are in milliseconds from kStartMs, and the step is the interval of the copy. The
  // second case runs from one hour before the start to one hour after it, which at 30,000 ms makes
  // 240 slots.
  struct Case {
    const char* type;
    int64_t startOffset;
    int64_t endOffset;
    uint64_t step;
  } cases[] = {
      {"DOUBLE", 0, 24 * 60000, 60000},            // the same grid
      {"DOUBLE", -3600000, 3600000, 30000},        // finer, from before the start, past the end
      {"FLOAT", 60000, 20 * 60000, 120000},        // coarser
      {"I16", 10000, 22 * 60000, 150000},          // uneven step, start inside an interval
      {"BOOL", 0, 24 * 60000, 45000},
      {"STRING", 0, 24 * 60000, 90000},
      {"BUFFER", 2 * 60000, 24 * 60000, 60000},
      {"UUID", 0, 24 * 60000, 20000},
      {"DOUBLE", 30 * 60000, 40 * 60000, 60000},   // after the source: empty copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.startOffset) + " " + std::to_string(c.step));
    json_t* entry = nullptr;
    size_t i;
    json_t* e;
    json_array_foreach(Entries(), i, e) if (json_object_get(e, "tag") && Str(e, "type") == c.type) entry = e;
    ASSERT_NE(entry, nullptr);
    Db src;
    ASSERT_EQ(src.Init(m_Dir->Path(), Str(entry, "file")), 0);
    Db dst;
    ASSERT_EQ(dst.Init(m_Dir->Path() + "/tmp", ""), 1);
    // The offset is signed and the sum unsigned. A negative offset wraps around and still gives
    // the right time: -3600000 leads to 1699996440000.
    uint64_t s = kStartMs + c.startOffset, end = kStartMs + c.endOffset;
    uint64_t size = 0;
    // Asked before the copy is made, so the result can be checked as an upper bound on the real
    // file size.
    ASSERT_EQ(VireveVA_CopySize(&src.v, s, end, c.step, &size), 0);
    ASSERT_EQ(VireveVA_CopyResampled(&src.v, &dst.v, s, end, c.step), 0);
    Json want, got;
    want.m = RunJson("resample " + Path(Str(entry, "file")) + " " + std::to_string(s) + " " + std::to_string(end) + " " +
                     std::to_string(c.step));
    got.m = RunJson("dump " + std::string(dst.v.m_Path.m_Str));
    ASSERT_TRUE(want.m && got.m);
    EXPECT_EQ(U64(got.m, "start"), U64(want.m, "start"));
    EXPECT_EQ(U64(got.m, "interval"), c.step);
    EXPECT_EQ(Str(got.m, "type"), c.type);
    EXPECT_EQ(Str(got.m, "tag"), Str(want.m, "tag"));
    EXPECT_TRUE(json_is_true(json_object_get(got.m, "crc_ok")));
    EXPECT_EQ(U64(got.m, "size"), U64(want.m, "size"));
    EXPECT_LE(U64(got.m, "size"), size);  // the bound computed before the copy holds
    // Sorted keys make the two texts independent of the order in which each side wrote its
    // members.
    char* a = json_dumps(json_object_get(got.m, "samples"), JSON_SORT_KEYS);
    char* b = json_dumps(json_object_get(want.m, "samples"), JSON_SORT_KEYS);
    EXPECT_STREQ(a, b);
    free(a);
    free(b);
  }
}

// Starts each test with a history in the folder "cdb" that has no file yet; the test picks the
// interval and type through VireveVA_Create.
class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::make_unique<SecTempDir>(true);
    ASSERT_EQ(m_Db.Init("cdb", ""), 1);
  }
  // Reads the file itself and not the object's memory, so the tests see what really reached the
  // disk.
  std::vector<uint8_t> Bytes() { return Sec_ReadFile(m_Db.v.m_Path.m_Str); }
  static ComValue Double(double d) {
    ComValue v;
    ComValue_SetDouble(&v, d);
    return v;
  }
  // Declared before m_Db, so it is destroyed after it: the history is disposed while its directory
  // still exists.
  std::unique_ptr<SecTempDir> m_Dir;
  Db m_Db;
};

// The layout example: sample 1 of group 0 at byte 60, masks at 116 and 117, the end once
// the file covers the group; the same value again writes nothing.
TEST_F(HistoryFile, DoubleLayoutAndUnchangedRewrite) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, kMinute, ComValue_Type_DOUBLE), 0);
  // Create writes the header alone, 52 bytes. A DOUBLE group adds 8 samples of 8 bytes and two
  // mask bytes, 66 in all, which makes 118 after the first write.
  EXPECT_EQ(Bytes().size(), 52u);
  // 60,500 ms after the start, so it falls into slot 1 and is rounded down to 60,000.
  uint64_t t = 1700000100500ull;
  ComValue v = Double(21.25);
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);
  EXPECT_EQ(t, kStartMs + kMinute);
  std::vector<uint8_t> f = Bytes();
  ASSERT_EQ(f.size(), 118u);
  uint8_t be[8];
  uint64_t bits;
  memcpy(&bits, &v.m_Value.d, 8);
  // Samples are stored with the highest byte first; the loop builds that order without depending
  // on the machine's own.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  EXPECT_EQ(Hex(f.data() + 60, 8), Hex(be, 8));
  // Bit 1 of the presence mask stands for slot 1.
  EXPECT_EQ(f[116], 0x02);
  EXPECT_EQ(f[117], 0x00);
  // The end covers the whole group and not just the written slot: 8 slots of 60,000 ms.
  EXPECT_EQ(m_Db.v.m_End, kStartMs + 480000);
  // The first write replaced t with the slot's start, so the original time is set again.
  t = 1700000100500ull;
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 1);
  EXPECT_EQ(Bytes(), f);
  // The header read back from disk reports the same end.
  ASSERT_EQ(VireveVA_ReadHeader(&m_Db.v), 0);
  EXPECT_EQ(m_Db.v.m_End, kStartMs + 480000);
}

TEST_F(HistoryFile, BoolPacksEightSamplesInThreeBytes) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, 1000, ComValue_Type_BOOL), 0);
  // True for every third sample. False is a stored value as well, which is why the presence bytes
  // below are 0xFF in both groups.
  for (int k = 0; k < 16; ++k) {
    ComValue v;
    ComValue_SetBool(&v, k % 3 == 0);
    uint64_t t = kStartMs + static_cast<uint64_t>(k) * 1000;
    ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);
  }
  std::vector<uint8_t> f = Bytes();
  // Each group takes one byte for eight values plus two mask bytes, so 16 samples need 6 bytes
  // after the header.
  ASSERT_EQ(f.size(), 52u + 6u);
  EXPECT_EQ(f[52], 0x49);  // k 0, 3, 6
  EXPECT_EQ(f[53], 0xFF);  // presence
  EXPECT_EQ(f[54], 0x00);  // second mask
  EXPECT_EQ(f[55], 0x92);  // k 9, 12, 15
  EXPECT_EQ(f[56], 0xFF);
  // Clearing one bit keeps its neighbours.
  ComValue off;
  ComValue_SetBool(&off, 0);
  uint64_t t = kStartMs + 3000;
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &off), 0);
  // Slot 3 is bit 3: 0x49 without 0x08 is 0x41.
  EXPECT_EQ(Bytes()[52], 0x41);
}

// Times before start, the version message, type mismatches and FLOAT/DOUBLE conversion.
TEST_F(HistoryFile, ErrorsAndConversions) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, kMinute, ComValue_Type_FLOAT), 0);
  ComValue d = Double(2.5);
  uint64_t t = kStartMs - 1;
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &t, &d), -3);
  t = kStartMs - 1;
  // A time before the start is an error even with fallback allowed, as there is no earlier slot to
  // move to.
  EXPECT_EQ(VireveVA_GetValue(&m_Db.v, &t, &d, 1), -4);
  t = kStartMs;
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &d), 0);
  ComValue back;
  ASSERT_EQ(VireveVA_GetValue(&m_Db.v, &t, &back, 0), 0);
  EXPECT_EQ(back.m_Type, ComValue_Type_FLOAT);
  // A DOUBLE is converted when stored in a FLOAT history. 2.5 has an exact float form, so plain
  // equality works.
  EXPECT_EQ(back.m_Value.f, 2.5f);
  ComValue i;
  ComValue_SetInt32(&i, 4);
  LogCapture_Start();
  // Only the conversion between the floating-point types is made for the caller; an integer is
  // refused, and the log names both types.
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &t, &i), -1);
  EXPECT_NE(LogCapture_Stop().find("I32 != FLOAT\r\n"), std::string::npos);

  // Byte 0 = 3 is refused with the version message, whatever the CRC says.
  std::vector<uint8_t> f = Bytes();
  f[0] = 3;
  std::string id = m_Db.v.m_IDText;
  // Disposed before the file is replaced. The Init below reuses the same object and leaves it
  // open, so the destructor still has exactly one dispose to do.
  VireveVA_Dispose(&m_Db.v);
  Sec_WriteFile("cdb/" + id + ".cdb", f);
  LogCapture_Start();
  EXPECT_EQ(m_Db.Init("cdb", id), -4);
  EXPECT_NE(LogCapture_Stop().find("VireveVA version missmatch! 3 != 2\r\n"), std::string::npos);
}

// A NaN sample is not a value that blocks every later write.
TEST_F(HistoryFile, NaNSampleCanBeOverwritten) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, kMinute, ComValue_Type_DOUBLE), 0);
  ComValue nan = Double(std::nan(""));
  uint64_t t = kStartMs;
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &nan), 0);
  // NaN never equals itself under ==, but writing it again must still count as unchanged, while a
  // different value must go through.
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &t, &nan), 1);
  ComValue five = Double(5.0);
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &t, &five), 0);
  ComValue back;
  ASSERT_EQ(VireveVA_GetValue(&m_Db.v, &t, &back, 0), 0);
  EXPECT_EQ(back.m_Value.d, 5.0);
}

// Refusals instead of files that wrap or balloon: interval 0, a sample too far ahead, an
// offset beyond 32 bits; each leaves the file as it was.
TEST_F(HistoryFile, RefusesIntervalZeroFarSamplesAndOverflow) {
  EXPECT_EQ(VireveVA_Create(&m_Db.v, kStartMs, 0, ComValue_Type_DOUBLE), -2);
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, kMinute, ComValue_Type_DOUBLE), 0);
  ComValue v = Double(1.0);
  // Rounds down to slot 1439, the last of group 179, so the stored groups now end right before
  // slot 1440.
  uint64_t t = kStartMs + 1440 * kMinute - 1;  // sample 1439: inside one day of the end
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);
  std::vector<uint8_t> f = Bytes();
  // The write moved t to the start of slot 1439, so this is slot 2880.
  uint64_t far = t + 1441 * kMinute;  // more than a day beyond the stored groups
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &far, &v), -6);
  EXPECT_EQ(Bytes(), f);

  Db big;
  ASSERT_EQ(big.Init("cdb", ""), 1);
  ASSERT_EQ(VireveVA_Create(&big.v, kStartMs, 1, ComValue_Type_STRING), 0);
  ComValue s;
  ComValue_SetString(&s, "x", 0);
  // At 1034 bytes per group the offset would be about 5.17 billion, above the 4,294,967,296 that
  // 32 bits can hold. The time is only about 11 hours ahead, less than a day, so the expected code
  // is -5 and not -6.
  uint64_t at = kStartMs + 40000000ull;  // group 5,000,000 of 1034 bytes: past 4 GiB
  EXPECT_EQ(VireveVA_SetValue(&big.v, &at, &s), -5);
  EXPECT_EQ(Sec_ReadFile(big.v.m_Path.m_Str).size(), 52u);

  // A header with interval 0 is damaged: set aside, reported as a bad header.
  std::vector<uint8_t> h = Bytes();
  memset(h.data() + 33, 0, 8);
  // The interval sits at bytes 33 to 40. The CRC is computed again and stored high byte first at
  // 50 and 51, so the zero interval is the only thing wrong with the header.
  uint16_t crc = VireveVA_HeaderCRC(h.data());
  h[50] = static_cast<uint8_t>(crc >> 8);
  h[51] = static_cast<uint8_t>(crc);
  std::string id = m_Db.v.m_IDText;
  VireveVA_Dispose(&m_Db.v);
  m_Db.open = false;
  Sec_WriteFile("cdb/" + id + ".cdb", h);
  EXPECT_EQ(m_Db.Init("cdb", id), -4);
  EXPECT_TRUE(Sec_Exists("cdb/" + id + ".cdb.bad"));
}

// A write the file system refuses (here the file size limit) is reported, and the sample
// is not marked present.
TEST_F(HistoryFile, FailedWriteIsReportedAndLeavesNoSample) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, kMinute, ComValue_Type_DOUBLE), 0);
  ComValue v = Double(7.0);
  uint64_t t = kStartMs;
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);  // group 0: bytes 52..117
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, before {};
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit small = old;
  // Group 1 starts at byte 118 and the sample below, its slot 1, takes bytes 126 to 133, so the
  // limit cuts through it. Only the soft limit is lowered, which allows raising it again.
  small.rlim_cur = 130;  // group 1 would end at byte 184
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  t = kStartMs + 9 * kMinute;
  int r = VireveVA_SetValue(&m_Db.v, &t, &v);
  // Limit and signal handling are restored before the first check, so a failure cannot leave them
  // in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(r, -7);
  ComValue back;
  t = kStartMs + 9 * kMinute;
  EXPECT_EQ(VireveVA_GetValue(&m_Db.v, &t, &back, 0), -3);
  t = kStartMs;
  ASSERT_EQ(VireveVA_GetValue(&m_Db.v, &t, &back, 0), 0);
  EXPECT_EQ(back.m_Value.d, 7.0);
}

// STRING and BUFFER samples come back as written, at their full lengths.
TEST_F(HistoryFile, StringAndBufferKeepTheirLength) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, 1000, ComValue_Type_BUFFER), 0);
  uint8_t bytes[128];
  for (int i = 0; i < 128; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  // From empty to the longest that fits. An empty buffer is still a sample and must read back with
  // code 0 and length 0.
  uint32_t lengths[] = {0, 1, 17, 128};
  for (uint32_t k = 0; k < 4; ++k) {
    ComValue v;
    ASSERT_EQ(ComValue_SetBuffer(&v, bytes, lengths[k]), 0);
    uint64_t t = kStartMs + k * 1000;
    ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);
  }
  for (uint32_t k = 0; k < 4; ++k) {
    ComValue v;
    uint64_t t = kStartMs + k * 1000;
    ASSERT_EQ(VireveVA_GetValue(&m_Db.v, &t, &v, 0), 0);
    EXPECT_EQ(v.m_Length, lengths[k]);
    EXPECT_EQ(memcmp(v.m_Value.buffer, bytes, lengths[k]), 0);
  }
  // All four samples share one group of eight 129-byte slots and two mask bytes, so short buffers
  // take as much room as long ones.
  EXPECT_EQ(Bytes().size(), 52u + 8 * 129 + 2);
  // A 129-byte buffer has no room for its length byte: refused, nothing stored.
  uint8_t full[129] = {};
  ComValue v;
  // ComValue itself accepts 129 bytes; the limit of 128 belongs to the history file.
  ASSERT_EQ(ComValue_SetBuffer(&v, full, 129), 0);
  uint64_t t = kStartMs + 4000;
  EXPECT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), -4);
  ComValue back;
  EXPECT_EQ(VireveVA_GetValue(&m_Db.v, &t, &back, 0), -3);
}

// Fallback beyond the file lands on the last stored slot (present or not) at once.
TEST_F(HistoryFile, FallbackFromFarBeyondTheFile) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, 1000, ComValue_Type_UI8), 0);
  ComValue v;
  ComValue_SetUInt8(&v, 9);
  uint64_t t = kStartMs + 15000;  // slot 7 of group 1
  ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);
  // Close to the top of the range, so walking back second by second would not finish and careless
  // rounding could overflow.
  uint64_t far = UINT64_MAX - 5;
  ComValue back;
  ASSERT_EQ(VireveVA_GetValue(&m_Db.v, &far, &back, 1), 0);
  EXPECT_EQ(far, kStartMs + 15000);
  EXPECT_EQ(back.m_Value.ui8, 9);
  // An empty history has nothing to fall back to.
  Db empty;
  ASSERT_EQ(empty.Init("cdb", ""), 1);
  ASSERT_EQ(VireveVA_Create(&empty.v, kStartMs, 1000, ComValue_Type_UI8), 0);
  far = kStartMs + 999999;
  // Only the header exists, so even with fallback the answer is -4.
  EXPECT_EQ(VireveVA_GetValue(&empty.v, &far, &back, 1), -4);
}

// The copy's size is known before the file is made; too large or interval 0 is refused.
TEST_F(HistoryFile, CopyRefusedBeforeItIsBuilt) {
  ASSERT_EQ(VireveVA_Create(&m_Db.v, kStartMs, 1000, ComValue_Type_DOUBLE), 0);
  ComValue v = Double(1.0);
  // Ten samples at slots 0, 100 and so on to 900. The last lies in group 112, which gives the
  // source 113 groups.
  for (uint64_t k = 0; k < 1000; k += 100) {
    uint64_t t = kStartMs + k * 1000;
    ASSERT_EQ(VireveVA_SetValue(&m_Db.v, &t, &v), 0);
  }
  Db dst;
  ASSERT_EQ(dst.Init("/tmp", ""), 1);
  ASSERT_EQ(VireveVA_Create(&dst.v, kStartMs, 1000, ComValue_Type_DOUBLE), 0);
  uint64_t size = 0;
  // At a step of 1 ms the window has 1,000,000 slots, or 125,000 groups of 66 bytes: up to about
  // 8.25 million bytes.
  ASSERT_EQ(VireveVA_CopySize(&m_Db.v, kStartMs, kStartMs + 1000000, 1, &size), 0);
  EXPECT_GT(size, VireveVA_MaxCopySize);
  EXPECT_EQ(VireveVA_CopyResampled(&m_Db.v, &dst.v, kStartMs, kStartMs + 1000000, 1), -2);
  EXPECT_EQ(VireveVA_CopyResampled(&m_Db.v, &dst.v, kStartMs, kStartMs + 1000000, 0), -1);
  // Neither refusal may touch the target, which still holds its header alone.
  EXPECT_EQ(Sec_ReadFile(dst.v.m_Path.m_Str).size(), 52u);
  ASSERT_EQ(VireveVA_CopyResampled(&m_Db.v, &dst.v, kStartMs, kStartMs + 1000000, 1000), 0);
  // The window reaches to slot 1000, but the copy ends with the source's last group, so 113 groups
  // are written.
  EXPECT_EQ(Sec_ReadFile(dst.v.m_Path.m_Str).size(), 52u + 113 * 66);
  // This file lies in /tmp, outside the fixture's directory, so the test removes it. The path is
  // copied first, because it belongs to the object being disposed.
  std::string path = dst.v.m_Path.m_Str;
  VireveVA_Dispose(&dst.v);
  dst.open = false;
  unlink(path.c_str());
}

TEST(HistoryNames, OnlyUuidNamesMakePaths) {
  SecTempDir dir(true);
  // In turn: a relative path, too few digits, a full UUID with more text after it, and letters
  // that are no hex digits.
  const char* bad[] = {"../etc/passwd", "0123", "00112233-4455-6677-8899-aabbccddeeff/x", "zz112233-4455-6677-8899-aabbccddeeff"};
  for (const char* name : bad) {
    VireveVA db{};
    EXPECT_EQ(VireveVA_Initialize(&db, "cdb", name), -2) << name;
    VireveVA_Dispose(&db);
  }
  VireveVA db{};
  // An empty folder must add no slash in front, and capital digits become small ones, so one id
  // leads to one file name.
  EXPECT_EQ(VireveVA_Initialize(&db, "", "00112233-4455-6677-8899-AABBCCDDEEFF"), 1);
  EXPECT_STREQ(db.m_Path.m_Str, "00112233-4455-6677-8899-aabbccddeeff.cdb");
  VireveVA_Dispose(&db);
}

}  // namespace
