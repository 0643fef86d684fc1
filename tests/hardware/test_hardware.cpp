// The hardware service against the module side over a real pseudo-terminal pair, on a
// driven clock: settings synchronisation in both directions, live values, the module
// clock against NTP time, refused records, and a module whose peripheral count changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dide/serial_link.hpp"
#include "foundation/fileeeprom.hpp"
#include "hardware/hardware.hpp"
#include "hardware/master.hpp"
#include "hardware/sim/iomodule.hpp"
#include "runtime/args.hpp"
#include "tests/support/hardware_store.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/security_tools.hpp"

using namespace HardwareWire;

namespace {

constexpr uint64_t kWallBase = 1780000000000ull;  // the module's wall clock at now = 0

using Store = HardwareTestStore;

class HardwareLine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::make_unique<SecTempDir>(true);
    ASSERT_TRUE(m_Pty.Open());
  }
  void TearDown() override {
    StopController();
    StopModule();
  }

  void StartController() {
    m_Store = std::make_unique<Store>();
    ASSERT_TRUE(m_Store->Open());
    dIdeLink_Internal_InitializeSerial(&m_Link, &m_Pty.m_Serial, m_Now);
    m_Hw = std::make_unique<Hardware>();
    ASSERT_EQ(Hardware_Initialize(m_Hw.get(), m_Store->m_Fs.get(), &m_Link, m_Now), 0);
  }
  void StopController() {
    if (m_Hw) Hardware_Dispose(m_Hw.get());
    m_Hw.reset();
    Serial_Close(&m_Pty.m_Serial);
    m_Store.reset();
  }
  void StartModule(const std::string& desc, uint64_t saveTime) {
    std::vector<IOModule_Channel> channels;
    ASSERT_TRUE(IOModule_ParseKinds(desc, saveTime, &channels));
    HardwareDeviceRecord settings{};
    settings.m_SaveTime = saveTime;
    HardwareDeviceRecord_SetRelease(&settings, "stable");
    m_Module = std::make_unique<IOModule>();
    ASSERT_EQ(IOModule_Initialize(m_Module.get(), m_Pty.m_Master, channels, settings, m_Now), 0);
  }
  void StopModule() {
    if (m_Module) IOModule_Dispose(m_Module.get());
    m_Module.reset();
  }

  void Step() {
    for (int i = 0; i < 3; ++i) {
      if (m_Hw) Hardware_Work(m_Hw.get(), m_Now);
      if (m_Module) IOModule_Work(m_Module.get(), m_Now, kWallBase + m_Now);
      dide_test::SettleIo();
    }
  }
  // Runs until done() or `limit` ms have passed; true when done.
  template <typename F>
  bool RunUntil(uint64_t limit, F done, uint64_t step = 5) {
    const uint64_t end = m_Now + limit;
    while (m_Now < end) {
      Step();
      if (done()) return true;
      m_Now += step;
    }
    return done();
  }
  void Run(uint64_t ms) {
    RunUntil(ms, [] { return false; });
  }
  bool AllSynced() {
    if (!m_Hw || !m_Hw->m_DeviceSynced || m_Hw->m_PeripheralList.m_Count == 0) return false;
    for (LinkedList_Node* n = m_Hw->m_PeripheralList.m_First; n; n = n->m_Next)
      if (static_cast<Peripheral*>(n->m_Value)->m_SyncState != Peripheral_Sync_Done) return false;
    return true;
  }
  Peripheral* P(uint16_t id) { return Hardware_FindPeripheral(m_Hw.get(), id); }

  std::unique_ptr<SecTempDir> m_Dir;
  dide_test::PtyLine m_Pty;
  dIdeLink m_Link{};
  std::unique_ptr<Store> m_Store;
  std::unique_ptr<Hardware> m_Hw;
  std::unique_ptr<IOModule> m_Module;
  uint64_t m_Now = 1000;
};

// A fresh controller takes the module's count and every record; the records survive a
// restart of the controller and then agree without a change.
TEST_F(HardwareLine, FreshControllerTakesTheModuleSettings) {
  const uint64_t moduleTime = kWallBase - 5000;
  StartController();
  EXPECT_EQ(m_Hw->m_Settings.m_Peripherals, 0u);
  EXPECT_GT(m_Hw->m_Settings.m_SaveTime, 0u);
  StartModule("DI:2,DO:2,AI,AO,RTC", moduleTime);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));
  EXPECT_EQ(m_Hw->m_Settings.m_Peripherals, 7u);
  // The controller's fresh record is younger than the module's: once the count is the
  // module's, the rest goes the other way (later change wins).
  EXPECT_EQ(m_Hw->m_Settings.m_SaveTime, m_Module->m_Settings.m_SaveTime);
  ASSERT_NE(P(6), nullptr);
  EXPECT_STREQ(P(6)->m_Name, NameRTC);
  EXPECT_EQ(P(2)->m_Type, Type_DigitalOutput);
  EXPECT_EQ(P(2)->m_Direction, DirectionOutput);
  EXPECT_EQ(P(4)->m_Type, Type_AnalogInput);
  ASSERT_NE(P(4)->m_TypeData, nullptr);
  EXPECT_EQ(P(4)->m_SaveTime, moduleTime);

  StopController();
  StartController();
  EXPECT_EQ(m_Hw->m_Settings.m_Peripherals, 7u);
  ASSERT_EQ(m_Hw->m_PeripheralList.m_Count, 7);
  EXPECT_STREQ(P(3)->m_Name, "DO2");
  const uint32_t answers = m_Module->m_SyncAnswers;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Hardware: Sync device response: No change"), std::string::npos) << log;
  EXPECT_NE(log.find("Hardware.Peripheral: Sync peripheral response: No change"), std::string::npos);
  EXPECT_EQ(log.find("PIO-SAVE"), std::string::npos) << "equal records are not written again";
  EXPECT_EQ(m_Module->m_SyncAnswers - answers, 8u);
}

// Later change wins, from either side.
TEST_F(HardwareLine, LaterChangeWinsEitherWay) {
  StartController();
  StartModule("DI,AI,DO", kWallBase - 10000);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));

  // Module newer: its request is taken and answered 0.
  IOModule_Configure(m_Module.get(), 1, "Outdoor", 7, 3, kWallBase + m_Now);
  ASSERT_TRUE(RunUntil(5000, [&] { return std::strcmp(P(1)->m_Name, "Outdoor") == 0; }));
  EXPECT_EQ(P(1)->m_Option, 7);
  EXPECT_EQ(P(1)->m_TypeData->m_Lead, 3);
  EXPECT_EQ(P(1)->m_SaveTime, m_Module->m_Channels[1].m_Record.m_SaveTime);

  // Controller newer (a block changed the input type): the module takes it.
  P(1)->m_TypeData->m_Lead = 9;
  ASSERT_EQ(Peripheral_ConfigurationChanged(P(1)), 0);
  ASSERT_TRUE(RunUntil(5000, [&] { return m_Module->m_Channels[1].m_Record.m_TypeData->m_Lead == 9; }));
  EXPECT_EQ(m_Module->m_Channels[1].m_Record.m_SaveTime, P(1)->m_SaveTime);
  EXPECT_EQ(P(1)->m_SyncState, Peripheral_Sync_Done);

  // An older record from the module is answered with the controller's own (code 2).
  IOModule_Configure(m_Module.get(), 1, "Stale", -1, -1, P(1)->m_SaveTime - 1);
  ASSERT_TRUE(RunUntil(5000, [&] { return std::strcmp(m_Module->m_Channels[1].m_Record.m_Name, "Stale") == 0 &&
                                              m_Module->m_RequestOutstanding == 0; }));
  EXPECT_STREQ(P(1)->m_Name, "Outdoor");
}

// Inputs travel up and are echoed; an output change goes down and its feedback comes back.
TEST_F(HardwareLine, LiveValuesBothWays) {
  StartController();
  StartModule("DI,DO,AI,AO", kWallBase - 10000);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));

  ComValue on{};
  ComValue_SetBool(&on, 1);
  IOModule_SetValue(m_Module.get(), 0, &on);
  const uint64_t t0 = m_Now;
  ASSERT_TRUE(RunUntil(2000, [&] { return P(0)->m_RemoteValue.m_Type == ComValue_Type_BOOL && P(0)->m_RemoteValue.m_Value.boolean; }, 1));
  EXPECT_LT(m_Now - t0, 200u);
  EXPECT_EQ(ComValue_Compare(&P(0)->m_LocalValue, &on), 0) << "an input's accepted value is the report";

  ComValue level{};
  ComValue_SetDouble(&level, 42.5);
  const uint64_t t1 = m_Now;
  ASSERT_EQ(Peripheral_SetLocalValue(P(3), &level), 1);
  EXPECT_EQ(Peripheral_SetLocalValue(P(3), &level), 0) << "the same value is no change";
  ASSERT_TRUE(RunUntil(2000, [&] { return P(3)->m_RemoteValue.m_Type == ComValue_Type_DOUBLE && P(3)->m_RemoteValue.m_Value.d == 42.5; }, 1));
  EXPECT_LT(m_Now - t1, 200u);
  EXPECT_EQ(m_Module->m_Channels[3].m_Value.m_Value.d, 42.5);
  // A report for an output changes only what the module said.
  EXPECT_EQ(P(3)->m_LocalValue.m_Value.d, 42.5);

  // Every local value is repeated every 10 s.
  const uint32_t out = m_Hw->m_ValuesOut;
  Run(10500);
  EXPECT_GE(m_Hw->m_ValuesOut - out, 4u);
  EXPECT_LE(m_Hw->m_ValuesOut - out, 10u);
}

// The module clock set from NTP; the controller clock only from a fresh report, only when
// NTP failed, and never with set_clock=0.
TEST_F(HardwareLine, ClockAgainstNtp) {
  StartController();
  StartModule("DO,RTC", kWallBase - 10000);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));
  static uint64_t s_Set;
  static int s_Calls;
  s_Set = 0;
  s_Calls = 0;
  g_HardwareHost.m_SetWallClock = [](uint64_t ms) { s_Set = ms; ++s_Calls; return 0; };
  HardwareMaster master{};
  master.m_Hardware = m_Hw.get();
  Peripheral* rtc = P(1);

  // NTP 60 s ahead of the module: the module clock is set once (a repeat does not move it).
  ASSERT_TRUE(RunUntil(11000, [&] { return rtc->m_RemoteValue.m_Type == ComValue_Type_UI64; }));
  const uint64_t ntp = kWallBase + m_Now + 60000;
  testing::internal::CaptureStdout();
  HardwareMaster_ClockSync(&master, 0, ntp, m_Now, kWallBase + m_Now);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("RTC: Synced remote time to NTP time"), std::string::npos) << log;
  EXPECT_EQ(s_Calls, 0);
  ASSERT_TRUE(RunUntil(2000, [&] { return m_Module->m_Channels[1].m_LastRtcWrite == ntp; }, 1));
  const int64_t offset = m_Module->m_ClockOffsetMs;
  EXPECT_NEAR(static_cast<double>(offset), 60000.0, 200.0);
  Run(10500);  // the value is repeated; the module ignores the repeat
  EXPECT_EQ(m_Module->m_ClockOffsetMs, offset);

  struct Case {
    const char* label;
    int failed;
    const char* setClock;
    uint64_t reportAge;  // ms between the report and the callback
    int sets;
    const char* line;
  } cases[] = {
      {"NTP answered", 0, "1", 0, 0, "RTC: NTP time known, local time left alone"},
      {"NTP failed, fresh report", 1, "1", 0, 1, "RTC: Synced local time to remote time"},
      {"set_clock=0", 1, "0", 0, 0, "RTC: set_clock=0, local time left alone"},
      {"stale report", 1, "1", 15000, 0, "ms old, local time left alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Args_Dispose();
    Args_Add("set_clock", c.setClock);
    master.m_NtpSuccessAt = 0;
    s_Calls = 0;
    ComValue_SetUInt64(&rtc->m_RemoteValue, kWallBase + m_Now + 30000);  // 30 s off the controller
    rtc->m_RemoteTime = m_Now;
    testing::internal::CaptureStdout();
    HardwareMaster_ClockSync(&master, c.failed, kWallBase + m_Now + 30000, m_Now + c.reportAge,
                             kWallBase + m_Now + c.reportAge);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s_Calls, c.sets);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(rtc->m_RemoteValue.m_Type, ComValue_Type_NONE) << "a report is used once";
  }
  EXPECT_NEAR(static_cast<double>(s_Set), static_cast<double>(kWallBase + m_Now + 30000), 1.0);
  Args_Dispose();

  // Within 4 s of the module: the module is left alone; an owner elsewhere blocks the set.
  ComValue_SetUInt64(&rtc->m_RemoteValue, kWallBase + m_Now);
  rtc->m_RemoteTime = m_Now;
  ComValue before = rtc->m_LocalValue;
  testing::internal::CaptureStdout();
  HardwareMaster_ClockSync(&master, 0, kWallBase + m_Now + 3000, m_Now, kWallBase + m_Now);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ComValue_Compare(&before, &rtc->m_LocalValue), 0);
  int other = 0;
  rtc->m_Owner = &other;
  testing::internal::CaptureStdout();
  HardwareMaster_ClockSync(&master, 0, kWallBase + m_Now + 90000, m_Now, kWallBase + m_Now);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Failed to take ownership of RTC!"), std::string::npos);
  rtc->m_Owner = nullptr;
  g_HardwareHost.m_SetWallClock = nullptr;
}

// A module restarted with more or fewer peripherals: the list follows, from the end only.
TEST_F(HardwareLine, ChangedPeripheralCount) {
  StartController();
  StartModule("DI:3,DO:2", kWallBase - 20000);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));
  Peripheral* first = P(0);
  StopModule();
  StartModule("DI:3", kWallBase - 20000);  // same change time, fewer peripherals
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RunUntil(10000, [&] { return m_Hw->m_PeripheralList.m_Count == 3; }));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Hardware: Peripheral count changed from 5 to 3"), std::string::npos) << log;
  EXPECT_EQ(m_Hw->m_Settings.m_Peripherals, 3u);
  EXPECT_EQ(P(0), first) << "the first peripherals stay as they are";
  EXPECT_EQ(P(3), nullptr);
  StopModule();
  StartModule("DI:3,AO:2", kWallBase - 1000);
  ASSERT_TRUE(RunUntil(20000, [&] { return m_Hw->m_PeripheralList.m_Count == 5 && AllSynced(); }));
  EXPECT_EQ(P(4)->m_Type, Type_AnalogOutput);
  // What the controller keeps agrees after a restart.
  StopController();
  StartController();
  EXPECT_EQ(m_Hw->m_PeripheralList.m_Count, 5);
}

// A silent module is logged once, and again once it answers; requests are retried.
TEST_F(HardwareLine, SilentModule) {
  StartController();
  StartModule("DI,DO", kWallBase - 20000);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));
  m_Module->m_Silent = 1;
  testing::internal::CaptureStdout();
  Run(20000);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Hardware: Module silent for"), std::string::npos) << log;
  size_t first = log.find("Module silent");
  EXPECT_EQ(log.find("Module silent", first + 1), std::string::npos) << "logged once";
  // A configuration change made meanwhile waits and goes through once the module answers.
  ASSERT_EQ(Peripheral_ConfigurationChanged(P(1)), 0);
  Run(3000);
  m_Module->m_Silent = 0;
  testing::internal::CaptureStdout();
  const bool done = RunUntil(10000, [&] { return P(1)->m_SyncState == Peripheral_Sync_Done; });
  log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  EXPECT_NE(log.find("Hardware: Module answering again"), std::string::npos);
  EXPECT_EQ(m_Module->m_Channels[1].m_Record.m_SaveTime, P(1)->m_SaveTime);
}

// Line noise: bit flips on what the module writes; the transport's retries still bring
// every record and value across.
TEST_F(HardwareLine, LineNoise) {
  StartController();
  StartModule("DI:4,DO:4", kWallBase - 20000);
  m_Module->m_NoiseRate = 0.003;
  ASSERT_TRUE(RunUntil(60000, [&] { return AllSynced(); }));
  EXPECT_GT(m_Module->m_BitsFlipped, 3u) << "the noise reached the line";
  ComValue on{};
  ComValue_SetBool(&on, 1);
  IOModule_SetValue(m_Module.get(), 2, &on);
  // Reports repeat every 10 s: one lost to noise is made good by the next.
  ASSERT_TRUE(RunUntil(30000, [&] { return P(2)->m_RemoteValue.m_Type == ComValue_Type_BOOL && P(2)->m_RemoteValue.m_Value.boolean; }));
}

// Records from the wire or a file with a type above 10 are refused on every path.
TEST_F(HardwareLine, TypeAboveTenIsRefused) {
  StartController();
  StartModule("DI,DO", kWallBase - 20000);
  ASSERT_TRUE(RunUntil(20000, [&] { return AllSynced(); }));
  // The module offers a newer record of type 11.
  m_Module->m_Channels[0].m_Record.m_Type = 11;
  IOModule_Configure(m_Module.get(), 0, "Bad", -1, -1, kWallBase + m_Now);
  testing::internal::CaptureStdout();
  Run(3000);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Hardware.Peripheral: Peripheral_Read_Buffer: -9"), std::string::npos) << log;
  EXPECT_EQ(P(0)->m_Type, Type_DigitalInput);
  EXPECT_STRNE(P(0)->m_Name, "Bad");
  EXPECT_GT(m_Hw->m_Refused, 0u);

  // A stored file of type 11 is refused at load and rewritten empty.
  uint8_t record[] = {PeripheralVersion, 0, 0, 0, 0, 0, 0, 0, 1, 11, 1, 1, 0, 'X', 0};
  ASSERT_EQ(HWFS_ReplaceFile(m_Store->m_Fs.get(), "/PIO/1.pio", record, sizeof record), 0);
  Peripheral p{};
  Peripheral_Initialize(&p, m_Hw.get(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Peripheral_Load(&p), -4);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Hardware.Peripheral: PIO: /PIO/1.pio > Invalid type: 11"), std::string::npos) << log;
  Peripheral_Dispose(&p);
}

// Record codecs: every field that can be missing fails with its own code; a round trip
// keeps every byte.
TEST(HardwareRecords, PeripheralRecordCodes) {
  Peripheral p{};
  Peripheral_Initialize(&p, nullptr, 3);
  ASSERT_EQ(Peripheral_SetupType(&p, Type_DigitalInput, nullptr), 0);
  p.m_Type = Type_DigitalInput;
  p.m_SaveTime = 0x0102030405060708ull;
  p.m_Channel = 4;
  p.m_Direction = DirectionInput;
  p.m_Option = 9;
  std::strcpy(p.m_Name, "Window contact");
  p.m_TypeData->m_Lead = 2;
  for (int i = 0; i < 4; ++i) p.m_TypeData->m_Words[i] = 0x1111111111111111ull * (i + 1);
  uint8_t bytes[PeripheralRecordMax];
  Buffer b{};
  Buffer_Attach(&b, bytes, sizeof bytes, 0);
  ASSERT_EQ(Peripheral_WriteRecord(&p, &b), 0);
  const uint32_t full = b.m_DataSize;
  EXPECT_EQ(full, 13u + 15u + 34u);
  struct Cut {
    uint32_t length;
    int code;
  } cuts[] = {{0, -2}, {1, -3}, {8, -3}, {9, -4}, {10, -5}, {11, -6}, {12, -7}, {13, -8}, {27, -8}};
  for (const Cut& c : cuts) {
    Buffer r{};
    Buffer_Attach(&r, bytes, sizeof bytes, c.length);
    Peripheral_Header h{};
    EXPECT_EQ(Peripheral_ReadRecord(&r, &h), c.code) << c.length;
  }
  Buffer r{};
  Buffer_Attach(&r, bytes, sizeof bytes, full);
  Peripheral_Header h{};
  ASSERT_EQ(Peripheral_ReadRecord(&r, &h), 0);
  Peripheral q{};
  Peripheral_Initialize(&q, nullptr, 3);
  ASSERT_EQ(Peripheral_TakeRecord(&q, &h, &r), 0);
  uint8_t again[PeripheralRecordMax];
  Buffer b2{};
  Buffer_Attach(&b2, again, sizeof again, 0);
  ASSERT_EQ(Peripheral_WriteRecord(&q, &b2), 0);
  ASSERT_EQ(b2.m_DataSize, full);
  EXPECT_EQ(std::memcmp(bytes, again, full), 0);
  bytes[9] = 11;
  Buffer bad{};
  Buffer_Attach(&bad, bytes, sizeof bytes, full);
  EXPECT_EQ(Peripheral_ReadRecord(&bad, &h), -9);
  EXPECT_EQ(Peripheral_SetupType(&q, 11, nullptr), -1);
  EXPECT_EQ(q.m_Type, Type_DigitalInput) << "a refused type changes nothing";
  // Type data of another version is refused; the RGB reader refuses any but 1 as empty.
  uint8_t v2[] = {2, 0};
  Buffer t{};
  Buffer_Attach(&t, v2, sizeof v2, sizeof v2);
  EXPECT_EQ(Peripheral_Functions_Read[Type_DigitalInput](&q, &t), -2);
  Peripheral_Dispose(&p);
  Peripheral_Dispose(&q);
}

TEST(HardwareRecords, DeviceRecordCodes) {
  HardwareDeviceRecord d{};
  d.m_SaveTime = 77;
  d.m_Peripherals = 8;
  d.m_FWTarget = 0x10203;
  std::memset(d.m_FWRelease, 'x', sizeof d.m_FWRelease);  // 17 bytes without a NUL
  uint8_t bytes[40];
  Buffer b{};
  Buffer_Attach(&b, bytes, sizeof bytes, 0);
  ASSERT_EQ(HardwareDeviceRecord_Write(&d, &b), 0);
  ASSERT_EQ(b.m_DataSize, DeviceRecordSize);
  struct Cut {
    uint32_t length;
    int code;
  } cuts[] = {{0, -1}, {1, -3}, {9, -4}, {11, -5}, {15, -6}, {31, -6}};
  for (const Cut& c : cuts) {
    Buffer r{};
    Buffer_Attach(&r, bytes, sizeof bytes, c.length);
    HardwareDeviceRecord out{};
    EXPECT_EQ(HardwareDeviceRecord_Read(&r, &out), c.code) << c.length;
  }
  bytes[31] = 'y';  // a writer that did not terminate the release
  Buffer r{};
  Buffer_Attach(&r, bytes, sizeof bytes, DeviceRecordSize);
  HardwareDeviceRecord out{};
  ASSERT_EQ(HardwareDeviceRecord_Read(&r, &out), 0);
  EXPECT_EQ(std::strlen(out.m_FWRelease), 16u);
  EXPECT_EQ(out.m_Peripherals, 8u);
  bytes[0] = 3;
  Buffer v{};
  Buffer_Attach(&v, bytes, sizeof bytes, DeviceRecordSize);
  EXPECT_EQ(HardwareDeviceRecord_Read(&v, &out), -2);
}

}  // namespace

#include "tests/support/dide_stacks.hpp"

namespace {

dIdeDevice* g_DiscoverDevice = nullptr;
std::vector<uint8_t> g_DiscoverAnswer;
int g_DiscoverAnswers = 0;

int OnDiscoverAnswer(void*, int event, ComMessage*, ComMessage* related, uint64_t) {
  if (event != ComMessage_Event_RESPONSE || related == nullptr) return 0;
  g_DiscoverAnswer.assign(related->body.m_ReadPtr, related->body.m_ReadPtr + related->body.m_BytesLeft);
  ++g_DiscoverAnswers;
  return 1;
}

// Another controller's "Discover" on the session "Hardware"/1 of the cloud device: the
// answer carries version 1, the 16-byte identity, the name and the area.
TEST(HardwareDiscovery, AnswersWithIdentityNameAndArea) {
  ComValue net{}, idA{}, idB{};
  ComValue_SetString(&net, "N", 0);
  ComValue_SetUInt8(&idA, 1);
  ComValue_SetUInt8(&idB, 2);
  dide_test::StackPair pair(dide_test::LineKind::Pty, net, idA, idB);
  if (!pair.Ready()) GTEST_SKIP() << "no pty";
  g_DiscoverDevice = pair.A().m_Device;
  g_HardwareHost.m_OpenCloudSession = [](const char* uuid, const ComValue* f, const ComValue* c, void** handle) {
    dIdeSession* s = nullptr;
    dIdeDevice_CreateSession(g_DiscoverDevice, uuid, f, c, nullptr, &s);
    *handle = s;
    return s;
  };
  g_HardwareHost.m_CloseCloudSession = [](void* h) { dIdeSession_Dispose(static_cast<dIdeSession*>(h)); };
  g_HardwareHost.m_ConfigString = [](const char* key) -> const char* {
    return std::strcmp(key, "name") == 0 ? "Boiler room" : "Cellar";
  };
  g_HardwareHost.m_Identity = [](uint8_t out[16]) { std::memset(out, 0xA5, 16); };
  HardwareMaster master{};
  ASSERT_EQ(HardwareMaster_Initialize(&master, nullptr), 0);
  ASSERT_NE(master.m_Session, nullptr);

  ComValue function{}, channel{};
  ComValue_SetString(&function, DiscoverFunction, 0);
  ComValue_SetUInt8(&channel, DiscoverChannel);
  dIdeSession* asker = nullptr;
  ASSERT_EQ(dIdeDevice_CreateSession(pair.B().m_Device, nullptr, &function, &channel, nullptr, &asker), 0);
  struct Case {
    const char* method;
    uint8_t version;
    int answered;
  } cases[] = {{"Discover", 1, 1}, {"Discover", 2, 0}, {"Other", 1, 0}};
  uint64_t now = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.version));
    g_DiscoverAnswers = 0;
    g_DiscoverAnswer.clear();
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeSession_CreateMessage(asker, nullptr, ComMessage_Type_Request, c.method, 1, &m), 0);
    Buffer_AddUInt8(&m->body, c.version);
    ASSERT_EQ(dIdeSession_SendMessage(asker, m, 1000, 1, OnDiscoverAnswer, nullptr), 0);
    testing::internal::CaptureStdout();
    now = pair.RunUntil(now, now + 1500, [] { return g_DiscoverAnswers > 0; });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_DiscoverAnswers, c.answered);
  }
  EXPECT_EQ(master.m_Discovers, 1u);
  // Answer of the first case.
  g_DiscoverAnswers = 0;
  ComMessage* m = nullptr;
  ASSERT_EQ(dIdeSession_CreateMessage(asker, nullptr, ComMessage_Type_Request, "Discover", 1, &m), 0);
  Buffer_AddUInt8(&m->body, 1);
  ASSERT_EQ(dIdeSession_SendMessage(asker, m, 1000, 1, OnDiscoverAnswer, nullptr), 0);
  now = pair.RunUntil(now, now + 1500, [] { return g_DiscoverAnswers > 0; });
  std::vector<uint8_t> want = {1};
  want.insert(want.end(), 16, 0xA5);
  for (const char* t : {"Boiler room", "Cellar"}) want.insert(want.end(), t, t + std::strlen(t) + 1);
  EXPECT_EQ(g_DiscoverAnswer, want);
  dIdeSession_Dispose(asker);
  HardwareMaster_Dispose(&master);
  g_HardwareHost = Hardware_Host{};
}

}  // namespace
