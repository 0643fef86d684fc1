// The alarm block (502) in a logic application: its alarm under the block's UUID, the
// condition with the delay, the Sign and Block edges, the Delay input, the outputs, and
// what happens to the alarm when the application goes away or the registry stops.

#include <cmath>
#include <limits>
#include <memory>

#include "alarms/block.hpp"
#include "alarms_fixture.hpp"
#include "tests/support/blocks_harness.hpp"

using namespace alarms_test;
using blocks_test::BlockRig;
using blocks_test::TempBase;

namespace {

const char* const kConstants = R"({"Title":"Brandlarm","Description":"Rum 12","Delay":10})";
const std::string kFile = std::string("alarms/internal/") + blocks_test::kBlockUuid + ".json";

class AlarmBlock : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    Alarms_Register();
    ASSERT_EQ(StartRegistry(), 0);
    g_Alarms = m_Registry;
  }
  void TearDown() override {
    g_Alarms = nullptr;
    RegistryTest::TearDown();
  }
  TempBase m_Base;
};

TEST_F(AlarmBlock, RegistersItsAlarmAndRaisesItAfterTheDelay) {
  BlockRig rig(m_Base, 502, kConstants);
  ASSERT_TRUE(rig.loaded());
  wAlarm* a = wAlarms_Find(m_Registry, blocks_test::kBlockUuid);
  ASSERT_TRUE(a) << "registered under the block's UUID";
  EXPECT_EQ(a->m_Internal, 1);
  EXPECT_EQ(a->m_Path, "rig") << "the application's name";
  EXPECT_EQ(a->m_Title, "Brandlarm");
  EXPECT_EQ(a->m_Delay, 10u);
  json_t* f = File(a);
  ASSERT_TRUE(f) << "a new alarm is written at once";
  EXPECT_EQ(Str(json_object_get(f, "title")), "Brandlarm");
  EXPECT_EQ(Str(json_object_get(f, "path")), "rig");
  json_decref(f);

  rig.SetBool("State", 1);
  rig.Work(100.2);
  EXPECT_EQ(TakeUpdates(), (std::vector<std::string>{"STATE", "ALARMING_DELAYED"}));
  EXPECT_EQ(rig.Dec("Delay"), 10);
  EXPECT_EQ(rig.Bool("Active"), 0);
  rig.Work(106.9);
  EXPECT_EQ(rig.Dec("Delay"), 4);
  wAlarms_Work(m_Registry, 109000);
  rig.Work(109.5);
  EXPECT_EQ(rig.Bool("Active"), 0);
  wAlarms_Work(m_Registry, 110000);
  rig.Work(110.1);
  EXPECT_EQ(rig.Bool("Active"), 1);
  EXPECT_EQ(rig.Dec("Delay"), 0);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"larmar!"});
  // The condition goes and comes back: counted.
  rig.SetBool("State", 0);
  rig.Work(111);
  rig.SetBool("State", 1);
  rig.Work(112);
  EXPECT_EQ(rig.Dec("Counter"), 1);
  EXPECT_EQ(TakeUpdates(), (std::vector<std::string>{"ALARMING", "RETURNED", "STATE"}));
}

TEST_F(AlarmBlock, SignAndBlockActOnTheirEdges) {
  BlockRig rig(m_Base, 502, R"({"Title":"T"})");
  wAlarm* a = wAlarms_Find(m_Registry, blocks_test::kBlockUuid);
  ASSERT_TRUE(a);
  rig.SetBool("State", 1);
  rig.SetBool("Sign", 0);
  rig.SetBool("Block", 0);
  rig.Work(1);
  ASSERT_EQ(a->m_Active, 1);
  rig.SetBool("Sign", 1);
  rig.Work(2);
  EXPECT_EQ(rig.Bool("Signed"), 1);
  // Withdrawn from the central side: a Sign input that stays high does not sign again.
  EXPECT_EQ(wAlarm_SetSigned(a, 0), wAlarm_Changed);
  rig.Work(3);
  EXPECT_EQ(rig.Bool("Signed"), 0);
  rig.SetBool("Sign", 0);
  rig.Work(4);
  EXPECT_EQ(a->m_Signed, 0) << "a falling Sign unsigns, which is no change here";
  rig.SetBool("Block", 1);
  rig.Work(5);
  EXPECT_EQ(rig.Bool("Blocked"), 1);
  EXPECT_EQ(rig.Bool("Active"), 0);
  // Unblocked from the central side while the input stays high: not blocked again.
  EXPECT_EQ(wAlarm_SetBlocked(a, 0, 6), wAlarm_Changed);
  rig.Work(6);
  EXPECT_EQ(rig.Bool("Blocked"), 0);
  EXPECT_EQ(rig.Bool("Active"), 1) << "the condition still there alarms at once";
  // Blocked from the central side: the input falling differs from the flag and unblocks.
  EXPECT_EQ(wAlarm_SetBlocked(a, 1, 7), wAlarm_Changed);
  rig.SetBool("Block", 0);
  rig.Work(7);
  EXPECT_EQ(a->m_Blocked, 0);
  // An input rising to what the central side already set changes nothing.
  EXPECT_EQ(wAlarm_SetBlocked(a, 1, 8), wAlarm_Changed);
  TakeUpdates();
  rig.SetBool("Block", 1);
  rig.Work(8);
  EXPECT_EQ(a->m_Blocked, 1);
  EXPECT_EQ(TakeUpdates(), std::vector<std::string>{});
}

TEST_F(AlarmBlock, DelayInputSetsWholeSecondsAndIsClamped) {
  struct Case {
    double m_Input;
    uint32_t m_Delay;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{3.7, 3}, {-5, 0}, {nan, 0}, {1e30, UINT32_MAX}, {0, 0}};
  BlockRig rig(m_Base, 502, kConstants);
  wAlarm* a = wAlarms_Find(m_Registry, blocks_test::kBlockUuid);
  ASSERT_TRUE(a);
  for (const Case& c : cases) {
    rig.SetDec("Delay", c.m_Input);
    rig.Work(1);
    EXPECT_EQ(a->m_Delay, c.m_Delay) << c.m_Input;
  }
  rig.SetDec("Delay", nan);
  rig.SetBool("State", 1);
  rig.Work(2);
  EXPECT_EQ(rig.Bool("Active"), 1) << "a NaN delay is no delay";
}

TEST_F(AlarmBlock, TheAlarmGoesWithTheBlockAndItsFileStays) {
  auto rig = std::make_unique<BlockRig>(m_Base, 502, kConstants);
  rig->SetBool("State", 1);
  rig->SetDec("Delay", 0);
  rig->Work(1);
  ASSERT_EQ(rig->Bool("Active"), 1);
  EXPECT_EQ(m_Registry->m_Alarms.m_Count, 1);
  testing::internal::CaptureStdout();
  rig.reset();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("wAlarm \"Brandlarm\" is unregistered."), std::string::npos) << log;
  EXPECT_NE(log.find("wAlarm_Dispose(Brandlarm);"), std::string::npos) << log;
  EXPECT_EQ(m_Registry->m_Alarms.m_Count, 0) << "unloading the application unregisters the alarm";
  ASSERT_TRUE(Exists(kFile));
  // The edited application comes back with another title: the state is the file's.
  BlockRig again(m_Base, 502, R"({"Title":"Brandlarm 2","Description":"Rum 12","Delay":10})");
  wAlarm* a = wAlarms_Find(m_Registry, blocks_test::kBlockUuid);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m_Active, 1);
  EXPECT_EQ(a->m_State, 1);
  EXPECT_EQ(a->m_Title, "Brandlarm 2");
  json_t* f = File(a);
  EXPECT_EQ(Str(json_object_get(f, "title")), "Brandlarm 2") << "a changed title is written";
  json_decref(f);
  // The condition still present: no new alarm, no update.
  TakeUpdates();
  again.SetBool("State", 1);
  again.Work(2);
  EXPECT_EQ(TakeUpdates(), std::vector<std::string>{});
  EXPECT_EQ(again.Bool("Active"), 1);
}

TEST_F(AlarmBlock, RegistryStoppedAndStartedUnderARunningBlock) {
  BlockRig rig(m_Base, 502, R"({"Title":"T"})");
  rig.SetBool("State", 1);
  rig.Work(1);
  ASSERT_EQ(rig.Bool("Active"), 1);
  TakeUpdates();
  // Stop: the block keeps its alarm record, which only loses the registry.
  wAlarms_Dispose(m_Registry);
  delete m_Registry;
  m_Registry = nullptr;
  g_Alarms = nullptr;
  rig.SetBool("State", 0);
  rig.Work(2);
  rig.Work(3);
  EXPECT_EQ(rig.Bool("Active"), 1) << "inert without a registry";
  // Start again: the alarm joins the new registry and follows its input.
  ASSERT_EQ(StartRegistry(), 0);
  g_Alarms = m_Registry;
  rig.Work(4);
  wAlarm* a = wAlarms_Find(m_Registry, blocks_test::kBlockUuid);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->m_State, 0);
  EXPECT_EQ(TakeUpdates(), std::vector<std::string>{"RETURNED"});
}

TEST_F(AlarmBlock, NoAlarmForAnotherVersionOrATakenUuid) {
  WriteFile(kFile, "{\"version\":7}");
  {
    BlockRig rig(m_Base, 502, kConstants);
    ASSERT_TRUE(rig.loaded()) << "the block exists without its alarm";
    rig.SetBool("State", 1);
    rig.Work(1);
    EXPECT_EQ(rig.Bool("Active"), 0);
    EXPECT_EQ(m_Registry->m_Alarms.m_Count, 0);
    EXPECT_EQ(ReadFile(kFile), "{\"version\":7}");
  }
  std::remove(kFile.c_str());
  BlockRig first(m_Base, 502, kConstants);
  BlockRig second(m_Base, 502, kConstants);  // the same block UUID in a second application
  EXPECT_EQ(m_Registry->m_Alarms.m_Count, 1);
  second.SetBool("State", 1);
  second.Work(1);
  EXPECT_EQ(second.Bool("Active"), 0);
  EXPECT_EQ(wAlarms_Find(m_Registry, blocks_test::kBlockUuid)->m_State, 0) << "the first block's alarm is untouched";
}

TEST_F(AlarmBlock, WaitsForARegistryThatStartsLater) {
  g_Alarms = nullptr;
  BlockRig rig(m_Base, 502, kConstants);
  rig.SetBool("State", 1);
  rig.SetDec("Delay", 0);
  rig.Work(1);
  EXPECT_EQ(rig.Bool("Active"), 0);
  g_Alarms = m_Registry;
  rig.Work(2);
  EXPECT_EQ(rig.Bool("Active"), 1);
  EXPECT_EQ(m_Registry->m_Alarms.m_Count, 1);
}

}  // namespace
