#include "foundation/json.hpp"

#include "foundation/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;

namespace {

// Owns one reference to the parsed tree and drops it at scope end, so nodes and strings taken from
// root are usable only while the JsonDoc lives. The constructor uses EXPECT because ASSERT cannot
// return from a constructor; after a parse failure root is null and the test goes on.
struct JsonDoc {
  explicit JsonDoc(const char* text) {
    json_error_t err;
    root = json_loads(text, 0, &err);
    EXPECT_NE(root, nullptr) << err.text;
  }
  ~JsonDoc() { json_decref(root); }
  json_t* root;
};

// 8589934597 is 2^33 + 5, so cutting it to 32 bits would give 5. That makes a truncated value
// distinguishable from the clamped one the integer getters must return.
const char* kDoc = R"({
  "a": {"b": 7, "c": {"d": "deep"}, "": "empty-name"},
  "s": "12abc", "neg": "-40", "sreal": "2.5e1x", "sbig": "99999999999",
  "i": 42, "big": 8589934597, "small": -8589934597, "r": -3.99, "rbig": 1e12,
  "t": true, "f": false, "n": null, "arr": [1, 2],
  "x/y": 1
})";

TEST(JsonLookup, PathsWalkObjects) {
  JsonDoc doc(kDoc);
  // One extra slash is tolerated, at the front or between names, so "a//b" still finds 7, but
  // "a///b" finds nothing. A trailing slash asks for the member with the empty name, and array
  // elements cannot be reached by index.
  struct Case {
    const char* path;
    bool found;
    json_int_t integer;  // when the node is an integer
  } cases[] = {
      {"a/b", true, 7},      {"/a/b", true, 7},   {"a//b", true, 7},     {"i", true, 42},
      {"a/b/c", false, 0},   {"a/x", false, 0},   {"s/x", false, 0},     {"arr/0", false, 0},
      {"a///b", false, 0},   {"a/c/d", true, 0},  {"a/", true, 0},       {"", false, 0},
      {"x/y", false, 0},  // a '/' in a name cannot be addressed
  };
  for (const Case& c : cases) {
    json_t* node = JSON_getObject(doc.root, c.path);
    EXPECT_EQ(node != nullptr, c.found) << c.path;
    // Rows that find a string carry 0 as a filler in the integer column, so the value is compared
    // for integer nodes only.
    if (node && json_is_integer(node)) {
      EXPECT_EQ(json_integer_value(node), c.integer) << c.path;
    }
  }
  EXPECT_STREQ(json_string_value(JSON_getObject(doc.root, "a/c/d")), "deep");
  EXPECT_STREQ(json_string_value(JSON_getObject(doc.root, "a/")), "empty-name");  // the member ""
  EXPECT_EQ(JSON_getObject(nullptr, "a"), nullptr);
  // A path composed in the shared buffer, as callers do.
  snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s/%s/%s", "a", "c", "d");
  EXPECT_STREQ(json_string_value(JSON_getObject(doc.root, g_StringBuffer)), "deep");
  snprintf(g_StringBuffer, sizeof g_StringBuffer, "/%s//%s", "a", "b");
  EXPECT_EQ(json_integer_value(JSON_getObject(doc.root, g_StringBuffer)), 7);
  EXPECT_EQ(JSON_getObject(doc.root, nullptr), nullptr);

  // Components of 1023 characters are looked up; 1024 are refused before the lookup.
  std::string name1023(1023, 'k'), name1024(1024, 'k');
  json_t* obj = json_object();
  json_t* inner = json_object();
  json_object_set_new(inner, "v", json_integer(1));
  // json_object_set takes a reference of its own, while json_object_set_new below takes over the
  // one from json_object(). Each of the two members thus holds one reference, and releasing obj
  // frees inner exactly once.
  json_object_set(obj, name1023.c_str(), inner);
  json_object_set_new(obj, name1024.c_str(), inner);
  // Compares node addresses, so the lookup must return the stored node itself and not an equal
  // copy.
  EXPECT_EQ(JSON_getObject(obj, (name1023 + "/v").c_str()), json_object_get(inner, "v"));
  EXPECT_EQ(JSON_getObject(obj, (name1024 + "/v").c_str()), nullptr);
  EXPECT_EQ(JSON_getObject(obj, name1024.c_str()), nullptr);
  json_decref(obj);
}

TEST(JsonLookup, TypedGettersWithDefaults) {
  JsonDoc doc(kDoc);
  // Strings are read up to the first character that does not fit, so "12abc" gives 12 and "2.5e1x"
  // gives 2. Reals lose their fraction toward zero (-3.99 becomes -3) and values outside 32 bits
  // are clamped. Booleans, null and objects give the default.
  struct IntCase {
    const char* path;
    int value;
  } ints[] = {
      {"s", 12},           {"neg", -40},        {"i", 42},     {"r", -3},  {"a/b", 7}, {"t", -1},
      {"n", -1},           {"missing", -1},     {"a", -1},     {"big", INT32_MAX},   {"small", INT32_MIN},
      {"rbig", INT32_MAX}, {"sbig", INT32_MAX}, {"sreal", 2},
  };
  for (const IntCase& c : ints) EXPECT_EQ(JSON_getInt(doc.root, c.path, -1), c.value) << c.path;

  // As a double "2.5e1x" uses the exponent and gives 25, unlike the integer getter. The default
  // -7.5 equals no value in the document, so it shows clearly when it was used.
  struct DblCase {
    const char* path;
    double value;
  } dbls[] = {
      {"s", 12.0}, {"sreal", 25.0}, {"i", 42.0}, {"r", -3.99}, {"t", -7.5}, {"missing", -7.5}, {"big", 8589934597.0},
  };
  for (const DblCase& c : dbls) EXPECT_DOUBLE_EQ(JSON_getDouble(doc.root, c.path, -7.5), c.value) << c.path;

  EXPECT_STREQ(JSON_getString(doc.root, "a/c/d", "def"), "deep");
  EXPECT_STREQ(JSON_getString(doc.root, "i", "def"), "def");
  // A null default is handed back as it is, so callers who pass one must expect null.
  EXPECT_STREQ(JSON_getString(doc.root, "nope", nullptr), nullptr);

  EXPECT_STREQ(jansson_readString(doc.root, "s"), "12abc");
  // This getter has no default: a wrong type, a missing member and a null root all give an empty
  // string and never null in these cases.
  EXPECT_STREQ(jansson_readString(doc.root, "i"), "");
  EXPECT_STREQ(jansson_readString(doc.root, "nope"), "");
  EXPECT_STREQ(jansson_readString(nullptr, "s"), "");
}

TEST(JsonLookup, MemberCodes) {
  JsonDoc doc(kDoc);
  json_t* str = json_object_get(doc.root, "s");
  json_t* arr = json_object_get(doc.root, "arr");
  struct Case {
    json_t* node;
    const char* key;
    // Expected codes per getter. With a key, -2 means no such member or no object to search; a
    // wrong type is -1 for strings and -3 for the others, and -4 means a string that is not wholly
    // a number, as "12abc" is for the double getter. With a null key the string, double and
    // boolean getters read the node itself, while the integer getter answers -2 even for an
    // integer node.
    int str, integer, dbl, boolean;
  } cases[] = {
      {doc.root, "s", 0, -3, -4, -3},      {doc.root, "i", -1, 0, 0, 0},     {doc.root, "r", -1, 0, 0, 0},
      {doc.root, "t", -1, -3, -3, 0},      {doc.root, "f", -1, -3, -3, 0},   {doc.root, "n", -1, -3, -3, -3},
      {doc.root, "arr", -1, -3, -3, -3},   {doc.root, "missing", -2, -2, -2, -2},
      {arr, "x", -2, -2, -2, -2},          {nullptr, "x", -2, -2, -2, -2},
      {nullptr, nullptr, -1, -2, -3, -3},  {str, nullptr, 0, -2, -4, -3},    {doc.root, nullptr, -1, -2, -3, -3},
      {json_object_get(doc.root, "i"), nullptr, -1, -2, 0, 0},
  };
  for (const Case& c : cases) {
    const char* text = nullptr;
    int iv = 0;
    double dv = 0;
    bool bv = false;
    // A std::string must not be built from a null pointer, so the rows with a null key get a label
    // instead.
    std::string where = std::string(c.key ? c.key : "(null key)") + (c.node ? "" : " on null");
    EXPECT_EQ(jansson_extend_getStringValueByName(c.node, c.key, &text), c.str) << where;
    EXPECT_EQ(jansson_extend_getIntValueByName(c.node, c.key, &iv), c.integer) << where;
    EXPECT_EQ(jansson_extend_getDblValueByName(c.node, c.key, &dv), c.dbl) << where;
    EXPECT_EQ(jansson_extend_getBoolValueByName(c.node, c.key, &bv), c.boolean) << where;
  }

  JsonDoc values(R"({"i": 5, "r": 0.5, "rn": -0.5, "z": 0, "big": 8589934597, "snum": " 1.5e3",
                     "sinf": "inf", "sempty": "", "t": true, "f": false})");
  int iv = 0;
  EXPECT_EQ(jansson_extend_getIntValueByName(values.root, "r", &iv), 0);
  EXPECT_EQ(iv, 0);
  EXPECT_EQ(jansson_extend_getIntValueByName(values.root, "big", &iv), 0);
  EXPECT_EQ(iv, INT32_MAX);
  double dv = 0;
  // Leading space and an exponent are accepted, but "inf" and the empty string below are refused
  // with -4.
  EXPECT_EQ(jansson_extend_getDblValueByName(values.root, "snum", &dv), 0);
  EXPECT_EQ(dv, 1500.0);
  EXPECT_EQ(jansson_extend_getDblValueByName(values.root, "sinf", &dv), -4);
  EXPECT_EQ(jansson_extend_getDblValueByName(values.root, "sempty", &dv), -4);
  struct BoolCase {
    const char* key;
    // A number counts as true when it is above zero: 0.5 is true although it would truncate to 0,
    // and -0.5 is false.
    bool value;
  } bools[] = {{"i", true}, {"r", true}, {"rn", false}, {"z", false}, {"t", true}, {"f", false}};
  for (const BoolCase& c : bools) {
    // Starts at the opposite value, so a getter that returns 0 without storing a result fails the
    // comparison.
    bool bv = !c.value;
    EXPECT_EQ(jansson_extend_getBoolValueByName(values.root, c.key, &bv), 0) << c.key;
    EXPECT_EQ(bv, c.value) << c.key;
  }
  const char* text = nullptr;
  EXPECT_EQ(jansson_extend_getStringValueByName(doc.root, "s", &text), 0);
  EXPECT_STREQ(text, "12abc");
}

class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kivo_json_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& n) const { return dir_ + "/" + n; }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(JsonFileTest, SaveAtomicWritesWhatJsonDumpFileWrites) {
  // The documents cover escapes, control characters, empty containers and 9007199254740993, which
  // is 2^53 + 1 and would change if it passed through a double.
  const char* docs[] = {
      R"({"b": [1, 2.5, "x\"y\\z\u00e9\u0001", null, true], "a": {"n": {}}, "e": []})",
      R"([])",
      R"({"key": "\u2603 snow", "num": -0.0000123, "big": 9007199254740993})",
  };
  const size_t flagSets[] = {0, JSON_INDENT(1), JSON_INDENT(1) | JSON_SORT_KEYS, JSON_COMPACT,
                             JSON_ENSURE_ASCII | JSON_INDENT(4), JSON_PRESERVE_ORDER | JSON_INDENT(2),
                             JSON_REAL_PRECISION(3)};
  for (const char* text : docs) {
    JsonDoc doc(text);
    for (size_t flags : flagSets) {
      ASSERT_EQ(json_dump_file(doc.root, Path("ref.json").c_str(), flags), 0);
      // The same out.json is saved in each round, so from the second round on this also checks
      // that an existing file is fully replaced.
      ASSERT_EQ(Json_SaveAtomic(doc.root, Path("out.json").c_str(), flags), 0);
      EXPECT_EQ(ReadAll(Path("out.json")), ReadAll(Path("ref.json"))) << text << " flags " << flags;
    }
  }
  JsonDoc doc(docs[0]);
  ASSERT_EQ(Json_SaveAtomic(doc.root, Path("secret.json").c_str(), JSON_INDENT(1), 0600), 0);
  struct stat st{};
  stat(Path("secret.json").c_str(), &st);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json_t* bare = json_integer(5);  // not encodable without JSON_ENCODE_ANY
  // An encoding failure gives -1 and must leave no file behind; a target directory that does not
  // exist gives -2 further down.
  EXPECT_EQ(Json_SaveAtomic(bare, Path("bare.json").c_str(), 0), -1);
  EXPECT_FALSE(fs::exists(Path("bare.json")));
  EXPECT_EQ(Json_SaveAtomic(bare, Path("bare.json").c_str(), JSON_ENCODE_ANY), 0);
  EXPECT_EQ(ReadAll(Path("bare.json")), "5");
  json_decref(bare);
  EXPECT_EQ(Json_SaveAtomic(doc.root, Path("no/dir.json").c_str(), 0), -2);
}

TEST_F(JsonFileTest, LoadTellsMissingFromUnparsable) {
  json_t* root = reinterpret_cast<json_t*>(1);
  EXPECT_EQ(Json_LoadFile(Path("missing.json").c_str(), 0, &root), 1);
  EXPECT_EQ(root, nullptr);

  std::ofstream(Path("ok.json")) << R"({"v": 3})";
  ASSERT_EQ(Json_LoadFile(Path("ok.json").c_str(), 0, &root), 0);
  EXPECT_EQ(JSON_getInt(root, "v", 0), 3);
  json_decref(root);

  std::ofstream(Path("torn.json")) << R"({"v": 3, "w": [1, 2)";
  LogCapture_Start();
  EXPECT_EQ(Json_LoadFile(Path("torn.json").c_str(), 0, &root), -2);
  fflush(stdout);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(root, nullptr);
  EXPECT_FALSE(fs::exists(Path("torn.json")));
  EXPECT_EQ(ReadAll(Path("torn.json.bad")), R"({"v": 3, "w": [1, 2)");
  EXPECT_NE(out.find("torn.json"), std::string::npos) << out;

  fs::create_directory(Path("adir"));
  EXPECT_EQ(Json_LoadFile(Path("adir").c_str(), 0, &root), -1);  // exists but cannot be read
  EXPECT_TRUE(fs::is_directory(Path("adir")));
}

}  // namespace
