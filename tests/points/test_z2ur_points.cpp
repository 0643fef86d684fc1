// Points through the handle API, their data files (hostile contents, set aside when they do
// not parse), and saves interrupted by kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/json.hpp"
#include "foundation/uuid.hpp"
#include "runtime/points_api.hpp"
#include "tests/support/kivocore_testdir.hpp"
#include "tests/support/z2ur_site.hpp"

using namespace z2ur_test;

namespace {

struct Notes {
  int m_Changed = 0;
  int m_Gone = 0;
  double m_Last = 0;
  static void Call(void* context, uint32_t, int event, const ComValue* value) {
    auto* n = static_cast<Notes*>(context);
    if (event == PointApi_Event_Changed) {
      n->m_Changed++;
      n->m_Last = value->m_Value.d;
    } else {
      n->m_Gone++;
    }
  }
};

class Points : public ::testing::Test {
 protected:
  void SetUp() override {
    m_A = &m_Site.AddController("A", 1);
    Z2URDevice_ProvideApi(m_A->m_Z2UR);
  }
  KivoCoreTestDir m_Dir;
  Site m_Site;
  Node* m_A = nullptr;
};

TEST_F(Points, HandlesSetReadNotifyAndGoStaleWithTheService) {
  Notes notes;
  uint32_t in = 0, out = 0;
  PointApi_Desc si = Desc(UuidOf(0x81, 1), 1, ComValue_Type_DOUBLE), so = Desc(UuidOf(0x81, 2), 0, ComValue_Type_DOUBLE);
  KivoCoreTest_Captured([&] {
    ASSERT_EQ(PointApi_Register(&si, Notes::Call, &notes, &in), 0);
    ASSERT_EQ(PointApi_Register(&so, nullptr, nullptr, &out), 0);
  });
  PointApi_Desc bad = si;
  bad.m_Type = ComValue_Type_NONE;
  EXPECT_EQ(PointApi_Register(&bad, nullptr, nullptr, &in), PointApi_BadDesc);
  bad = si;
  bad.m_Scope = 2;
  EXPECT_EQ(PointApi_Register(&bad, nullptr, nullptr, &in), PointApi_BadDesc);
  EXPECT_EQ(PointApi_Register(&si, nullptr, nullptr, nullptr), PointApi_Duplicate);

  ComValue v = Dbl(4.5), s{};
  ComValue_SetString(&s, "x", 0);
  KivoCoreTest_Captured([&] { EXPECT_EQ(PointApi_Set(out, &v), PointApi_Ok); });
  EXPECT_EQ(PointApi_Set(out, &v), PointApi_Unchanged);
  EXPECT_EQ(PointApi_Set(out, &s), PointApi_WrongType);
  ComValue r{};
  EXPECT_EQ(PointApi_Read(out, &r), 0);
  EXPECT_EQ(r.m_Value.d, 4.5);

  // Bound output to input: the input's holder hears of the change from the task.
  Z2UR* o = Z2URDevice_FromHandle(m_A->m_Z2UR, out);
  json_t* con = json_pack("[{s:s}]", "id", Z2URDevice_FromHandle(m_A->m_Z2UR, in)->m_IdText);
  KivoCoreTest_Captured([&] {
    Z2UR_Connections_SetList(o, con, 0);
    m_Site.RunUntil([&] { return notes.m_Changed > 0; }, 100);
  });
  json_decref(con);
  EXPECT_EQ(notes.m_Changed, 1);
  EXPECT_EQ(notes.m_Last, 4.5);

  // A handle of an unregistered point never reaches the slot's next holder.
  KivoCoreTest_Captured([&] { EXPECT_EQ(PointApi_Unregister(out), 0); });
  EXPECT_EQ(PointApi_Read(out, &r), PointApi_StaleHandle);
  uint32_t again = 0;
  KivoCoreTest_Captured([&] { ASSERT_EQ(PointApi_Register(&so, nullptr, nullptr, &again), 0); });
  EXPECT_NE(again, out);
  EXPECT_EQ(PointApi_Set(out, &v), PointApi_StaleHandle);
  EXPECT_EQ(PointApi_Read(again, &r), 0);
  EXPECT_EQ(r.m_Value.d, 4.5);  // saved at unregister, restored at register

  // The service stops: holders are told, the record withdrawn, handles refused.
  KivoCoreTest_Captured([&] { m_Site.Down(*m_A); });
  EXPECT_EQ(notes.m_Gone, 1);
  EXPECT_EQ(PointApi_Available(), 0);
  EXPECT_EQ(PointApi_Read(in, &r), PointApi_NoService);
}

TEST_F(Points, HostileDataFilesAreSetAsideOrDefaulted) {
  ASSERT_EQ(mkdir("Z2UR", 0755) == 0 || errno == EEXIST, true);
  struct Row {
    const char* name;
    std::string content;
    double value;  // what the point starts with
    bool setAside;
  } rows[] = {
      {"not json", "{\"value\": \"DOUBLE(3", 0.0, true},
      {"array", "[1,2,3]", 0.0, true},
      {"good", "{\"value\":\"DOUBLE(3.5000)\"}", 3.5, false},
      {"wrong type", "{\"value\":\"STRING(hot)\",\"log_enabled\":\"yes\",\"log_interval\":-5}", 0.0, false},
      {"value not string", "{\"value\":12,\"con\":{\"id\":1},\"timer_value\":7}", 0.0, false},
      {"timer of other type", "{\"value\":\"DOUBLE(1.0000)\",\"timer_value\":\"BOOL(true)\",\"timer_time\":5}", 1.0, false},
      {"bindings junk", "{\"con\":[1,\"x\",{\"id\":null},{\"id\":\"UUID(zz)\"},{\"id\":\"11111111-2222-3333-4444-555555555555\",\"mode\":-3}]}", 0.0, false},
  };
  uint8_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ComValue id = UuidOf(0x91, n++);
    char text[37];
    uuid_ToString(id.m_Value.uuid, text);
    const std::string path = std::string("Z2UR/") + text + ".json";
    ASSERT_TRUE(KivoCoreTest_WriteFile(path, row.content));
    Z2UR* p = nullptr;
    KivoCoreTest_Captured([&] { p = m_Site.AddPoint(*m_A, Desc(id, 1, ComValue_Type_DOUBLE)); });
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_Value.m_Value.d, row.value);
    EXPECT_EQ(KivoCoreTest_Exists(path + ".bad"), row.setAside);
    EXPECT_EQ(p->m_History, nullptr);
    EXPECT_LE(p->m_Connections.m_List.size(), 1u);
    // Whatever was read, what is written back parses and holds the point's value.
    KivoCoreTest_Captured([&] { Z2URDevice_Remove(m_A->m_Z2UR, p); });
    json_t* doc = nullptr;
    ASSERT_EQ(Json_LoadFile(path.c_str(), 0, &doc), 0);
    EXPECT_TRUE(json_is_string(json_object_get(doc, "value")));
    json_decref(doc);
  }
}

// A child saves one point's file over and over; it is killed at a random moment, 200 times.
// Every time the file parses and holds one of the values written, never a torn mix.
TEST_F(Points, KillNineDuringSavesLeavesOldOrNewFile) {
  ComValue id = UuidOf(0x95, 1);
  Z2UR* p = nullptr;
  KivoCoreTest_Captured([&] { p = m_Site.AddPoint(*m_A, Desc(id, 1, ComValue_Type_STRING)); });
  ASSERT_NE(p, nullptr);
  const std::string path = std::string("Z2UR/") + p->m_IdText + ".json";
  std::mt19937 random(1234);
  int parsedOld = 0;
  for (int round = 0; round < 200; ++round) {
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(2);
      for (int i = 0;; ++i) {
        // A long text so that a write takes more than one system call's worth of time.
        std::string text = "STRING(" + std::to_string(round) + "-" + std::to_string(i) + std::string(100, 'x') + ")";
        json_object_set_new(p->m_Data, "value", json_string(text.c_str()));
        json_object_set_new(p->m_Data, "description", json_string(std::string(4000, 'd').c_str()));
        Z2UR_Save(p);
      }
    }
    usleep(200 + random() % 3000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    json_t* doc = nullptr;
    ASSERT_EQ(Json_LoadFile(path.c_str(), 0, &doc), 0) << "round " << round;
    const char* value = json_string_value(json_object_get(doc, "value"));
    ASSERT_NE(value, nullptr);
    const std::string v = value;
    EXPECT_TRUE(v.rfind("STRING(", 0) == 0 && v.back() == ')') << v;
    if (v.find("STRING(" + std::to_string(round) + "-") != 0) parsedOld++;
    json_decref(doc);
  }
  EXPECT_FALSE(KivoCoreTest_Exists(path + ".bad"));
  // Leftover temporary files of killed writers are the helper's to clean; none is read.
  std::printf("kill -9 rounds: 200, the previous round's file found %d times\n", parsedOld);
}

}  // namespace
