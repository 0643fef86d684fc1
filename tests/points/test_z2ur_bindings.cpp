// Bindings between points: on one controller by direct call, between controllers through a
// relaying central side (Search, then "Events"), with restarts of either end, a third
// controller that is not bound, exclusive and shared modes, timeouts and the binding list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "tests/support/z2ur_site.hpp"
#include "tests/support/kivocore_testdir.hpp"

using namespace z2ur_test;

namespace {

json_t* Con(const ComValue& other, int mode) {
  char text[37];
  uuid_ToString(other.m_Value.uuid, text);
  return json_pack("[{s:s, s:i}]", "id", text, "mode", mode);
}

void Bind(Z2UR* from, const ComValue& to, int mode = 0) {
  json_t* list = Con(to, mode);
  Z2UR_Connections_SetList(from, list, 0);
  json_decref(list);
}

double Value(Z2UR* p) { return p->m_Value.m_Value.d; }

class Bindings : public ::testing::Test {
 protected:
  // The node comes back having lost its point file; the input registered again.
  Z2UR* RestartWithoutFile(Node& node, Z2UR* in, const ComValue& id) {
    const std::string file = std::string("Z2UR/") + in->m_IdText + ".json";
    m_Site.Down(node);
    unlink(file.c_str());
    m_Site.Up(node);
    return m_Site.AddPoint(node, Desc(id, 1, ComValue_Type_DOUBLE));
  }
  KivoCoreTestDir m_Dir;
  Site m_Site;
};

TEST_F(Bindings, LocalOutputReachesInputInOnePassAndTheBackLinkIsDynamic) {
  Node& a = m_Site.AddController("A", 1);
  ComValue outId = UuidOf(0x11, 1), inId = UuidOf(0x11, 2);
  Z2UR* out = m_Site.AddPoint(a, Desc(outId, 0, ComValue_Type_DOUBLE));
  Z2UR* in = m_Site.AddPoint(a, Desc(inId, 1, ComValue_Type_DOUBLE));
  ASSERT_TRUE(out && in);
  Bind(out, inId);
  m_Site.Step();  // resolves to the local slot
  ComValue v = Dbl(21.5);
  Z2UR_SetValue(out, &v, Z2UR_Event_ValueChanged);
  m_Site.Step();
  EXPECT_EQ(Value(in), 21.5);
  ASSERT_EQ(in->m_Connections.m_List.size(), 1u);
  EXPECT_TRUE(in->m_Connections.m_List[0]->m_Dynamic);
  EXPECT_EQ(ComValue_Compare(&in->m_Connections.m_List[0]->m_OtherId, &outId), 0);
  // The output holds a link on the input's slot: removing the input keeps the slot reserved
  // until the link has let go.
  const int32_t slot = in->m_Slot;
  EXPECT_EQ(a.m_Z2UR->m_Slots[slot].m_Count, 2);
  Z2URDevice_Remove(a.m_Z2UR, in);
  EXPECT_EQ(a.m_Z2UR->m_Slots[slot].m_Count, 1);
  m_Site.Step();
  EXPECT_EQ(a.m_Z2UR->m_Slots[slot].m_Count, 0);
  EXPECT_EQ(out->m_Connections.m_List[0]->m_LocalLink, -1);
}

TEST_F(Bindings, RemoteBindingAcrossRestartsAndAnUnboundThirdController) {
  Node& a = m_Site.AddController("A", 1);
  Node& b = m_Site.AddController("B", 2);
  Node& c = m_Site.AddController("C", 3);
  ComValue outId = UuidOf(0x21, 1), inId = UuidOf(0x21, 2), otherId = UuidOf(0x21, 3);
  Z2UR* out = m_Site.AddPoint(a, Desc(outId, 0, ComValue_Type_DOUBLE));
  Z2UR* in = m_Site.AddPoint(b, Desc(inId, 1, ComValue_Type_DOUBLE));
  Z2UR* lonely = m_Site.AddPoint(c, Desc(otherId, 1, ComValue_Type_DOUBLE));
  Bind(out, inId);
  ComValue v = Dbl(7.25);
  Z2UR_SetValue(out, &v, Z2UR_Event_ValueChanged);
  // Search (once a second), the answer, then the event: well within 2 s.
  const uint64_t start = m_Site.m_Now;
  ASSERT_TRUE(m_Site.RunUntil([&] { return Value(in) == 7.25; }, 2000));
  EXPECT_LE(m_Site.m_Now - start, 1500u);
  EXPECT_EQ(ComValue_Compare(&out->m_Connections.m_List[0]->m_RemoteAddress, &b.m_NetworkId), 0);
  EXPECT_EQ(Value(lonely), 0.0);
  EXPECT_TRUE(lonely->m_Connections.m_List.empty());

  // A restarts: its binding comes back from the data file and is found again by Search.
  m_Site.Down(a);
  m_Site.Up(a);
  out = m_Site.AddPoint(a, Desc(outId, 0, ComValue_Type_DOUBLE));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->m_Connections.m_List.size(), 1u);
  EXPECT_EQ(out->m_Connections.m_List[0]->m_RemoteAddress.m_Type, ComValue_Type_NONE);
  EXPECT_EQ(Value(out), 7.25);
  v = Dbl(8.5);
  Z2UR_SetValue(out, &v, Z2UR_Event_ValueChanged);
  ASSERT_TRUE(m_Site.RunUntil([&] { return Value(in) == 8.5; }, 2500));

  // B restarts having lost what it had not saved: the output's refresh brings it back.
  in = RestartWithoutFile(b, in, inId);
  ASSERT_EQ(Value(in), 0.0);
  ASSERT_TRUE(m_Site.RunUntil([&] { return Value(in) == 8.5; }, Z2UR_RefreshMs + 2000, 50));
  EXPECT_EQ(Value(lonely), 0.0);

  // Bound later, C takes the value too.
  Bind(out, otherId);
  json_t* two = json_pack("[{s:s},{s:s}]", "id", in->m_IdText, "id", lonely->m_IdText);
  Z2UR_Connections_SetList(out, two, 0);
  json_decref(two);
  ASSERT_TRUE(m_Site.RunUntil([&] { return Value(lonely) == 8.5; }, 3000));
}

TEST_F(Bindings, ASharedBindingBringsItsValueToARestartedInput) {
  Node& a = m_Site.AddController("A", 1);
  Node& b = m_Site.AddController("B", 2);
  ComValue outId = UuidOf(0x61, 1), inId = UuidOf(0x61, 2);
  Z2UR* out = m_Site.AddPoint(a, Desc(outId, 0, ComValue_Type_DOUBLE));
  Z2UR* in = m_Site.AddPoint(b, Desc(inId, 1, ComValue_Type_DOUBLE));
  Bind(out, inId, Z2UR_Mode_Shared);
  ComValue v = Dbl(13.5);
  Z2UR_SetValue(out, &v, Z2UR_Event_ValueChanged);
  ASSERT_TRUE(m_Site.RunUntil([&] { return Value(in) == 13.5; }, 2000));
  // B comes back without its file; the shared output's minute refresh carries no event bits.
  in = RestartWithoutFile(b, in, inId);
  ASSERT_EQ(Value(in), 0.0);
  ASSERT_TRUE(m_Site.RunUntil([&] { return Value(in) == 13.5; }, Z2UR_RefreshMs + 2000, 50));
  // Once the connection exists, a keep-alive without bits changes nothing; a change does.
  ComValue x = UuidOf(0x61, 3);
  ComValue first = Dbl(1.0), second = Dbl(2.0);
  EXPECT_EQ(Z2UR_RemoteEvents(in, &x, 0, Z2UR_Mode_Shared, &first, m_Site.m_Now), 0);
  EXPECT_EQ(Value(in), 1.0);
  EXPECT_EQ(Z2UR_RemoteEvents(in, &x, 0, Z2UR_Mode_Shared, &second, m_Site.m_Now), 0);
  EXPECT_EQ(Value(in), 1.0);
  EXPECT_EQ(Z2UR_RemoteEvents(in, &x, Z2UR_Event_ValueChanged, Z2UR_Mode_Shared, &second, m_Site.m_Now), 0);
  EXPECT_EQ(Value(in), 2.0);
}

TEST_F(Bindings, ExclusiveBindingRefusesASecondSourceSharedTakesIt) {
  Node& a = m_Site.AddController("A", 1);
  ComValue x = UuidOf(0x31, 1), y = UuidOf(0x31, 2), inId = UuidOf(0x31, 3);
  Z2UR* in = m_Site.AddPoint(a, Desc(inId, 1, ComValue_Type_DOUBLE));
  Bind(in, x, 0);
  ComValue v = Dbl(3.0);
  std::string log = KivoCoreTest_Captured([&] { EXPECT_EQ(Z2UR_RemoteEvents(in, &y, 2, 1, &v, m_Site.m_Now), 1); });
  EXPECT_NE(log.find("foundOtherWithStatic = True"), std::string::npos);
  EXPECT_EQ(Value(in), 0.0);
  EXPECT_EQ(Z2UR_RemoteEvents(in, &x, 2, 0, &v, m_Site.m_Now), 0);
  EXPECT_EQ(Value(in), 3.0);
  // Shared: any source may write.
  Bind(in, x, 1);
  v = Dbl(4.0);
  EXPECT_EQ(Z2UR_RemoteEvents(in, &y, 2, 1, &v, m_Site.m_Now), 0);
  EXPECT_EQ(Value(in), 4.0);
  // Wrong types are refused; outputs take nothing.
  ComValue s{};
  ComValue_SetString(&s, "x", 0);
  EXPECT_EQ(Z2UR_RemoteEvents(in, &x, 2, 1, &s, m_Site.m_Now), -2);
  Z2UR* out = m_Site.AddPoint(a, Desc(UuidOf(0x31, 4), 0, ComValue_Type_DOUBLE));
  EXPECT_EQ(Z2UR_RemoteEvents(out, &x, 2, 1, &v, m_Site.m_Now), -1);
}

TEST_F(Bindings, BindingListModesStorageAndDynamicTimeout) {
  Node& a = m_Site.AddController("A", 1);
  ComValue inId = UuidOf(0x41, 1), x = UuidOf(0x41, 2), y = UuidOf(0x41, 3);
  Z2UR* in = m_Site.AddPoint(a, Desc(inId, 1, ComValue_Type_DOUBLE));
  char xt[37], yt[37];
  uuid_ToString(x.m_Value.uuid, xt);
  uuid_ToString(y.m_Value.uuid, yt);
  json_t* list = json_pack("[{s:s, s:i}, {s:s}, {s:i}, i, {s:s}]", "id", xt, "mode", 7, "id", yt, "mode", 1, 5, "id",
                           "not-a-uuid");
  EXPECT_EQ(Z2UR_Connections_SetList(in, list, 0), 1);
  json_decref(list);
  ASSERT_EQ(in->m_Connections.m_List.size(), 2u);
  EXPECT_EQ(in->m_Connections.m_List[0]->m_Mode, Z2UR_Mode_Static);  // 7 is stored as 0
  json_t* stored = json_object_get(in->m_Data, "con");
  ASSERT_TRUE(json_is_array(stored));
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(stored, 0), "mode")), 0);
  // A dynamic connection from an event expires after an hour without news and is removed.
  Bind(in, x, 1);
  ComValue v = Dbl(1.0);
  ASSERT_EQ(Z2UR_RemoteEvents(in, &y, 2, 1, &v, m_Site.m_Now), 0);
  ASSERT_EQ(in->m_Connections.m_List.size(), 2u);
  EXPECT_TRUE(in->m_Connections.m_List[1]->m_Dynamic);
  m_Site.m_Now += Z2UR_RemoteExpiryMs + 1;
  m_Site.Step();
  EXPECT_EQ(in->m_Connections.m_List.size(), 1u);
  // A list that is not an array removes every binding.
  json_t* none = json_string("x");
  Z2UR_Connections_SetList(in, none, 0);
  json_decref(none);
  EXPECT_TRUE(in->m_Connections.m_List.empty());
}

TEST_F(Bindings, IncomingEventsFromManySourcesAreCapped) {
  Node& a = m_Site.AddController("A", 1);
  Z2UR* in = m_Site.AddPoint(a, Desc(UuidOf(0x51, 1), 1, ComValue_Type_DOUBLE));
  ComValue v = Dbl(1.0);
  int refused = 0;
  KivoCoreTest_Captured([&] {
    for (int i = 0; i < 500; ++i) {
      ComValue src = UuidOf(0x52, static_cast<uint8_t>(i));
      src.m_Value.uuid[14] = static_cast<uint8_t>(i >> 8);
      if (Z2UR_RemoteEvents(in, &src, 2, 1, &v, m_Site.m_Now) != 0) refused++;
    }
  });
  EXPECT_EQ(in->m_Connections.m_List.size(), static_cast<size_t>(Z2UR_MaxConnections));
  EXPECT_EQ(refused, 500 - Z2UR_MaxConnections);
}

}  // namespace
