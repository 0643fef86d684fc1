// The hardware blocks in applications run by the engine, against the stand-in of the
// hardware service: what each block shows without a service, without its peripheral, with
// a peripheral another user holds and with a reading of the wrong type; claims; the
// values written; the sensor conversions and the input type; a service that stops,
// re-types and removes peripherals under running blocks; and a randomized table of
// hostile block documents and service behaviour.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>

#include "foundation/comvalue.hpp"
#include "io_fixture.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "logic/io/hardware.hpp"
#include "logic/io/hardware_standin.hpp"
#include "logic/io/points.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/kivocore_testdir.hpp"

namespace {

using namespace io_test;

constexpr uint8_t DI = LOGICS_PERIPHERAL_DIGITALINPUT, DO = LOGICS_PERIPHERAL_DIGITALOUTPUT,
                  AI = LOGICS_PERIPHERAL_ANALOGINPUT, AO = LOGICS_PERIPHERAL_ANALOGOUTPUT;
constexpr uint8_t IN = LOGICS_PERIPHERAL_IN, OUT = LOGICS_PERIPHERAL_OUT;

class HardwareBlocks : public AppTest {
 protected:
  void StartServices() override { LogicsHardwareStandIn_Install(&m_Hw); }
  void StopServices() override { LogicsHardwareStandIn_Uninstall(); }
  void Load(const std::string& blocks) { AppTest::Load(Doc(blocks)); }
  LogicsBlock* B(int id) { return LogicsApp_FindBlock(m_App, static_cast<uint32_t>(id)); }
  LogicsHardwareBlock* Instance(int id) { return static_cast<LogicsHardwareBlock*>(B(id)->m_Instance); }
  // Feeds the block's "Input" from a value of the test.
  void Feed(int id, const char* kind, const void* value) {
    const void** slot = nullptr;
    ASSERT_EQ(B(id)->m_GetInputPtr(B(id)->m_Instance, kind, "Input", &slot), 1);
    *slot = value;
  }
  template <typename T>
  T Out(int id, const char* kind, const char* name) {
    void* v = nullptr;
    if (B(id)->m_GetOutputPtr(B(id)->m_Instance, kind, name, &v) != 1) {
      ADD_FAILURE() << "block " << id << " has no " << kind << " " << name;
      return T{};
    }
    return *static_cast<T*>(v);
  }
  int Bool(int id, const char* name) { return Out<uint8_t>(id, "BOOL", name); }
  double Dec(int id, const char* name) { return Out<double>(id, "DEC", name); }
  LogicsHardwareStandIn_Peripheral* P(uint16_t id) { return LogicsHardwareStandIn_Get(&m_Hw, id); }

  LogicsHardwareStandIn m_Hw;
};

// How a block stands after one good pass when its peripheral is taken away in one of four
// ways: the primary output (Output or Feedback) and Error; -1 means "kept as it was". The
// internal output with its peripheral held by another user shows Error (it keeps Feedback).
TEST_F(HardwareBlocks, EachBlockShowsWhatIsMissing) {
  enum Way { NoService, NoPeripheral, Foreign, WrongValue };
  struct Case {
    int m_Type;
    uint8_t m_PType, m_Dir;
    const char* m_Constants;
    double m_Expect[4][2];  // {primary, error} per way
  } cases[] = {
      {101, DI, IN, "{\"Channel\":1}", {{0, 1}, {0, 1}, {-1, 1}, {0, 1}}},
      {102, AI, IN, "{\"Channel\":1}", {{0, 1}, {0, 1}, {-1, 1}, {0, 1}}},
      {103, DO, OUT, "{\"Channel\":1}", {{-1, 1}, {0, 1}, {0, 1}, {0, 1}}},
      {104, AO, OUT, "{\"Channel\":1}", {{-1, 1}, {0, 1}, {0, 1}, {0, 1}}},
      {106, DO, OUT, "{}", {{0, 1}, {0, 1}, {-1, 1}, {0, 1}}},
  };
  int other = 0;
  for (const Case& c : cases) {
    for (int way = NoService; way <= WrongValue; ++way) {
      SCOPED_TRACE("type " + std::to_string(c.m_Type) + " way " + std::to_string(way));
      m_Hw = LogicsHardwareStandIn{};
      const char* name = c.m_Type == 106 ? LOGICS_INTERNAL_OUTPUT_NAME : nullptr;
      uint16_t id = LogicsHardwareStandIn_Add(&m_Hw, c.m_PType, 1, c.m_Dir, name);
      if (c.m_Dir == IN) {
        if (c.m_PType == DI) ComValue_SetBool(&P(id)->m_Remote, 1);
        else ComValue_SetDouble(&P(id)->m_Remote, 12.5);
      }
      bool analog = c.m_PType == AI || c.m_PType == AO;
      uint8_t on = 1;
      double level = 12.5;
      Load(Block(1, c.m_Type, c.m_Constants));
      if (c.m_Dir == OUT) Feed(1, analog ? "DEC" : "BOOL", analog ? static_cast<const void*>(&level) : &on);
      const char* primary = c.m_Dir == IN ? "Output" : "Feedback";
      auto value = [&] { return analog ? Dec(1, primary) : Bool(1, primary); };
      Pass();
      ASSERT_EQ(value(), analog ? 12.5 : 1);
      ASSERT_EQ(Bool(1, "Error"), 0);
      switch (way) {
        case NoService:
          LogicsHardwareStandIn_Stop(&m_Hw);
          break;
        case NoPeripheral:
          LogicsHardwareStandIn_Remove(&m_Hw, id);
          break;
        case Foreign:
          LogicsHardwareStandIn_Stop(&m_Hw);
          LogicsHardwareStandIn_Start(&m_Hw);
          P(id)->m_Owner = &other;
          break;
        case WrongValue:
          m_Hw.m_Echo = 0;
          ComValue_SetString(&P(id)->m_Remote, "12.5", 1);
          break;
      }
      Pass(2);
      double want = c.m_Expect[way][0] < 0 ? (analog ? 12.5 : 1) : c.m_Expect[way][0];
      double wantError = c.m_Expect[way][1];
      EXPECT_EQ(value(), want);
      EXPECT_EQ(Bool(1, "Error"), wantError);
      EXPECT_EQ(Bool(1, "Overriden"), 0);
      if (c.m_Type == 102) {
        EXPECT_EQ(Dec(1, "Raw"), c.m_Expect[way][0] < 0 ? 12.5 : 0);
      }
    }
  }
}

TEST_F(HardwareBlocks, OutputsWriteTheirInputAndReadTheFeedback) {
  uint16_t d = LogicsHardwareStandIn_Add(&m_Hw, DO, 2, OUT);
  uint16_t a = LogicsHardwareStandIn_Add(&m_Hw, AO, 1, OUT);
  Load(Block(1, 103, "{\"Channel\":2}") + "," + Block(2, 104, "{\"Channel\":1}"));
  // Unconnected: false and 0.
  Pass();
  EXPECT_EQ(P(d)->m_Local.m_Type, ComValue_Type_BOOL);
  EXPECT_EQ(P(d)->m_Local.m_Value.boolean, 0);
  EXPECT_EQ(P(a)->m_Local.m_Type, ComValue_Type_FLOAT);
  EXPECT_EQ(P(a)->m_Local.m_Value.f, 0.0f);
  EXPECT_EQ(Bool(1, "Error"), 0);
  uint8_t on = 1;
  double level = 42.123456789;
  Feed(1, "BOOL", &on);
  Feed(2, "DEC", &level);
  Pass();
  EXPECT_EQ(P(d)->m_Local.m_Value.boolean, 1);
  EXPECT_EQ(P(a)->m_Local.m_Value.f, 42.123456789f);  // narrowed to single precision
  EXPECT_EQ(Bool(1, "Feedback"), 1);
  EXPECT_DOUBLE_EQ(Dec(2, "Feedback"), static_cast<double>(42.123456789f));
  // Past the float range: saturated, never an undefined conversion.
  level = 1e300;
  Pass();
  EXPECT_EQ(P(a)->m_Local.m_Value.f, FLT_MAX);
  level = -1e300;
  Pass();
  EXPECT_EQ(P(a)->m_Local.m_Value.f, -FLT_MAX);
  // A feedback of the wrong type is an error (an analogue output reports FLOAT).
  m_Hw.m_Echo = 0;
  ComValue_SetDouble(&P(a)->m_Remote, 3.0);
  ComValue_SetUInt8(&P(d)->m_Remote, 1);
  Pass();
  EXPECT_EQ(Bool(2, "Error"), 1);
  EXPECT_EQ(Dec(2, "Feedback"), 0);
  EXPECT_EQ(Bool(1, "Error"), 1);
  EXPECT_EQ(Bool(1, "Feedback"), 0);
}

TEST_F(HardwareBlocks, OnePeripheralOneBlock) {
  uint16_t d = LogicsHardwareStandIn_Add(&m_Hw, DO, 1, OUT);
  LogicsHardwareStandIn_Add(&m_Hw, DO, 1, IN);  // same type and channel, other direction
  Load(Block(1, 103, "{\"Channel\":1}") + "," + Block(2, 103, "{\"Channel\":1}") + "," +
       Block(3, 106, "{\"Channel\":2}"));
  uint8_t on = 1;
  Feed(1, "BOOL", &on);
  Feed(2, "BOOL", &on);
  uint32_t findsBefore = 0;
  for (int pass = 0; pass < 3; ++pass) {
    findsBefore = m_Hw.m_Finds;
    Pass();
    EXPECT_EQ(Bool(1, "Error"), 0);
    EXPECT_EQ(Bool(1, "Feedback"), 1);
    EXPECT_EQ(Bool(2, "Error"), 1);
    EXPECT_EQ(Bool(2, "Feedback"), 0);
    EXPECT_EQ(Bool(3, "Error"), 1);  // the internal output exists only on channel 1
  }
  EXPECT_EQ(P(d)->m_Owner, Instance(1));
  // Only block 2 searches on every pass; channel 2 of the internal output never does.
  EXPECT_EQ(m_Hw.m_Finds - findsBefore, 1u);
  // Unloading gives the peripheral back.
  Unload();
  EXPECT_EQ(P(d)->m_Owner, nullptr);
}

TEST_F(HardwareBlocks, SensorConversions) {
  struct Case {
    int32_t m_Sensor;
    double m_Raw, m_Want, m_Tolerance;
  } cases[] = {
      {3, 1000.0, 0, 1e-4},   {3, 1194.0, 50, 1e-4},  {3, 803.1, -50, 0},      {3, 700, -50, 0},
      {3, 1500, 119, 0},      {3, 1456.8, 119, 0},    {3, 1077.9, 20, 1e-4},   {3, 1001.95, 0.5, 1e-3},
      {7, 1000, 0, 1e-4},     {7, 1500, 100, 1e-4},   {7, 791, -50, 0},        {7, 1700, 120, 0},
      {7, 1011, 2.5, 1e-3},   {6, 4.2, 42, 1e-5},     {5, 2.0, 10, 1e-6},      {0, 1.23456789012, 1.23456789012, 0},
      {1, -7.5, -7.5, 0},     {99, 1e300, 1e300, 0},  {-4, 12.0, 12.0, 0},
  };
  for (const Case& c : cases) {
    double got = Logics_AnalogInput_Convert(c.m_Sensor, c.m_Raw);
    EXPECT_NEAR(got, c.m_Want, c.m_Tolerance) << "sensor " << c.m_Sensor << " raw " << c.m_Raw;
  }
  const int want[] = {0, 1, 2, 1, 1, 0, 0, 1};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(Logics_AnalogInput_InputType(s), want[s]) << s;
  for (int s : {8, 21, 22, 1000, -1}) EXPECT_EQ(Logics_AnalogInput_InputType(s), 0) << s;

  // Through a block: Output converted, Raw as measured.
  uint16_t a = LogicsHardwareStandIn_Add(&m_Hw, AI, 3, IN);
  ComValue_SetFloat(&P(a)->m_Remote, 1194.0f);
  Load(Block(1, 102, "{\"Channel\":3,\"SensorType\":3}"));
  Pass();
  EXPECT_NEAR(Dec(1, "Output"), 50, 1e-4);
  EXPECT_DOUBLE_EQ(Dec(1, "Raw"), 1194.0);
  for (uint8_t t : {ComValue_Type_UI16, ComValue_Type_I64, ComValue_Type_DOUBLE}) {
    ComValue_Clear(&P(a)->m_Remote);
    P(a)->m_Remote.m_Type = t;  // zero of any numeric type is a reading
    Pass();
    EXPECT_EQ(Bool(1, "Error"), 0) << int(t);
    EXPECT_EQ(Dec(1, "Output"), -50) << int(t);
  }
  for (uint8_t t : {ComValue_Type_BOOL, ComValue_Type_STRING, ComValue_Type_NONE, ComValue_Type_UUID}) {
    ComValue_Clear(&P(a)->m_Remote);
    P(a)->m_Remote.m_Type = t;
    Pass();
    EXPECT_EQ(Bool(1, "Error"), 1) << int(t);
  }
}

TEST_F(HardwareBlocks, TheSensorTypeReachesThePeripheralOnce) {
  uint16_t a = LogicsHardwareStandIn_Add(&m_Hw, AI, 1, IN);
  uint16_t bare = LogicsHardwareStandIn_Add(&m_Hw, AI, 2, IN, nullptr, 0);  // no type data
  ComValue_SetDouble(&P(a)->m_Remote, 1000);
  ComValue_SetDouble(&P(bare)->m_Remote, 1500);
  Load(Block(1, 102, "{\"Channel\":1,\"SensorType\":3}") + "," + Block(2, 102, "{\"Channel\":2,\"SensorType\":7}"));
  Pass();
  EXPECT_EQ(P(a)->m_InputType, 1);
  EXPECT_EQ(P(a)->m_Saves, 1u);
  EXPECT_EQ(Bool(1, "Error"), 0);
  // Without type data the pass that claimed is an error pass; later ones read.
  EXPECT_EQ(Bool(2, "Error"), 1);
  EXPECT_EQ(Dec(2, "Output"), 0);
  Pass(3);
  EXPECT_EQ(P(a)->m_Saves, 1u);
  EXPECT_EQ(Bool(2, "Error"), 0);
  EXPECT_NEAR(Dec(2, "Output"), 100, 1e-4);
  // The module took another input type (its settings won): the block writes its own again.
  P(a)->m_InputType = 2;
  Pass(2);
  EXPECT_EQ(P(a)->m_InputType, 1);
  EXPECT_EQ(P(a)->m_Saves, 2u);
}

TEST_F(HardwareBlocks, AServiceThatChangesUnderRunningBlocks) {
  uint16_t in = LogicsHardwareStandIn_Add(&m_Hw, DI, 1, IN);
  uint16_t out = LogicsHardwareStandIn_Add(&m_Hw, DO, 1, OUT);
  ComValue_SetBool(&P(in)->m_Remote, 1);
  Load(Block(1, 101, "{\"Channel\":1}") + "," + Block(2, 103, "{\"Channel\":1}", "[" + In("BOOL", "Input", 1, "Output") + "]"));
  Pass();
  EXPECT_EQ(Bool(2, "Feedback"), 1);

  // Stopped and started again: the claims are gone; the blocks claim again and go on.
  LogicsHardwareStandIn_Stop(&m_Hw);
  Pass();
  EXPECT_EQ(Bool(1, "Error"), 1);
  EXPECT_EQ(Bool(2, "Error"), 1);
  LogicsHardwareStandIn_Start(&m_Hw);
  ComValue_SetBool(&P(in)->m_Remote, 0);
  Pass(2);
  EXPECT_EQ(P(in)->m_Owner, Instance(1));
  EXPECT_EQ(Bool(1, "Error"), 0);
  EXPECT_EQ(P(out)->m_Local.m_Value.boolean, 0);
  EXPECT_EQ(Bool(2, "Error"), 0);

  // The input is re-typed by the module's settings and another DI 1 appears: the block
  // gives the old one up and takes the new one.
  LogicsHardwareStandIn_Retype(&m_Hw, in, AI);
  uint16_t in2 = LogicsHardwareStandIn_Add(&m_Hw, DI, 1, IN);
  ComValue_SetBool(&P(in2)->m_Remote, 1);
  Pass();
  EXPECT_EQ(P(in)->m_Owner, nullptr);
  EXPECT_EQ(P(in2)->m_Owner, Instance(1));
  EXPECT_EQ(Bool(1, "Output"), 1);

  // Removed: an error, no access to what is gone; back again: values resume.
  LogicsHardwareStandIn_Remove(&m_Hw, in2);
  Pass();
  EXPECT_EQ(Bool(1, "Error"), 1);
  EXPECT_EQ(Bool(1, "Output"), 0);
  uint16_t in3 = LogicsHardwareStandIn_Add(&m_Hw, DI, 1, IN);
  ComValue_SetBool(&P(in3)->m_Remote, 1);
  Pass();
  EXPECT_EQ(Bool(1, "Output"), 1);
  EXPECT_EQ(Bool(2, "Feedback"), 1);

  // The binding emptied (the controller without a hardware service): no hardware at all.
  LogicsHardwareStandIn_Uninstall();
  Pass();
  EXPECT_EQ(Bool(1, "Error"), 1);
  EXPECT_EQ(Bool(2, "Feedback"), 1);  // a digital output keeps its feedback without a service
  LogicsHardwareStandIn_Install(&m_Hw);
}

// Random documents of hardware blocks (odd constants and connections) run against a
// service that stops, starts, re-types, removes and reports values of every type. Every
// pass: flags are 0 or 1, nothing is overridden, a block without an error holds a
// peripheral of its kind; at the end every claim is given back.
TEST_F(HardwareBlocks, HostileDocumentsAndService) {
  std::mt19937 rng(10104);
  const int types[] = {101, 102, 103, 104, 106};
  const char* channels[] = {"0", "1", "2", "1", "2", "-1", "255", "256", "1e308", "-1e308", "2.7", "\"1\"", "null", "[]"};
  const char* texts[] = {"\"\"", "\"pump\"", "7", "null", "\"\\u0000x\"", "{}"};
  const char* sensors[] = {"0", "3", "7", "6", "5", "21", "22", "-3", "2147483648", "1e308", "\"3\"", "{}"};
  const char* kinds[] = {"BOOL", "DEC", "STRING", "NETWORK_LINE", ""};
  const char* ports[] = {"Input", "Output", "Feedback", "Raw", "Error", "Overriden", "X"};
  const uint8_t ptypes[] = {DI, DO, AI, AO, 0, 9, 10};
  int other = 0;
  for (int round = 0; round < 150; ++round) {
    m_Hw = LogicsHardwareStandIn{};
    m_Hw.m_AutoCreate = rng() % 4 == 0;
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) {
      const char* name = rng() % 5 == 0 ? LOGICS_INTERNAL_OUTPUT_NAME : nullptr;
      uint8_t type = ptypes[rng() % 7];
      // Mostly the direction a block of that kind looks for.
      uint8_t direction = rng() % 5 ? (type == DI || type == AI ? IN : OUT) : static_cast<uint8_t>(rng() % 3);
      LogicsHardwareStandIn_Add(&m_Hw, type, static_cast<uint8_t>(rng() % 3), direction, name,
                                static_cast<uint8_t>(rng() % 2));
    }
    std::string blocks;
    int count = 1 + static_cast<int>(rng() % 6);
    for (int id = 1; id <= count; ++id) {
      std::string constants = std::string("{\"Channel\":") + channels[rng() % 14] +
                              ",\"SensorType\":" + sensors[rng() % 12] + ",\"Description\":" + texts[rng() % 6] + "}";
      std::string inputs = "[";
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        if (inputs.size() > 1) inputs += ",";
        inputs += In(kinds[rng() % 5], ports[rng() % 7], 1 + static_cast<int>(rng() % count), ports[rng() % 7]);
      }
      blocks += (id > 1 ? "," : "") + Block(id, types[rng() % 5], constants, inputs + "]");
    }
    Load(blocks);
    for (int pass = 0; pass < 12; ++pass) {
      switch (rng() % 9) {
        case 0: LogicsHardwareStandIn_Stop(&m_Hw); break;
        case 1: LogicsHardwareStandIn_Start(&m_Hw); break;
        case 2:
          if (!m_Hw.m_Peripherals.empty()) LogicsHardwareStandIn_Remove(&m_Hw, m_Hw.m_Peripherals.front().m_Id);
          break;
        case 3:
          if (!m_Hw.m_Peripherals.empty())
            LogicsHardwareStandIn_Retype(&m_Hw, m_Hw.m_Peripherals.back().m_Id, ptypes[rng() % 7]);
          break;
        case 4: m_Hw.m_Echo = !m_Hw.m_Echo; break;
        case 5:
          if (!m_Hw.m_Peripherals.empty()) m_Hw.m_Peripherals.back().m_Owner = &other;
          break;
        default:
          for (auto& p : m_Hw.m_Peripherals) {
            const double odd[] = {NAN, INFINITY, -INFINITY, 1e300, -0.0, 1000, 803.1};
            switch (rng() % 5) {
              case 0: ComValue_SetDouble(&p.m_Remote, odd[rng() % 7]); break;
              case 1: ComValue_SetFloat(&p.m_Remote, static_cast<float>(rng() % 2000)); break;
              case 2:
                ComValue_SetBool(&p.m_Remote, static_cast<int>(rng() % 2));
                if (rng() % 4 == 0) p.m_Remote.m_Value.boolean = 2;  // a BOOL byte that is neither
                break;
              case 3: ComValue_SetString(&p.m_Remote, "hostile", 1); break;
              default: ComValue_SetInt64(&p.m_Remote, INT64_MIN); break;
            }
          }
      }
      Pass();
      for (LinkedList_Node* n = m_App->m_Blocks.m_First; n; n = n->m_Next) {
        auto* b = static_cast<LogicsBlock*>(n->m_Value);
        auto* h = static_cast<LogicsHardwareBlock*>(b->m_Instance);
        ASSERT_LE(h->m_Error, 1);
        ASSERT_LE(h->m_Bool, 1);
        ASSERT_EQ(h->m_Overriden, 0);
        if (h->m_Error || !m_Hw.m_Present) continue;
        uint8_t type = 0, channel = 0, direction = 0;
        const char* name = nullptr;
        ASSERT_EQ(LogicsHardware_Target(b, &type, &channel, &direction, &name), 1) << blocks;
        bool holds = false;
        for (auto& p : m_Hw.m_Peripherals) holds |= p.m_Owner == h && (name || p.m_Type == type);
        ASSERT_TRUE(holds) << blocks;
      }
    }
    Unload();
    LogicsHardwareStandIn_Start(&m_Hw);
    for (auto& p : m_Hw.m_Peripherals) ASSERT_TRUE(p.m_Owner == nullptr || p.m_Owner == &other) << blocks;
  }
}

}  // namespace
