// The service task's own timing: point broadcasts paced with and without "Highspeed", the
// device announcement, history sampling across a wall clock that jumps back, and change-log
// lines that a value text cannot break.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "points/history/vireveva.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "tests/support/z2ur_site.hpp"

using namespace z2ur_test;

namespace {

class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    m_A = &m_Site.AddController("A", 1);
    m_B = &m_Site.AddController("B", 2);
    // Every broadcast and announcement A sends, as B's network layer hands them up.
    m_Site.m_Filter = [this](Node& to, ComMessage* m) {
      if (&to == m_B && m->type == ComMessage_Type_UnAck && m->method.m_Type == ComValue_Type_STRING &&
          std::string(m->method.m_Value.string) == "Events") {
        ComValue channel{};
        ComValue_SetUInt8(&channel, Z2UR_ChannelB);
        (ComValue_Compare(&m->channel, &channel) == 0 ? m_Broadcasts : m_Announcements).push_back(m_Site.m_Now);
      }
      return true;
    };
  }
  // Gaps between the broadcasts seen from `from` on.
  std::vector<uint64_t> Gaps(size_t from) const {
    std::vector<uint64_t> g;
    for (size_t i = from + 1; i < m_Broadcasts.size(); ++i) g.push_back(m_Broadcasts[i] - m_Broadcasts[i - 1]);
    return g;
  }
  KivoCoreTestDir m_Dir;
  Site m_Site;
  Node* m_A = nullptr;
  Node* m_B = nullptr;
  std::vector<uint64_t> m_Broadcasts, m_Announcements;
};

TEST_F(Task, BroadcastsArePacedAndHighspeedShortensThePace) {
  Z2UR* p = nullptr;
  KivoCoreTest_Captured([&] { p = m_Site.AddPoint(*m_A, Desc(UuidOf(0xB1, 1), 0, ComValue_Type_DOUBLE)); });
  double value = 0;
  auto changeFor = [&](uint64_t ms) {
    KivoCoreTest_Captured([&] {
      for (uint64_t t = 0; t < ms; t += 100) {
        value += 1;
        ComValue v = Dbl(value);
        Z2UR_SetValue(p, &v, Z2UR_Event_ValueChanged);
        m_Site.RunUntil([] { return false; }, 100, 10);
      }
    });
  };
  // The first broadcast 2 s after the start, then a changing value at most every 240 s.
  changeFor(600000);
  ASSERT_GE(m_Broadcasts.size(), 3u);
  EXPECT_GE(m_Broadcasts[0] - 100000, Z2UR_FirstBroadcastMs);
  for (uint64_t g : Gaps(0)) EXPECT_GE(g, Z2UR_BroadcastEventsMs);
  // One announcement at the start, the next after 300 s.
  ASSERT_EQ(m_Announcements.size(), 2u);
  EXPECT_GE(m_Announcements[1] - m_Announcements[0], Z2UR_AnnouncePeriodMs);

  // "Highspeed": at most every 500 ms while it is renewed, for 20 s after the last request.
  json_t* out = nullptr;
  ComMessage m{};
  ComMessage_SetMethodString(&m, "Highspeed");
  KivoCoreTest_Captured([&] { Z2URDevice_JSONMessageReceived(m_A->m_Z2UR, &m, nullptr, &out); });
  const size_t before = m_Broadcasts.size();
  changeFor(10000);
  const std::vector<uint64_t> fast = Gaps(before);
  ASSERT_GE(fast.size(), 15u);
  for (uint64_t g : fast) EXPECT_GE(g, Z2UR_BroadcastEventsFastMs);
  changeFor(20000);
  EXPECT_EQ(m_A->m_Z2UR->m_HighspeedSince, 0u);
  const size_t after = m_Broadcasts.size();
  changeFor(30000);
  EXPECT_LE(m_Broadcasts.size() - after, 1u);
  ComMessage_Dispose(&m);
}

TEST_F(Task, HistorySamplingFollowsAWallClockThatJumpsBack) {
  Z2UR* p = nullptr;
  KivoCoreTest_Captured([&] { p = m_Site.AddPoint(*m_A, Desc(UuidOf(0xB2, 1), 1, ComValue_Type_DOUBLE)); });
  json_object_set_new(p->m_Data, "log_enabled", json_true());
  json_object_set_new(p->m_Data, "log_interval", json_integer(60000));
  Z2UR_Setup(p, m_Site.m_Wall);
  ASSERT_NE(p->m_History, nullptr);
  KivoCoreTest_Captured([&] { m_Site.RunUntil([] { return false; }, 180000, 100); });
  const uint64_t start = p->m_History->m_Start;
  // The clock is set back 10 minutes (still after the history's start, made earlier):
  // sampling goes on from the new reading instead of waiting for the old grid.
  p->m_History->m_Start = start - 3600000;  // as if the file had been made an hour before
  m_Site.m_Wall -= 600000;
  KivoCoreTest_Captured([&] { m_Site.RunUntil([] { return false; }, 130000, 100); });
  uint64_t t = m_Site.m_Wall - 60000;
  ComValue v{};
  EXPECT_EQ(VireveVA_GetValue(p->m_History, &t, &v, 0), 0);
  EXPECT_LE(p->m_NextLog, m_Site.m_Wall + 60000);
}

TEST_F(Task, ChangeLogLinesEscapeTheValueText) {
  Z2UR* p = nullptr;
  KivoCoreTest_Captured([&] { p = m_Site.AddPoint(*m_A, Desc(UuidOf(0xB3, 1), 1, ComValue_Type_STRING)); });
  p->m_Writable = true;
  ComMessage m{};
  ComMessage_SetMethodString(&m, "write");
  m.cryptography.RSA_Validated = 1;
  std::memset(m.signer, 0x5A, 16);
  json_t* request = json_pack("{s:s, s:s}", "id", p->m_IdText, "value", "STRING(a,b\r\n1700000000,x)");
  json_t* out = nullptr;
  int rc = 0;
  KivoCoreTest_Captured([&] { rc = Z2URDevice_JSONMessageReceived(m_A->m_Z2UR, &m, request, &out); });
  EXPECT_EQ(rc, 0);
  json_decref(request);
  json_decref(out);
  std::string log;
  ASSERT_TRUE(KivoCoreTest_ReadFile(std::string("Z2UR/write/") + p->m_IdText + ".log", &log));
  EXPECT_NE(log.find("STRING(a\\,b\\r\\n1700000000\\,x)"), std::string::npos) << log;
  int lines = 0, commas = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    lines += log[i] == '\n';
    commas += log[i] == ',' && (i == 0 || log[i - 1] != '\\');
  }
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(commas, 4);
  ComMessage_Dispose(&m);
}

}  // namespace
