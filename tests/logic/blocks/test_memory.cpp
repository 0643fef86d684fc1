// Memory: a latched decimal kept in block storage member "value".

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::LoadJSONFile;
using blocks_test::TempBase;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

void WriteFile(const std::string& path, const char* text) {
  std::ofstream f(path);
  f << text;
}

// The stored "value" as written (nullopt when there is no file or member).
std::optional<double> StoredValue(const TempBase& base) {
  json_t* doc = LoadJSONFile(base.StoragePath());
  if (!doc) return std::nullopt;
  json_t* v = json_object_get(doc, "value");
  std::optional<double> out;
  if (json_is_number(v)) out = json_number_value(v);
  json_decref(doc);
  return out;
}

struct MemStep {
  std::optional<double> value;   // nullopt: leave as it was
  std::optional<uint8_t> store;  // nullopt: leave as it was (unconnected at first)
  double output;                 // NaN: expect NaN
};

struct MemCase {
  const char* what;
  const char* storage;  // storage file before creation, or null
  double restored;      // output at creation
  std::vector<MemStep> steps;
  std::optional<double> stored;  // "value" after the steps and a flush
};

const MemCase kMemCases[] = {
    {"without input nothing happens", nullptr, 0, {{std::nullopt, std::nullopt, 0}}, std::nullopt},
    {"Store unconnected follows and stores", nullptr, 0, {{5.0, std::nullopt, 5}, {7.5, std::nullopt, 7.5}}, 7.5},
    {"Store 0 holds", nullptr, 0, {{5.0, 0, 0}, {9.0, 0, 0}}, std::nullopt},
    {"Store 1 takes the value", nullptr, 0, {{5.0, 0, 0}, {5.0, 1, 5}, {6.0, 0, 5}}, 5},
    {"Store other than 0 takes the value", nullptr, 0, {{4.0, 2, 4}}, 4},
    {"restored value", R"({"value":12.5})", 12.5, {}, 12.5},
    {"restored integer", R"({"value":3})", 3, {}, 3},
    {"restored decimal string", R"({"value":"2.25"})", 2.25, {}, std::nullopt},
    {"restored non-number keeps 0", R"({"value":true})", 0, {}, std::nullopt},
    {"no member keeps 0", R"({"other":1})", 0, {}, std::nullopt},
    {"restored and held by Store 0", R"({"value":12.5})", 12.5, {{1.0, 0, 12.5}}, 12.5},
    {"NaN is taken but not stored", nullptr, 0, {{4.0, std::nullopt, 4}, {kNaN, std::nullopt, kNaN}}, 4},
    {"infinity is taken but not stored", nullptr, 0, {{4.0, std::nullopt, 4}, {kInf, std::nullopt, kInf}}, 4},
    {"after NaN a number is taken again", nullptr, 0, {{kNaN, std::nullopt, kNaN}, {-1.0, std::nullopt, -1}}, -1},
};

TEST(LogicsMemory, Sequences) {
  for (const MemCase& c : kMemCases) {
    SCOPED_TRACE(c.what);
    TempBase base;
    if (c.storage) WriteFile(base.StoragePath(), c.storage);
    {
      BlockRig rig(base, 505);
      ASSERT_TRUE(rig.loaded());
      EXPECT_EQ(rig.Dec("Value"), c.restored);
      double now = 1;
      int i = 0;
      for (const MemStep& s : c.steps) {
        if (s.value) rig.SetDec("Value", *s.value);
        if (s.store) rig.SetBool("Store", *s.store);
        rig.Work(now += 0.01);
        double out = rig.Dec("Value");
        if (std::isnan(s.output)) {
          EXPECT_TRUE(std::isnan(out)) << "step " << i;
        } else {
          EXPECT_EQ(out, s.output) << "step " << i;
        }
        ++i;
      }
      EXPECT_FALSE(rig.block()->m_StorageSaveNow);
      rig.Flush();
    }
    EXPECT_EQ(StoredValue(base), c.stored);
  }
}

TEST(LogicsMemory, RestartResumesTheLastValue) {
  TempBase base;
  {
    BlockRig rig(base, 505);
    ASSERT_TRUE(rig.loaded());
    rig.SetDec("Value", 21.75);
    rig.Work(1.0);
    ASSERT_EQ(rig.Flush(), 0);
  }
  json_t* doc = LoadJSONFile(base.StoragePath());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(json_is_real(json_object_get(doc, "value"))) << "written as a JSON real";
  json_decref(doc);
  BlockRig rig(base, 505);
  ASSERT_TRUE(rig.loaded());
  EXPECT_EQ(rig.Dec("Value"), 21.75);
}

TEST(LogicsMemory, ValueAlreadyInStorageIsNotRewritten) {
  TempBase base;
  WriteFile(base.StoragePath(), R"({"value":5.0})");
  BlockRig rig(base, 505);
  ASSERT_TRUE(rig.loaded());
  // The same value as restored: nothing changes.
  rig.SetDec("Value", 5);
  rig.Work(1.0);
  EXPECT_FALSE(rig.block()->m_StorageDirty);
  // A NaN changes the output but is not stored; coming back to the stored value needs
  // no write either.
  rig.SetDec("Value", kNaN);
  rig.Work(1.1);
  rig.SetDec("Value", 5);
  rig.Work(1.2);
  EXPECT_EQ(rig.Dec("Value"), 5);
  EXPECT_FALSE(rig.block()->m_StorageDirty);
  // A new value is.
  rig.SetDec("Value", 6);
  rig.Work(1.3);
  EXPECT_TRUE(rig.block()->m_StorageDirty);
}

TEST(LogicsMemory, StorageWaitsForTheStorageInterval) {
  // Writes go out at the engine's storage interval (60 s by default): the first change at
  // once, because the next-save time starts at 0, a later one only after the interval.
  TempBase base;
  BlockRig rig(base, 505);
  ASSERT_TRUE(rig.loaded());
  rig.SetDec("Value", 1);
  rig.Work(0.0);
  rig.Work(0.01);
  EXPECT_EQ(StoredValue(base), std::optional<double>(1));
  rig.SetDec("Value", 2);
  rig.Work(10.0);
  rig.Work(30.0);
  rig.Work(59.0);
  EXPECT_EQ(StoredValue(base), std::optional<double>(1));
  rig.Work(60.02);
  EXPECT_EQ(StoredValue(base), std::optional<double>(2));
}

}  // namespace
