// The point blocks and the inline page, in applications run by the engine: shared points
// through a point service of the test's own (the handle operations), virtual points on the
// application's device, links, page boundaries, a point service that goes and comes back,
// and a randomized table of hostile block documents.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/comvalue.hpp"
#include "logic/blocks/library.hpp"
#include "logic/engine/app.hpp"
#include "logic/engine/binding.hpp"
#include "logic/engine/engine.hpp"
#include "logic/engine/service.hpp"
#include "logic/io/points.hpp"
#include "runtime/points_api.hpp"
#include "io_fixture.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "virtual/virtual.hpp"

namespace {

// A point service: records what holders register and counts the value changes.
struct FakePoints {
  // The strings are copies taken in Register, so the checks never depend on how long the text
  // pointers inside m_Desc stay valid.
  struct Point {
    PointApi_Desc m_Desc;
    std::string m_Path, m_Unit, m_Initial;
    ComValue m_Value;
    // Counts only Set calls that altered the value. The initial value stored at registration is
    // not counted.
    int m_Changes = 0;
    PointApi_NotifyFunction m_Notify;
    void* m_Context;
  };
  std::map<uint32_t, Point> m_Points;
  // Keeps counting through Stop and Start, so a handle from before a stop matches no later point
  // and is answered with PointApi_StaleHandle.
  uint32_t m_Next = 1;
  int m_Refuse = 0;  // a code Register answers instead

  static int Register(void* c, const PointApi_Desc* s, PointApi_NotifyFunction n, void* nc, uint32_t* h) {
    FakePoints* f = static_cast<FakePoints*>(c);
    if (f->m_Refuse) return f->m_Refuse;
    // Identity is the 16-byte id, not the path. Two points with the same path can both register,
    // and ByPath then finds the one with the lower handle.
    for (auto& [k, p] : f->m_Points)
      if (std::memcmp(p.m_Desc.m_Id, s->m_Id, 16) == 0) return PointApi_Duplicate;
    Point p{};
    p.m_Desc = *s;
    p.m_Path = s->m_Path ? s->m_Path : "";
    p.m_Unit = s->m_Unit ? s->m_Unit : "";
    p.m_Initial = s->m_InitialValue ? s->m_InitialValue : "";
    // The type is set even when there is no initial text, because Set compares every new value's
    // type with it.
    p.m_Value.m_Type = s->m_Type;
    if (s->m_InitialValue) ComValue_Parse(s->m_InitialValue, &p.m_Value);
    p.m_Notify = n;
    p.m_Context = nc;
    *h = f->m_Next++;
    f->m_Points[*h] = p;
    return 0;
  }
  // The checks run in a fixed order: unknown handle, wrong type, equal value. Only a value that
  // passes all three is stored and counted, so writing the same number twice raises m_Changes
  // once.
  static int Set(void* c, uint32_t h, const ComValue* v) {
    FakePoints* f = static_cast<FakePoints*>(c);
    auto it = f->m_Points.find(h);
    if (it == f->m_Points.end()) return PointApi_StaleHandle;
    if (v->m_Type != it->second.m_Value.m_Type) return PointApi_WrongType;
    if (ComValue_Compare(&it->second.m_Value, v) == 0) return PointApi_Unchanged;
    it->second.m_Value = *v;
    ++it->second.m_Changes;
    return 0;
  }
  static int Read(void* c, uint32_t h, ComValue* v) {
    FakePoints* f = static_cast<FakePoints*>(c);
    auto it = f->m_Points.find(h);
    if (it == f->m_Points.end()) return PointApi_StaleHandle;
    *v = it->second.m_Value;
    return 0;
  }
  static int Unregister(void* c, uint32_t h) {
    FakePoints* f = static_cast<FakePoints*>(c);
    // erase returns the number of entries removed, so giving back the same handle a second time
    // yields PointApi_StaleHandle.
    return f->m_Points.erase(h) ? 0 : PointApi_StaleHandle;
  }
  void Start() {
    PointApi_Ops ops{this, Register, Set, Read, Unregister};
    PointApi_Provide(&ops);
  }
  // The service stops: every holder is told, every handle is gone.
  void Stop() {
    // The holders are told from a copy, after the table is emptied and the service withdrawn. A
    // callback that uses its old handle gets PointApi_StaleHandle and cannot disturb the map being
    // walked here.
    auto points = m_Points;
    m_Points.clear();
    PointApi_Withdraw(this);
    for (auto& [h, p] : points) p.m_Notify(p.m_Context, h, PointApi_Event_Gone, nullptr);
  }
  Point* ByPath(const std::string& path) {
    // The pointer leads into the map itself. It survives other registrations but not the removal
    // of its own point, so look it up again after Stop or a new Load.
    for (auto& [h, p] : m_Points)
      if (p.m_Path == path) return &p;
    return nullptr;
  }
};

using namespace io_test;

// Gives each test a virtual manager and a fake point service. The accessors return raw pointers
// into live block instances, which must be fetched again once the application is reloaded.
class PointBlocks : public AppTest {
 protected:
  void StartServices() override {
    Quiet([&] { return VirtualManager_Open(&m_M, nullptr, nullptr); });
    g_VirtualManager = &m_M;
    VirtualManager_BindLogics();
    m_Points.Start();
  }
  // Both the global and the registered service refer to members of this fixture, so they are
  // detached here before the fixture is destroyed.
  void StopServices() override {
    Quiet([&] {
      VirtualManager_Dispose(&m_M);
      return 0;
    });
    PointApi_Withdraw(&m_Points);
    g_VirtualManager = nullptr;
  }
  // The cast is unchecked, so T has to fit the kind: double for DEC, uint8_t for BOOL. The result
  // is the block's own output storage, and tests write through it to feed the blocks connected to
  // it. A missing block or output gives null.
  template <typename T>
  T* Out(int id, const char* kind, const char* name) {
    LogicsBlock* b = LogicsApp_FindBlock(m_App, static_cast<uint32_t>(id));
    void* v = nullptr;
    if (!b || b->m_GetOutputPtr(b->m_Instance, kind, name, &v) != 1) return nullptr;
    return static_cast<T*>(v);
  }
  // A missing block or output reads as -12345, which no test here expects as a value, so it shows
  // up as a failed comparison.
  double Dec(int id, const char* name = "Value") {
    double* v = Out<double>(id, "DEC", name);
    return v ? *v : -12345;
  }
  // -1 stands for a missing output, distinct from the 0 and 1 of a real flag.
  int Bool(int id, const char* name) {
    uint8_t* v = Out<uint8_t>(id, "BOOL", name);
    return v ? *v : -1;
  }
  // The cast is unchecked too: use it only for ids of point blocks, not for a page or a 708 block.
  LogicsPointBlock* Instance(int id) {
    LogicsBlock* b = LogicsApp_FindBlock(m_App, static_cast<uint32_t>(id));
    return b ? static_cast<LogicsPointBlock*>(b->m_Instance) : nullptr;
  }

  VirtualManager m_M{};
  FakePoints m_Points;
};

// The scope text goes into the JSON unquoted, so the table can hold numbers and a string alike.
// Fractions are cut, not rounded: 2.9 counts as 2 and gives no point, 4.7 counts as 4 and gives
// one. The string "4" is not taken as a number.
TEST_F(PointBlocks, ScopeDecidesWhetherASharedAndAVirtualPointExist) {
  struct Case {
    std::string scope;
    bool point;
  } cases[] = {{"0", false}, {"1", false}, {"2", false}, {"2.9", false}, {"3", true},   {"4.7", true},
               {"5", true},  {"6", false}, {"7", false}, {"-3", false}, {"\"4\"", false}, {"1e300", false}};
  for (const Case& c : cases) {
    Load(Doc(Block(1, 5, "{\"Scope\":" + c.scope + ",\"Name\":\"Supply\",\"Unit\":\"C\",\"Description\":\"x\"}")));
    FakePoints::Point* p = m_Points.ByPath("Plant/Supply");
    EXPECT_EQ(p != nullptr, c.point) << c.scope;
    VirtualDevice* d = static_cast<VirtualDevice*>(m_App->m_Device);
    ASSERT_NE(d, nullptr);
    // The document has a single block, so the application's device holds exactly one virtual point
    // or none, in step with the shared one.
    EXPECT_EQ(d->m_Points.m_Count, c.point ? 1 : 0) << c.scope;
    if (p) {
      EXPECT_EQ(p->m_Desc.m_Direction, PointApi_DirectionOutput);
      EXPECT_EQ(p->m_Desc.m_Type, ComValue_Type_DOUBLE);
      EXPECT_EQ(p->m_Unit, "C");
      // The block's uuid serves as the point's id, which is what the duplicate check in Register
      // compares.
      EXPECT_EQ(std::memcmp(p->m_Desc.m_Id, LogicsApp_FindBlock(m_App, 1)->m_Uuid, 16), 0);
    }
  }
  // An input block gives its initial value; a BooleanInput without a device says so.
  Load(Doc(Block(1, 6, R"({"Scope":3,"Name":"Mode","Value":"auto"})") + "," +
           Block(2, 2, R"({"Scope":4,"Value":1.5})")));
  EXPECT_EQ(m_Points.ByPath("Plant/Mode")->m_Initial, "STRING(auto)");
  // Block 2 has no Name, so its path ends in NoName, and its numeric Value 1.5 becomes True for a
  // BOOL point.
  EXPECT_EQ(m_Points.ByPath("Plant/NoName")->m_Initial, "BOOL(True)");
  EXPECT_EQ(m_Points.ByPath("Plant/NoName")->m_Desc.m_Direction, PointApi_DirectionInput);
  Unload();
  EXPECT_TRUE(m_Points.m_Points.empty());
}

TEST_F(PointBlocks, RefusedPointFailsTheBlockAndNoServiceDoesNot) {
  // The refusal stays in force for every registration until it is set back to 0.
  m_Points.m_Refuse = PointApi_NoSlot;
  Load(Doc(Block(1, 4, R"({"Scope":3})")));
  EXPECT_EQ(LogicsApp_FindBlock(m_App, 1), nullptr);
  EXPECT_NE(m_Log.find("Z2UR_Initialize(" + U(1) + "): -4"), std::string::npos);
  // Without a service the block loads and registers once one is there.
  m_Points.m_Refuse = 0;
  PointApi_Withdraw(&m_Points);
  Load(Doc(Block(1, 4, R"({"Scope":3,"Value":7})")));
  ASSERT_NE(LogicsApp_FindBlock(m_App, 1), nullptr);
  Pass();
  // The constant 7 does not show at the output while there is no service. It appears in the first
  // pass after Start, once the point is registered.
  EXPECT_EQ(Dec(1), 0.0);
  m_Points.Start();
  Pass();
  ASSERT_NE(m_Points.ByPath("Plant/NoName"), nullptr);
  EXPECT_EQ(Dec(1), 7.0);
}

TEST_F(PointBlocks, OutputPublishesOnlyMovesOfAtLeastATenThousandth) {
  Load(Doc(Block(1, 708, R"({"Value":"20.0"})") + "," +
           Block(2, 5, R"({"Scope":3,"Name":"T"})", "[" + In("DEC", "Value", 1, "Decimal") + "]")));
  double* c = Out<double>(1, "DEC", "Decimal");
  ASSERT_NE(c, nullptr);
  *c = 20.0;
  Pass();
  FakePoints::Point* p = m_Points.ByPath("Plant/T");
  ASSERT_NE(p, nullptr);
  // Taken after the first pass, so whatever that pass published is not held against the steps
  // below.
  int changes = p->m_Changes;
  *c = 20.00005;
  Pass();
  // 20.00005 is only 0.00005 away from the published 20.0, below the threshold of 0.0001, so
  // nothing is sent.
  EXPECT_EQ(p->m_Changes, changes);
  *c = 20.0002;
  Pass();
  // 20.0002 is 0.0002 away from 20.0, so exactly one change goes out, with the full value and no
  // rounding.
  EXPECT_EQ(p->m_Changes, changes + 1);
  EXPECT_DOUBLE_EQ(p->m_Value.m_Value.d, 20.0002);
  // The virtual point follows and is marked for its connections; a timed value is cancelled.
  VirtualPoint* vp = Instance(2)->m_VirtualPoint;
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(vp->m_Changed);
  // Cleared by hand so that the later check proves the next pass set it again. The restore value
  // and time planted below imitate a timed value still waiting to run out.
  vp->m_Changed = 0;
  ComValue_SetDouble(&vp->m_RestoreValue, 5.0);
  vp->m_RestoreTime = 99999;
  *c = 30.0;
  Pass();
  EXPECT_DOUBLE_EQ(vp->m_Value.m_Value.d, 30.0);
  EXPECT_TRUE(vp->m_Changed);
  // Type NONE means no restore is pending. Were 5.0 left in place, it could later overwrite the
  // 30.0 just written.
  EXPECT_EQ(vp->m_RestoreValue.m_Type, ComValue_Type_NONE);
}

TEST_F(PointBlocks, InputTakesAValueDeliveredToItsVirtualPoint) {
  Load(Doc(Block(1, 4, R"({"Scope":4,"Name":"Setpoint"})")));
  VirtualPoint* vp = Instance(1)->m_VirtualPoint;
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(vp->m_Direction, VirtualPoint_Pull);
  // Another device's push point delivers 21.5.
  VirtualDevice* other = nullptr;
  json_t* data = json_pack("{s:s, s:s, s:s}", "id", U(77).c_str(), "name", "Panel", "type", "device");
  Quiet([&] { return VirtualManager_CreateDevice(&m_M, data, &other); });
  json_decref(data);
  VirtualPoint* src = nullptr;
  data = json_pack("{s:s, s:i, s:i, s:s}", "name", "Out", "direction", 1, "type", 11, "value", "DOUBLE(21.5)");
  Quiet([&] { return VirtualDevice_CreatePoint(other, data, &src); });
  json_decref(data);
  // A connection target is the device's uuid, a dot and the point's name. The application's device
  // goes by the application's own uuid.
  std::string dst = U(kApp) + ".Setpoint";
  Quiet([&] { return VirtualPoint_Connect(src, dst.c_str()); });
  // Marked by hand, since the value came with the point's creation data. The manager's work then
  // carries it over, and the block picks it up in the pass that follows.
  src->m_Changed = 1;
  Quiet([&] {
    VirtualManager_Work(&m_M, 0);
    VirtualManager_Work(&m_M, 600);
    return 0;
  });
  Pass();
  EXPECT_EQ(Dec(1), 21.5);
  FakePoints::Point* p = m_Points.ByPath("Plant/Setpoint");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_Value.m_Value.d, 21.5);
  EXPECT_EQ(p->m_Changes, 1);
  Pass();
  // The second pass meets the same 21.5, so the shared point must not count another change.
  EXPECT_EQ(p->m_Changes, 1);
  // Written remotely, the shared point reaches the block (nothing else feeds it).
  ComValue v{};
  ComValue_SetDouble(&v, 19.0);
  // The fake's Set sends no notification, so the block can only learn of 19.0 by reading the
  // shared point during its pass.
  FakePoints::Set(&m_Points, Instance(1)->m_PointHandle, &v);
  Pass();
  EXPECT_EQ(Dec(1), 19.0);
}

TEST_F(PointBlocks, LinksReadTheOutputBlockDirectlyOrFailForLife) {
  std::string link2 = ",\"link\":\"" + U(2) + "\"";
  // The working chain is 5 to 2 by input, 2 to 4 by link, and 4 to 6 by input. Block 1 is a BOOL
  // input linked to the DEC output block 2, and block 7 links to an id that is not in the
  // document. Blocks 3 and 8 read those two failures.
  Load(Doc(Block(5, 708, R"({"Value":"3"})") + "," +
           Block(2, 5, R"({})", "[" + In("DEC", "Value", 5, "Decimal") + "]") + "," +
           Block(4, 4, R"({"Scope":1})", "[]", link2) + "," +
           Block(6, 5, R"({})", "[" + In("DEC", "Value", 4, "Value") + "]") + "," +
           Block(1, 2, R"({"Scope":1})", "[]", link2) + "," +
           Block(3, 3, "{}", "[" + In("BOOL", "Value", 1, "Value") + "]") + "," +
           Block(7, 4, R"({"Scope":1})", "[]", ",\"link\":\"" + U(99) + "\"") + "," +
           Block(8, 5, "{}", "[" + In("DEC", "Value", 7, "Value") + "]")));
  EXPECT_NE(m_Log.find("Z2UR: Logics_BooleanInput: Linked block is not a BOOL!"), std::string::npos);
  EXPECT_NE(m_Log.find("Logics_DecimalInput: Connected to linked block!"), std::string::npos);
  EXPECT_NE(m_Log.find("Logics_DecimalInput: Failed to find linked block!"), std::string::npos);
  EXPECT_EQ(Bool(1, "Error"), 1);
  EXPECT_EQ(Bool(7, "Error"), 1);
  EXPECT_EQ(Bool(4, "Error"), 0);
  *Out<double>(5, "DEC", "Decimal") = 42;
  Pass();
  // The reader sees the output block's new value in the same pass.
  EXPECT_EQ(Instance(6)->m_Dec, 42.0);
  // Readers behind a failed link stay at zero: block 3 does not see the 42 held by block 2 as
  // true.
  EXPECT_EQ(Instance(3)->m_Bool, 0);
  EXPECT_EQ(Instance(8)->m_Dec, 0.0);
  // A reconnection reuses the block found first and a failed link stays failed.
  Quiet([&] {
    LogicsApp_ConnectBlocks(m_App);
    return 0;
  });
  EXPECT_EQ(Bool(7, "Error"), 1);
  *Out<double>(5, "DEC", "Decimal") = 43;
  Pass();
  EXPECT_EQ(Instance(6)->m_Dec, 43.0);
}

TEST_F(PointBlocks, TextsAreCutAtACharacterBoundary) {
  Load(Doc(Block(1, 7, R"({"Scope":3,"Name":"Msg"})", "[" + In("STRING", "Value", 2, "Value") + "]") + "," +
           Block(2, 6, R"({"Value":"x"})")));
  // The two-byte character takes bytes 128 and 129 of the text.
  std::string text(127, 'a');
  text += "\xc3\xa9";  // the second byte of this character would be byte 129
  wString_Set(&Instance(2)->m_Text, text.c_str());
  Pass();
  FakePoints::Point* p = m_Points.ByPath("Plant/Msg");
  ASSERT_NE(p, nullptr);
  // Cutting after byte 128 would leave half a character, so the whole character is dropped and 127
  // letters remain.
  EXPECT_EQ(std::string(p->m_Value.m_Value.string), std::string(127, 'a'));
}

TEST_F(PointBlocks, PointServiceStoppingAndStartingLeavesNoStaleHandle) {
  Load(Doc(Block(1, 708, R"({"Value":"1"})") + "," +
           Block(2, 5, R"({"Scope":3,"Name":"A"})", "[" + In("DEC", "Value", 1, "Decimal") + "]") + "," +
           Block(3, 4, R"({"Scope":3,"Name":"B","Value":4})")));
  Pass();
  ASSERT_NE(m_Points.ByPath("Plant/A"), nullptr);
  for (int round = 0; round < 3; ++round) {
    m_Points.Stop();
    // The Gone event alone clears the flag, before any pass runs, so no pass can use the dead
    // handle.
    EXPECT_FALSE(Instance(2)->m_PointRegistered);
    *Out<double>(1, "DEC", "Decimal") = 10.0 + round;
    Pass();
    Pass();
    m_Points.Start();
    Pass();
    FakePoints::Point* a = m_Points.ByPath("Plant/A");
    ASSERT_NE(a, nullptr) << round;
    // The value was written while the service was away. The first pass after Start registers the
    // point again and brings it up to date: 10, 11 and 12 in the three rounds.
    EXPECT_EQ(a->m_Value.m_Value.d, 10.0 + round);
    ASSERT_NE(m_Points.ByPath("Plant/B"), nullptr);
  }
  // Two blocks, two points: repeated registration leaves no extras behind.
  EXPECT_EQ(m_Points.m_Points.size(), 2u);
}

// ---- inline page ------------------------------------------------------------------------

std::string Child() {
  // In (DEC) -> Math x2 -> Out (DEC); Flag (BOOL) -> NOT -> Inverse (BOOL).
  return "{\"version\":4,\"block\":[" + Block(1, 4, R"({"Name":"In"})") + "," +
         Block(2, 701, R"({"Type":2,"Input2":2})", "[" + In("DEC", "Input1", 1, "Value") + "]") + "," +
         Block(3, 5, R"({"Name":"Out"})", "[" + In("DEC", "Value", 2, "Output") + "]") + "]}";
}

TEST_F(PointBlocks, PageRunsItsChildAndPassesValuesBothWays) {
  // The page's ports are named after the point blocks in its child: input In feeds the child's
  // block In, and output Out comes from its block Out.
  std::string page = Block(2, 0, R"({"Name":"Sub"})",
                           "[" + In("DEC", "In", 1, "Decimal") + "," + In("BOOL", "PageEnable", 4, "Boolean") + "]",
                           ",\"pageData\":" + Child());
  Load(Doc(Block(1, 708, R"({"Value":"5"})") + "," + page + "," +
           Block(3, 5, "{}", "[" + In("DEC", "Value", 2, "Out") + "]") + "," + Block(4, 708, R"({"Value":"1"})")));
  double* reader = nullptr;
  // Returns what block 3's input points to at this moment, null while unconnected. It is asked
  // anew each time because the target comes and goes with the child.
  auto readerInput = [&]() -> const void* {
    LogicsBlock* b = LogicsApp_FindBlock(m_App, 3);
    const void** slot = nullptr;
    b->m_GetInputPtr(b->m_Instance, "DEC", "Value", &slot);
    return *slot;
  };
  EXPECT_EQ(readerInput(), nullptr);  // no child before the first pass
  *Out<uint8_t>(4, "BOOL", "Boolean") = 1;
  Pass();
  Pass();
  auto* p = static_cast<LogicsInlinePage*>(LogicsApp_FindBlock(m_App, 2)->m_Instance);
  ASSERT_NE(p->m_Child, nullptr);
  EXPECT_EQ(p->m_PageError, 0);
  EXPECT_STREQ(LogicsApp_GetFullName(p->m_Child), "Plant/Sub");
  reader = static_cast<double*>(const_cast<void*>(readerInput()));
  ASSERT_NE(reader, nullptr);
  // Block 1 supplies 5 and the child multiplies by 2, giving 10.
  EXPECT_EQ(*reader, 10.0);
  *Out<double>(1, "DEC", "Decimal") = 7;
  Pass();
  // The same pointer now shows 7 x 2 = 14, so it leads to live storage in the child and not to a
  // copy.
  EXPECT_EQ(*reader, 14.0);

  // Disabled: the child goes and the reader falls back to unconnected.
  uint8_t off = 0;
  // Replaces the connection to block 4 with a local variable, which must stay alive for as long as
  // passes read it.
  p->m_PageEnable = &off;
  Pass();
  EXPECT_EQ(p->m_Child, nullptr);
  // The input has to be reset along with the child, or block 3 would read memory that went away
  // with it.
  EXPECT_EQ(readerInput(), nullptr);
  EXPECT_EQ(Bool(2, "PageEnabled"), 0);
  uint8_t on = 1;
  p->m_PageEnable = &on;
  Pass();
  Pass();
  ASSERT_NE(p->m_Child, nullptr);
  ASSERT_NE(readerInput(), nullptr);
  // Read through a fresh lookup, because reader still points into the child that was removed.
  EXPECT_EQ(*static_cast<const double*>(readerInput()), 14.0);
}

// The cases are page data that is absent, an array, a string, and an object whose block entry is a
// number.
TEST_F(PointBlocks, PageWithoutUsableDataShowsItsErrorAndRetries) {
  struct Case {
    std::string extra;
  } cases[] = {{""}, {",\"pageData\":[]"}, {",\"pageData\":\"x\""}, {",\"pageData\":{\"block\":7}"}};
  for (const Case& c : cases) {
    Load(Doc(Block(1, 0, "{}", "[]", c.extra)));
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(Bool(1, "PageError"), 1) << c.extra;
    // Nothing is connected to PageEnable, and the page still counts as enabled. The error is
    // reported separately and does not switch it off.
    EXPECT_EQ(Bool(1, "PageEnabled"), 1) << c.extra;
  }
  // The same failure is printed once, not on every pass.
  size_t first = m_Log.find("InlinePage > LogicsApp_Initialize: -3");
  ASSERT_NE(first, std::string::npos);
  // The message is 37 characters long, so searching from first + 40 starts beyond the first hit
  // and finds only a repetition.
  EXPECT_EQ(m_Log.find("\r\nInlinePage > LogicsApp_Initialize: -3", first + 40), std::string::npos);
}

TEST_F(PointBlocks, EditingTheChildAndCommittingReloadsIt) {
  json_t* reply = nullptr;
  // Sends a complete document through the JSON interface under the same uuid each time. Only the
  // child differs between calls.
  auto setFile = [&](const std::string& child) {
    std::string doc = Doc(Block(1, 708, R"({"Value":"3"})") + "," +
                          Block(2, 0, R"({"Name":"Sub"})", "[" + In("DEC", "In", 1, "Decimal") + "]",
                                ",\"pageData\":" + child) +
                          "," + Block(3, 5, "{}", "[" + In("DEC", "Value", 2, "Out") + "]"));
    std::string req = "{\"version\":1,\"uuid\":\"" + U(kApp) + "\",\"file\":" + doc + "}";
    json_t* r = json_loads(req.c_str(), 0, nullptr);
    int rc = Quiet([&] { return Logics_HandleJSON(m_Logics, "SetFileData", r, &reply); });
    json_decref(reply);
    json_decref(r);
    return rc;
  };
  ASSERT_EQ(setFile(Child()), 0);
  LogicsApp* app = Logics_FindApp(m_Logics, U(kApp).c_str());
  ASSERT_NE(app, nullptr);
  // Runs two passes on this application and returns what block 3 reads, or -1 when its input is
  // unconnected.
  auto run = [&]() {
    Quiet([&] {
      LogicsApp_Work(app, -1, m_Now);
      LogicsApp_Work(app, -1, m_Now + 0.01);
      return 0;
    });
    LogicsBlock* b = LogicsApp_FindBlock(app, 3);
    const void** slot = nullptr;
    b->m_GetInputPtr(b->m_Instance, "DEC", "Value", &slot);
    return *slot ? *static_cast<const double*>(*slot) : -1.0;
  };
  // 3 x 2 = 6 with the child as first sent, which runs without a Commit.
  EXPECT_EQ(run(), 6.0);
  std::string edited = Child();
  // The 10 characters replaced are the quoted key, the colon and the digit, so the factor goes
  // from 2 to 5.
  edited.replace(edited.find("\"Input2\":2"), 10, "\"Input2\":5");
  ASSERT_EQ(setFile(edited), 0);
  EXPECT_EQ(run(), 6.0);  // staged only
  json_t* r = json_loads(("{\"version\":1,\"uuid\":\"" + U(kApp) + "\"}").c_str(), 0, nullptr);
  ASSERT_EQ(Quiet([&] { return Logics_HandleJSON(m_Logics, "Commit", r, &reply); }), 0);
  json_decref(reply);
  json_decref(r);
  // The committed child now gives 3 x 5 = 15.
  EXPECT_EQ(run(), 15.0);
}

// ---- hostile documents ----------------------------------------------------------------------

// Random constants, links, inputs and page data for the whole family, built and run with a
// point service that refuses now and then and goes away now and then.
TEST_F(PointBlocks, RandomizedHostileBlockDocuments) {
  // The fixed seed makes a failing round repeatable in the same build. Adding or removing a draw
  // changes every document after it.
  std::mt19937 rng(4404);
  const int types[] = {0, 2, 3, 4, 5, 6, 7};
  // The length of each table is repeated as the modulus where it is drawn from, so a new entry
  // needs its modulus raised as well.
  const char* scopes[] = {"0", "1", "3", "4", "5", "6", "-1", "2.5", "\"3\"", "null", "[]", "1e999", "-1e999", "NaN"};
  const char* values[] = {"true", "0", "1.5", "\"\"", "\"t\\u00e9xt\"", "[1]", "{}", "null", "-1e308"};
  // "A" is listed twice to make blocks with equal names more likely.
  const char* names[] = {"\"A\"", "\"A\"", "\"\"", "7", "\"\\u0000x\"", "\"" "\xc3\xa9\xe2\x82\xac" "\""};
  const char* kinds[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE", "bool", ""};
  const char* ports[] = {"Value", "Error", "Online", "PageEnable", "PageError", "A", "In", "Out"};
  for (int round = 0; round < 60; ++round) {
    std::string blocks;
    int count = 1 + static_cast<int>(rng() % 8);
    for (int id = 1; id <= count; ++id) {
      int type = types[rng() % 7];
      std::string constants = std::string("{\"Scope\":") + scopes[rng() % 14] + ",\"Value\":" + values[rng() % 9] +
                              ",\"Name\":" + names[rng() % 6] + ",\"Enabled\":" + values[rng() % 9] + "}";
      std::string inputs = "[";
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
        if (inputs.size() > 1) inputs += ",";
        // Sources are drawn from all ids in the document, so a block may be wired to itself or to
        // a later one, often with a kind or port it does not have.
        inputs += In(kinds[rng() % 6], ports[rng() % 8], 1 + static_cast<int>(rng() % count), ports[rng() % 8]);
      }
      inputs += "]";
      std::string extra;
      // Links may likewise point back to the block itself, to a block of another kind, or sit on a
      // block type that is not an input.
      if (rng() % 2) extra += ",\"link\":\"" + U(1 + static_cast<int>(rng() % count)) + "\"";
      if (type == 0 && rng() % 3) extra += ",\"pageData\":" + (rng() % 2 ? Child() : std::string("{\"block\":[]}"));
      blocks += (id > 1 ? "," : "") + Block(id, type, constants, inputs, extra);
    }
    std::string doc = Doc(blocks, kApp + round);
    json_t* d = json_loads(doc.c_str(), JSON_ALLOW_NUL, nullptr);
    // Jansson also refuses 1e999 and -1e999 as overflowing. A skipped round leaves the previous
    // application loaded until a later document parses.
    if (!d) continue;  // a "NaN" scope is no JSON
    m_Points.m_Refuse = rng() % 5 == 0 ? PointApi_NoSlot : 0;
    Unload();
    int rc = Quiet([&] { return LogicsApp_Initialize(m_Logics, nullptr, d, nullptr, nullptr, nullptr, &m_App); });
    json_decref(d);
    // Unusable blocks must not fail the application as a whole, so every document that parses has
    // to load.
    ASSERT_EQ(rc, 0) << doc;
    for (int pass = 0; pass < 6; ++pass) {
      // The two draws are independent, so a pass may see a stop, a start, both or neither, and a
      // stopped service can stay away into the next round.
      if (rng() % 7 == 0) m_Points.Stop();
      if (rng() % 3 == 0) m_Points.Start();
      Pass();
    }
  }
  Unload();
  m_Points.Start();
  EXPECT_TRUE(m_Points.m_Points.empty());  // every block gave its point back
  // Each application's device has to leave the manager together with its application.
  EXPECT_EQ(m_M.m_Devices.m_Count, 0);
}

}  // namespace
