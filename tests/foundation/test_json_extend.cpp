/*
 * Checks the lookup and conversion getters that work on json_value trees from json_parse. One
 * shared document holds a member for each situation, and tables pair its names with the return
 * code and value expected from the getters. Finding a member and converting it are separate steps:
 * the first test covers the codes for the object and the name, the others what happens once the
 * member is found. An output is compared only where the call has succeeded, except for strings,
 * whose pointer is cleared on failure.
 */
#include "foundation/json_extend.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Owns the parsed tree and frees it at scope end, so nodes obtained from root must not be used
// after the Doc is gone.
struct Doc {
  explicit Doc(const char* text) : root(json_parse(text, strlen(text))) { EXPECT_NE(root, nullptr) << text; }
  ~Doc() { json_value_free(root); }
  json_value* root;
};

const char* kDoc = R"({
  "i": 12, "neg": -5, "d": 2.9, "dn": -2.9, "dbig": 1e20, "big": 8589934597,
  "si": "123", "sneg": "-17", "sx": "12x", "splus": "+4", "sspace": " 4", "sbig": "4294967295", "sover": "4294967296", "sempty": "",
  "b": true, "bf": false, "sT": "True", "st": "true", "sF": "False", "sf": "false", "sy": "yes",
  "s": "text", "arr": [1], "o": {}, "nul": null,
  "dup": 1, "dup": 2, "du": 3
})";

TEST(JsonExtend, NodeCodes) {
  Doc doc(kDoc);
  Doc empty("{}");
  Doc array("[1, 2]");
  struct Case {
    const json_value* node;
    const char* name;
    // -3 stands for a null node, -1 for a node that is not an object and -2 for a name that is not
    // there. Names are case sensitive, so "I" is missing although "i" exists.
    int rc;
  } cases[] = {
      {nullptr, "i", -3}, {array.root, "i", -1}, {empty.root, "i", -2}, {doc.root, "missing", -2},
      {doc.root, "d", 0}, {doc.root, "I", -2},   {doc.root, "", -2},
  };
  for (const Case& c : cases) {
    json_value* out = nullptr;
    EXPECT_EQ(json_extend_getNodeByName(c.node, c.name, &out), c.rc) << c.name;
    // Only return codes are compared for these variables, which is why they can start without a
    // value.
    int iv;
    unsigned uv;
    bool bv;
    const char* sv;
    json_value* av;
    if (c.rc != 0) {
      // Every form reports the same codes for the object itself.
      EXPECT_EQ(json_extend_getIntValueByName(c.node, c.name, &iv), c.rc) << c.name;
      EXPECT_EQ(json_extend_getUIntValueByName(c.node, c.name, &uv), c.rc) << c.name;
      EXPECT_EQ(json_extend_getBoolValueByName(c.node, c.name, &bv), c.rc) << c.name;
      EXPECT_EQ(json_extend_getStringValueByName(c.node, c.name, &sv), c.rc) << c.name;
      EXPECT_EQ(json_extend_getArrayByName(c.node, c.name, &av), c.rc) << c.name;
    }
  }
  // Exact names ("du" is not a prefix match of "dup"), first match wins.
  int v = 0;
  EXPECT_EQ(json_extend_getIntValueByName(doc.root, "dup", &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(json_extend_getIntValueByName(doc.root, "du", &v), 0);
  EXPECT_EQ(v, 3);
}

TEST(JsonExtend, NumbersAndTheirStrings) {
  Doc doc(kDoc);
  // Numbers are clamped, strings are not: 8589934597 gives INT_MAX, but the string "4294967296",
  // one above UINT_MAX, is refused with -4. A string must be a number from its first to its last
  // character, so "12x" and " 4" fail. A plus sign is accepted for int but refused for unsigned.
  struct Case {
    const char* name;
    int irc;
    int ivalue;
    int urc;
    unsigned uvalue;
  } cases[] = {
      {"i", 0, 12, 0, 12u},
      {"neg", 0, -5, 0, 0u},  // negative numbers give 0 as unsigned
      {"d", 0, 2, 0, 2u},
      {"dn", 0, -2, 0, 0u},
      {"dbig", 0, INT_MAX, 0, UINT_MAX},
      {"big", 0, INT_MAX, 0, UINT_MAX},
      {"si", 0, 123, 0, 123u},
      {"sneg", 0, -17, -4, 0u},
      {"sx", -4, 0, -4, 0u},
      {"splus", 0, 4, -4, 0u},
      {"sspace", -4, 0, -4, 0u},
      {"sbig", -4, 0, 0, 4294967295u},  // beyond int, within unsigned
      {"sover", -4, 0, -4, 0u},
      {"sempty", -4, 0, -4, 0u},
      {"b", -3, 0, -3, 0u},
      {"arr", -3, 0, -3, 0u},
      {"nul", -3, 0, -3, 0u},
  };
  for (const Case& c : cases) {
    // 99 is not an expected value in the table, so a getter that reports success without storing a
    // result is noticed.
    int iv = 99;
    unsigned uv = 99;
    EXPECT_EQ(json_extend_getIntValueByName(doc.root, c.name, &iv), c.irc) << c.name;
    if (c.irc == 0) {
      EXPECT_EQ(iv, c.ivalue) << c.name;
    }
    EXPECT_EQ(json_extend_getUIntValueByName(doc.root, c.name, &uv), c.urc) << c.name;
    if (c.urc == 0) {
      EXPECT_EQ(uv, c.uvalue) << c.name;
    }
  }
}

TEST(JsonExtend, BooleansStringsArrays) {
  Doc doc(kDoc);
  // Numbers are true when above zero, so -5 and -2.9 are false. Strings convert only in the
  // spellings True, true, False and false; other text gives -4, and arrays, objects and null give
  // -3.
  struct BoolCase {
    const char* name;
    int rc;
    bool value;
  } bools[] = {
      {"b", 0, true},   {"bf", 0, false}, {"i", 0, true},   {"neg", 0, false}, {"d", 0, true}, {"dn", 0, false},
      {"sT", 0, true},  {"st", 0, true},  {"sF", 0, false}, {"sf", 0, false},  {"sy", -4, false},
      {"s", -4, false}, {"arr", -3, false}, {"nul", -3, false}, {"o", -3, false},
  };
  for (const BoolCase& c : bools) {
    bool v = !c.value;
    EXPECT_EQ(json_extend_getBoolValueByName(doc.root, c.name, &v), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value) << c.name;
    }
  }

  const char* text = "stale";
  EXPECT_EQ(json_extend_getStringValueByName(doc.root, "s", &text), 0);
  EXPECT_STREQ(text, "text");
  text = "stale";
  EXPECT_EQ(json_extend_getStringValueByName(doc.root, "i", &text), -3);
  EXPECT_EQ(text, nullptr);  // cleared first
  text = "stale";
  // The pointer is cleared even when there is no object to search, so an old string cannot be
  // taken for a result.
  EXPECT_EQ(json_extend_getStringValueByName(nullptr, "s", &text), -3);
  EXPECT_EQ(text, nullptr);

  json_value* arr = nullptr;
  EXPECT_EQ(json_extend_getArrayByName(doc.root, "arr", &arr), 0);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->u.array.length, 1u);
  // An object is not accepted as an array, even when it is empty.
  EXPECT_EQ(json_extend_getArrayByName(doc.root, "o", &arr), -3);
  json_value* node = nullptr;
  // A member whose value is null counts as found: the lookup returns 0 and a node of type
  // json_null, while the converting getters answer -3 for it.
  EXPECT_EQ(json_extend_getNodeByName(doc.root, "nul", &node), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, json_null);
}

}  // namespace
