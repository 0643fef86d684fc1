// The ScheduleV2 block (801) in a logic application: creation of the manager and the
// schedule at the first pulse, outputs from the schedule's best item, failures that leave
// the block inert, the "Disabled" input and disposal.

#include <string>

#include "runtime/scheduler.hpp"
#include "schedules/block.hpp"
#include "schedules/schedule.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/schedules_rig.hpp"

using namespace schedules_test;

namespace {

// Drives block 801 through a test rig and checks its ports against schedule files in a working
// folder. Building the rig creates the global manager, the first pulse adds the schedule and loads
// or creates its JSON file, an evaluation at a chosen local time works out the state, and a later
// pulse brings that state to the outputs. The tests have to keep this order, because outputs read
// before the pulse still hold old values. They share g_wSchedulesV2, which the fixture disposes
// after each test.
const char* kUuid = "11111111-2222-4333-8444-555555555555";
const char* kConstants =
    R"({"UUID":"11111111-2222-4333-8444-555555555555","Name":"Sched","Output1":"Heat","Output2":"Light","MaxLength":10,"ValueUnit":"C"})";

// Holds one weekly item, Mondays 08:00 to 17:00 from 2026-01-05, that switches "Light". The block
// constants name Output2 "Light", so this item must raise Output2 and leave Output1 low.
std::string OfficeFile() {
  return std::string("{\"version\":2,\"uuid\":\"") + kUuid +
         "\",\"name\":\"n\",\"items\":[{\"uuid\":\"aaaaaaaa-0000-4000-8000-000000000001\",\"title\":\"Office\","
         "\"description\":\"\",\"startDate\":\"2026-01-05\",\"holidays\":\"ignore\",\"priority\":0,\"outputs\":[\"Light\"],"
         "\"value\":{\"enabled\":false,\"value\":0},\"excludes\":{\"range\":[],\"event\":[]},\"repeat\":{\"type\":\"week\","
         "\"every\":1,\"days\":[\"mon\"],\"time\":[{\"start\":\"08:00:00\",\"end\":\"17:00:00\"}],\"range\":[]}}]}";
}

class Block : public Workdir {
 protected:
  void SetUp() override {
    Workdir::SetUp();
    Schedules_Register();
  }
  // A rig is a local of the test body, so its blocks are gone before this runs. The manager goes
  // next, while the working folder still exists.
  void TearDown() override {
    wSchedulesV2_Dispose();
    Workdir::TearDown();
  }
  // Takes a local time as text and evaluates twice at that same wall time, with the monotonic
  // clock 1000 further on for each call. Outputs do not move here; a pulse has to follow.
  void Evaluate(const char* localNow) {
    m_Mono += 1000;
    wSchedulesV2_Evaluate(g_wSchedulesV2, m_Mono, static_cast<uint64_t>(Local(localNow)));
    m_Mono += 1000;
    wSchedulesV2_Evaluate(g_wSchedulesV2, m_Mono, static_cast<uint64_t>(Local(localNow)));
  }
  blocks_test::TempBase m_Base;
  // Grows across all Evaluate calls of a test, so the monotonic clock moves on even when a test
  // evaluates the same wall time again.
  uint64_t m_Mono = 0;
};

TEST_F(Block, ShowsTheBestItemAndOutputs) {
  WriteFile(std::string("wSchedules/") + kUuid + ".json", OfficeFile());
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(g_wSchedulesV2) << "the first schedule block creates the manager";
  // The rig alone makes the manager but no schedule; that waits for the first pulse below.
  EXPECT_EQ(g_wSchedulesV2->m_Schedules.m_Count, 0);
  rig.Work(0.0, 0);
  ASSERT_EQ(g_wSchedulesV2->m_Schedules.m_Count, 1);
  // 2026-03-02 is a Monday, so noon lies inside the window: 4 hours after its start and 5 hours,
  // or 18000 seconds, before its end.
  Evaluate("2026-03-02 12:00:00");
  rig.Work(1.0);  // not a pulse: nothing changes
  EXPECT_EQ(rig.Bool("Active"), 0);
  rig.Work(1.0, 1);
  EXPECT_EQ(rig.Bool("Active"), 1);
  EXPECT_EQ(rig.Bool("Output1"), 0);
  EXPECT_EQ(rig.Bool("Output2"), 1);
  EXPECT_EQ(rig.Text("NextTitle"), "Office");
  EXPECT_EQ(rig.Dec("TimeToNext"), 0);
  EXPECT_EQ(rig.Dec("TimeToEnd"), 18000);
  EXPECT_EQ(rig.Dec("NextStart"), static_cast<double>(Local("2026-03-02 08:00:00")));
  EXPECT_EQ(rig.Dec("NextEnd"), static_cast<double>(Local("2026-03-02 17:00:00")));
  EXPECT_EQ(rig.Dec("Value"), 0);
  EXPECT_EQ(rig.Dec("NextOutput"), 0);
  // The end of the window is exclusive: at exactly 17:00 the item is already off. The next start
  // is Monday 08:00, seven days less nine hours away, which is 572400 seconds.
  Evaluate("2026-03-02 17:00:00");
  rig.Work(2.0, 2);
  EXPECT_EQ(rig.Bool("Active"), 0);
  EXPECT_EQ(rig.Bool("Output2"), 0);
  EXPECT_EQ(rig.Dec("TimeToNext"), 7 * 86400 - 9 * 3600);
}

TEST_F(Block, MissingFileGivesEmptyScheduleWithBlockNames) {
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  rig.Work(0.0, 0);
  std::string file = std::string("wSchedules/") + kUuid + ".json";
  // The file made for a missing one takes its name from the rig and the block's Name, and pads the
  // two configured outputs with empty strings to eight.
  EXPECT_TRUE(Jq(R"(.name == "rig/Sched" and .outputs == ["Heat","Light","","","","","",""] and .items == [])", file))
      << ReadFile(file);
  Evaluate("2026-03-02 12:00:00");
  rig.Work(1.0, 1);
  // -1 means a working schedule with nothing to come. A block that failed to initialize shows 0
  // instead, so the two cases can be told apart.
  EXPECT_EQ(rig.Dec("TimeToNext"), -1);
  EXPECT_EQ(rig.Dec("NextStart"), -1);
  EXPECT_EQ(rig.Text("NextTitle"), "");
}

TEST_F(Block, NameForms) {
  // An empty Name gives the rig's name alone, while a missing or non-string Name gives "NoName"
  // after the slash.
  struct {
    const char* m_Constants;
    const char* m_Name;
  } cases[] = {
      {R"({"UUID":"11111111-2222-4333-8444-555555555551","Name":""})", "rig"},
      {R"({"UUID":"11111111-2222-4333-8444-555555555552"})", "rig/NoName"},
      {R"({"UUID":"11111111-2222-4333-8444-555555555553","Name":5})", "rig/NoName"},
  };
  for (auto& c : cases) {
    // The rig ends with each pass and takes its schedule with it, which is why the count is 1
    // every time and 0 after the loop.
    blocks_test::BlockRig rig(m_Base, 801, c.m_Constants);
    rig.Work(0.0, 0);
    ASSERT_EQ(g_wSchedulesV2->m_Schedules.m_Count, 1);
    EXPECT_EQ(static_cast<wScheduleV2*>(g_wSchedulesV2->m_Schedules.m_First->m_Value)->m_Name, c.m_Name);
  }
  EXPECT_EQ(g_wSchedulesV2->m_Schedules.m_Count, 0) << "disposed blocks remove their schedules";
}

TEST_F(Block, SecondBlockWithSameUuidStaysInert) {
  WriteFile(std::string("wSchedules/") + kUuid + ".json", OfficeFile());
  std::string block = std::string("{\"type\":801,\"constant\":") + kConstants + ",\"input\":[]";
  blocks_test::BlockRig rig(m_Base, ("[" + block + ",\"id\":1,\"uuid\":\"2b9d0c4e-8f61-4a3b-b7e2-5c1a9d8e0f31\"}," + block +
                                     ",\"id\":2,\"uuid\":\"2b9d0c4e-8f61-4a3b-b7e2-5c1a9d8e0f32\"}]")
                                        .c_str());
  LogCapture_Start();
  rig.Work(0.0, 0);
  std::string log = LogCapture_Stop();
  // Code 1 is the duplicate UUID; a file that cannot be parsed gives -1.
  EXPECT_NE(log.find("Failed to initialize new wSchedulesV2! Errorcode: 1\r\n"), std::string::npos) << log;
  EXPECT_EQ(g_wSchedulesV2->m_Schedules.m_Count, 1);
  Evaluate("2026-03-02 12:00:00");
  rig.Work(1.0, 1);
  EXPECT_EQ(rig.Bool("Active", 1), 1);
  EXPECT_EQ(rig.Bool("Active", 2), 0);
  EXPECT_EQ(rig.Bool("Output2", 2), 0);
  EXPECT_EQ(rig.Dec("TimeToNext", 2), 0);
  EXPECT_EQ(rig.Text("NextTitle", 2), "");
}

TEST_F(Block, UnparsableFileFailsTheBlock) {
  std::string file = std::string("wSchedules/") + kUuid + ".json";
  WriteFile(file, "{\"items\": [");
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  LogCapture_Start();
  rig.Work(0.0, 0);
  std::string log = LogCapture_Stop();
  EXPECT_NE(log.find("JSON error: "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to initialize new wSchedulesV2! Errorcode: -1\r\n"), std::string::npos) << log;
  EXPECT_EQ(g_wSchedulesV2->m_Schedules.m_Count, 0);
  // The damaged text is kept under ".bad", so its content can still be recovered, and no empty
  // schedule is written in its place.
  EXPECT_EQ(ReadFile(file + ".bad"), "{\"items\": [");
  EXPECT_FALSE(Exists(file));
  rig.Work(1.0, 1);
  EXPECT_EQ(rig.Dec("TimeToNext"), 0);
  EXPECT_EQ(rig.Dec("NextStart"), 0);
}

TEST_F(Block, DisabledInputSwitchesEverythingOff) {
  WriteFile(std::string("wSchedules/") + kUuid + ".json", OfficeFile());
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  rig.Work(0.0, 0);
  Evaluate("2026-03-02 12:00:00");
  rig.Work(1.0, 1);
  ASSERT_EQ(rig.Bool("Output2"), 1);
  rig.SetBool("Disabled", 1);
  // The flag needs a full round: this pulse hands it to the schedule, the evaluation applies it,
  // and the next pulse shows the result.
  rig.Work(2.0, 2);  // copies the flag
  Evaluate("2026-03-02 12:00:05");
  rig.Work(3.0, 3);
  EXPECT_EQ(rig.Bool("Active"), 0);
  EXPECT_EQ(rig.Bool("Output2"), 0);
  EXPECT_EQ(rig.Dec("TimeToNext"), -1);
  EXPECT_EQ(rig.Dec("NextEnd"), -1);
}

TEST_F(Block, NoManagerMeansAFailedBlock) {
  WriteFile("wSchedules.file", "");
  // A plain file now holds the folder's name, so the folder cannot be created. It is written under
  // another name first because the folder still occupies that one.
  ASSERT_EQ(system("rm -rf wSchedules && mv wSchedules.file wSchedules"), 0);
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  EXPECT_FALSE(g_wSchedulesV2) << "the folder could not be made";
  rig.Work(0.0, 0);
  rig.Work(1.0, 1);
  EXPECT_EQ(rig.Bool("Active"), 0);
  EXPECT_EQ(rig.Dec("TimeToNext"), 0);
}

// Kept outside the test because the clock lambda below has no captures and can reach only
// variables of static storage.
uint64_t g_FakeWallMs = 0;

// The manager's own task, run by the scheduler, evaluates with the wall clock it is given.
TEST_F(Block, ManagerTaskRunsInTheScheduler) {
  WriteFile(std::string("wSchedules/") + kUuid + ".json", OfficeFile());
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  ASSERT_TRUE(g_wSchedulesV2);
  ASSERT_TRUE(g_wSchedulesV2->m_Task);
  EXPECT_STREQ(g_wSchedulesV2->m_Task->m_Name.m_Str, "wSchedulesV2");
  rig.Work(0.0, 0);
  g_FakeWallMs = static_cast<uint64_t>(Local("2026-03-02 12:00:00")) * 1000u;
  g_wSchedulesV2->m_WallClockMs = [] { return g_FakeWallMs; };
  // Runs 400 passes over 4 simulated seconds in place of Evaluate, so the manager's task has to do
  // the evaluation itself.
  for (uint64_t ms = 100000; ms < 104000; ms += 10) StateMachineWorker_Pass(ms, g_FakeWallMs);
  rig.Work(1.0, 1);
  EXPECT_EQ(rig.Bool("Active"), 1);
  EXPECT_EQ(rig.Dec("TimeToEnd"), 18000);
}

TEST_F(Block, Ports) {
  blocks_test::BlockRig rig(m_Base, 801, kConstants);
  EXPECT_TRUE(rig.HasInput("BOOL", "Disabled"));
  // A port is found by type and name together, so the right name with the wrong type must fail.
  EXPECT_FALSE(rig.HasInput("DEC", "Disabled"));
  for (const char* b : {"Active", "Output1", "Output8"}) EXPECT_TRUE(rig.HasOutput("BOOL", b)) << b;
  for (const char* d : {"Value", "TimeToNext", "TimeToEnd", "NextStart", "NextEnd", "NextOutput"})
    EXPECT_TRUE(rig.HasOutput("DEC", d)) << d;
  EXPECT_TRUE(rig.HasOutput("STRING", "NextTitle"));
  // Output numbers run from 1 to 8; 0 and 9 are the neighbours just outside.
  EXPECT_FALSE(rig.HasOutput("BOOL", "Output9"));
  EXPECT_FALSE(rig.HasOutput("BOOL", "Output0"));
}

}  // namespace
