// The factory entries and the named inputs and outputs of every Boolean, arithmetic and
// selection block type, checked against the interface each type documents.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "logic/blocks/library.hpp"
#include "logic/engine/factory.hpp"
#include "tests/support/blocks_harness.hpp"

using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

// Compares the block types with a hand-written list of their numbers, names, inputs and outputs.
// Interfaces holds that list for two tests: one walks it in step with the library's type table and
// the engine's factory, the other loads a block of each type and asks it for each port by kind and
// name. The last test leaves the list aside and lets the engine wire three blocks from a JSON
// document, to show that values flow through the connections.
struct Port {
  const char* kind;
  const char* name;
};

struct TypeInterface {
  uint32_t type;
  const char* name;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
};

// The ports keep raw pointers into names, which is why it is static and completely filled before
// the first c_str is taken: growing the vector afterwards could move the short strings and leave
// those pointers dangling.
std::vector<Port> Bits() {
  std::vector<Port> v;
  static std::vector<std::string> names;
  if (names.empty())
    for (int i = 1; i <= 16; ++i) names.push_back("Bit" + std::to_string(i));
  for (const std::string& n : names) v.push_back({"BOOL", n.c_str()});
  return v;
}

// The order counts: EntriesMatchTheFactory compares by index, so a new type goes in at its place
// by number.
const std::vector<TypeInterface>& Interfaces() {
  static const std::vector<TypeInterface> v = {
      {201, "AND", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}, {{"BOOL", "Output"}}},
      {202, "OR", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}, {{"BOOL", "Output"}}},
      {203, "XOR", {{"BOOL", "Input1"}, {"BOOL", "Input2"}}, {{"BOOL", "Output"}}},
      {204, "NOT", {{"BOOL", "Input"}}, {{"BOOL", "Output"}}},
      {301, "ToggleSwitch", {{"BOOL", "Input"}}, {{"BOOL", "Output"}}},
      {302, "DecimalSelector", {{"BOOL", "Select"}, {"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}}},
      {303, "StringSelector", {{"BOOL", "Select"}, {"STRING", "Input1"}, {"STRING", "Input2"}},
       {{"STRING", "Output"}}},
      {304, "Inverter", {{"BOOL", "Input"}}, {{"BOOL", "Output"}}},
      {306, "BinarySequencer", {{"DEC", "Input"}, {"BOOL", "Disable"}, {"DEC", "StageNumber"}},
       {{"BOOL", "Stage1"}, {"BOOL", "Stage2"}, {"BOOL", "Stage3"}, {"BOOL", "Stage4"}, {"DEC", "Effective"},
        {"DEC", "Remaining"}}},
      {308, "OnOff", {{"BOOL", "On"}, {"BOOL", "Off"}, {"BOOL", "Trigger"}}, {{"BOOL", "Output"}}},
      {309, "16Bitstate", Bits(), {{"STRING", "Output"}}},
      {311, "Hand0Auto",
       {{"BOOL", "HandInput"}, {"BOOL", "OffInput"}, {"BOOL", "AutoInput"}, {"BOOL", "HandOverride"},
        {"BOOL", "OffOverride"}, {"BOOL", "AutoOverride"}, {"DEC", "OverrideValue"}},
       {{"BOOL", "Hand"}, {"BOOL", "Off"}, {"BOOL", "Auto"}, {"BOOL", "Overriden"}, {"DEC", "Value"}}},
      {503, "Converter", {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}},
       {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}}},
      {505, "Memory", {{"DEC", "Value"}, {"BOOL", "Store"}}, {{"DEC", "Value"}}},
      {506, "StringConcat", {{"STRING", "Input1"}, {"STRING", "Input2"}}, {{"STRING", "Output"}}},
      {701, "Math", {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}, {"BOOL", "Error"}}},
      {702, "If", {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"BOOL", "Output"}}},
      {703, "Span", {{"DEC", "Input"}, {"DEC", "X1"}, {"DEC", "X2"}, {"DEC", "Y1"}, {"DEC", "Y2"}},
       {{"DEC", "Output"}}},
      {704, "Min", {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}, {"BOOL", "Selected"}}},
      {705, "MAX", {{"DEC", "Input1"}, {"DEC", "Input2"}}, {{"DEC", "Output"}, {"BOOL", "Selected"}}},
      {708, "Constant", {}, {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}}},
      {710, "AnalogScaler", {{"DEC", "Input"}},
       {{"DEC", "Output"}, {"BOOL", "Error"}, {"BOOL", "SaturatedHigh"}, {"BOOL", "SaturatedLow"}}},
      {711, "Average", {{"DEC", "Input1"}, {"DEC", "Input2"}, {"DEC", "Percent"}}, {{"DEC", "Output"}}},
  };
  return v;
}

// The last three entries check that a kind matches only in its exact spelling and that an empty
// one is refused.
const char* const kKinds[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE", "NETWORK_LINE", "bool", "Dec", ""};

TEST(LogicsLibrary, EntriesMatchTheFactory) {
  LogicsBlocks_Register();
  uint32_t count = 0;
  const LogicsBlockType* types = LogicsBlocks_GetTypes(&count);
  ASSERT_TRUE(types);
  // A mismatch has to end the test here, because the loop indexes Interfaces() up to count and a
  // longer library table would read past its end.
  ASSERT_EQ(count, Interfaces().size());
  for (uint32_t i = 0; i < count; ++i) {
    const TypeInterface& want = Interfaces()[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(types[i].m_Type, want.type) << "sorted by type number";
    EXPECT_STREQ(types[i].m_Name, want.name);
    EXPECT_TRUE(types[i].m_Initialize && types[i].m_GetInputPtr && types[i].m_GetOutputPtr && types[i].m_Dispose);
    EXPECT_EQ(types[i].m_Work == nullptr, want.type == 708) << "only Constant has no work step";
    // The engine's table takes this very entry for the number, under the same name.
    EXPECT_EQ(LogicsFactory_Find(want.type), &types[i]);
    EXPECT_STREQ(LogicsFactory_Name(want.type), want.name);
    EXPECT_EQ(LogicsBlocks_FindType(want.type), &types[i]);
  }
  // 310, 706 and 1001 are types of the control table, so this lookup must answer for its own table
  // only, even though the factory knows them.
  for (uint32_t other : {0u, 1u, 200u, 205u, 305u, 310u, 605u, 706u, 1001u}) EXPECT_FALSE(LogicsBlocks_FindType(other));
}

TEST(LogicsLibrary, InputsAndOutputsByKindAndName) {
  for (const TypeInterface& t : Interfaces()) {
    SCOPED_TRACE(t.name);
    TempBase base;
    BlockRig rig(base, t.type);
    ASSERT_TRUE(rig.loaded());
    LogicsBlock* b = rig.block();
    // insert reports false for an address seen before, which would mean that two names share one
    // slot and connecting one would overwrite the other.
    std::set<const void*> slots;
    for (const Port& p : t.inputs) {
      const void** slot = nullptr;
      EXPECT_EQ(b->m_GetInputPtr(b->m_Instance, p.kind, p.name, &slot), 1) << "input " << p.kind << " " << p.name;
      EXPECT_TRUE(slot);
      EXPECT_TRUE(slots.insert(slot).second) << "input " << p.name << " shares a slot";
      for (const char* kind : kKinds) {
        if (std::string(kind) == p.kind) continue;
        EXPECT_FALSE(rig.HasInput(kind, p.name)) << "input " << p.name << " as " << kind;
      }
      std::string lower = p.name;
      // The arithmetic works only for a name that starts with a capital, as those in the list do:
      // "Input1" becomes "input1".
      lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
      EXPECT_FALSE(rig.HasInput(p.kind, lower.c_str())) << "names are case-sensitive: " << lower;
    }
    // Outputs get a set of their own because the addresses differ in meaning: an output hands out
    // the value itself, an input the pointer through which it reads a value. Memory even uses the
    // name Value for both.
    std::set<const void*> values;
    for (const Port& p : t.outputs) {
      void* value = nullptr;
      EXPECT_EQ(b->m_GetOutputPtr(b->m_Instance, p.kind, p.name, &value), 1) << "output " << p.kind << " " << p.name;
      EXPECT_TRUE(value);
      EXPECT_TRUE(values.insert(value).second) << "output " << p.name << " shares a value";
      for (const char* kind : kKinds) {
        if (std::string(kind) == p.kind) continue;
        EXPECT_FALSE(rig.HasOutput(kind, p.name)) << "output " << p.name << " as " << kind;
      }
    }
    // Outputs are not inputs (except where a block names both alike) and unknown names fail.
    for (const char* kind : {"BOOL", "DEC", "STRING"}) {
      EXPECT_FALSE(rig.HasInput(kind, "Unknown"));
      EXPECT_FALSE(rig.HasOutput(kind, "Unknown"));
      EXPECT_FALSE(rig.HasInput(kind, ""));
    }
    // A null kind or name must be refused before anything is written to the result pointer, since
    // that is null here as well.
    EXPECT_EQ(b->m_GetInputPtr(b->m_Instance, nullptr, "Input1", nullptr), 0);
    EXPECT_EQ(b->m_GetOutputPtr(b->m_Instance, "BOOL", nullptr, nullptr), 0);
  }
}

TEST(LogicsLibrary, ConnectionsThroughTheEngine) {
  // A document wires Constant -> Math -> If; a wrong kind leaves the input unconnected,
  // so Math falls back on its constant.
  TempBase base;
  // Constant turns the text "4" into the Decimal 4. Math gets 4 on Input1, refuses the BOOL
  // connection for its DEC Input2 and uses the constant 2.5, so 4 * 2.5 = 10. If then compares 10
  // with 9.5 and gives 1.
  BlockRig rig(base, R"([
      {"id":1,"type":708,"uuid":"11111111-1111-4111-8111-111111111111","constant":{"Value":"4"}},
      {"id":2,"type":701,"uuid":"22222222-2222-4222-8222-222222222222","constant":{"Type":2,"Input2":2.5},
       "input":[{"type":"DEC","name":"Input1","output":"Decimal","block":1},
                {"type":"BOOL","name":"Input2","output":"Boolean","block":1}]},
      {"id":3,"type":702,"uuid":"33333333-3333-4333-8333-333333333333","constant":{"Type":1,"Input2":9.5},
       "input":[{"type":"DEC","name":"Input1","output":"Output","block":2}]}])");
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(rig.loaded(id)) << id;
  // A single pass must carry the value through all three blocks, so each has to run after the one
  // it reads from.
  rig.Work(1.0);
  EXPECT_EQ(rig.Dec("Output", 2), 10);
  EXPECT_EQ(rig.Bool("Output", 3), 1);
}

}  // namespace
