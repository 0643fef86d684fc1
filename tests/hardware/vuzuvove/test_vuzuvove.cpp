// VuzuvOve line: the controller's service against simulated devices on a pseudo-terminal.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "dide/serial_link.hpp"
#include "foundation/md5.hpp"
#include "hardware/vuzuvove/sim.hpp"
#include "hardware/vuzuvove/vuzuvove.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/security_tools.hpp"
#include "virtual/virtual.hpp"

namespace fs = std::filesystem;

namespace {

// The context is the address of the fixture's m_Wall, so each reading gives the value that
// RunUntil has advanced it to and real time plays no part.
uint64_t TestClock(void* context) { return *static_cast<uint64_t*>(context); }

ComValue Bool(bool b) {
  ComValue v{};
  ComValue_SetBool(&v, b ? 1 : 0);
  return v;
}

ComValue Str(const std::string& s) {
  ComValue v{};
  ComValue_SetString(&v, s.c_str(), 0);
  return v;
}

// Runs the controller (m_V) and the simulator (m_Sim) on the two ends of one pseudo-terminal in a
// single thread. Neither side moves by itself: a test changes state directly, then calls RunUntil,
// which works both sides and advances the simulated clocks.
class VuzuvOveLine : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = std::make_unique<SecTempDir>(true);
    ASSERT_TRUE(m_Pty.Open());
    ASSERT_EQ(VirtualManager_Open(&m_Vm, nullptr, nullptr), 0);
    ASSERT_EQ(VuzuvOveSim_Initialize(&m_Sim, m_Pty.m_Master, m_Now), 0);
    StartController();
  }
  // The controller goes first because it was given pointers to m_Vm and m_Link, and the link to
  // the serial port, so these must outlive it.
  void TearDown() override {
    StopController();
    VuzuvOveSim_Dispose(&m_Sim);
    VirtualManager_Dispose(&m_Vm);
  }
  // Also called in the middle of a test, after StopController, to imitate a restart. m_Sim and
  // m_Vm carry over, while the controller object is new and has only what VuzuvOve_Initialize
  // gives it.
  void StartController() {
    dIdeLink_Internal_InitializeSerial(&m_Link, &m_Pty.m_Serial, m_Now);
    ComValue id{}, identifier{};
    const uint8_t me[16] = {0x50, 0x46, 0x93, 0x27, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    ComValue_SetUUID(&id, me);
    identifier = Str("controller-1");
    m_V = std::make_unique<VuzuvOve>();
    ASSERT_EQ(VuzuvOve_Initialize(m_V.get(), nullptr, &m_Link, &id, &identifier, &m_Vm, m_Now), 0);
    // Set after VuzuvOve_Initialize returns, so m_Wall is the time source only from here on, and
    // has to be set again for each new controller.
    m_V->m_Clock = TestClock;
    m_V->m_ClockContext = &m_Wall;
  }
  // Disposes the controller before freeing it, and closes the port last because the link still
  // refers to it until then. Without a controller only the port is closed, so TearDown can follow
  // a test that has already stopped it.
  void StopController() {
    if (m_V) VuzuvOve_Dispose(m_V.get());
    m_V.reset();
    Serial_Close(&m_Pty.m_Serial);
  }
  // Three rounds at the same m_Now let a message and its answer cross the line without simulated
  // time passing. The simulator runs even when there is no controller.
  void Step() {
    for (int i = 0; i < 3; ++i) {
      if (m_V) VuzuvOve_Work(m_V.get(), m_Now);
      VuzuvOveSim_Work(&m_Sim, m_Now);
      dide_test::SettleIo();
    }
  }
  // Tests done() after each Step and before the clocks move, so on success m_Now stays at the
  // moment the condition was met. With limit 5000 and step 10 there are at most 500 steps, from
  // m_Now 1000 to 5990, then one last check. A done() that returns false simply lets the time
  // pass.
  template <typename F>
  bool RunUntil(uint64_t limit, F done, uint64_t step = 10) {
    const uint64_t end = m_Now + limit;
    while (m_Now < end) {
      Step();
      if (done()) return true;
      m_Now += step;
      // The wall clock moves in step with m_Now, so periods measured on either one agree.
      m_Wall += step;
    }
    return done();
  }
  // The id is built from n, so devices in one test need different n to count as separate devices.
  VuzuvOveSim_Device* AddDevice(uint32_t n, uint32_t peripherals) {
    ComValue id{};
    VuzuvOveSim_DeviceId(7, n, &id);
    return VuzuvOveSim_AddDevice(&m_Sim, &id, "VZ-RELAY", "A", 7, n, peripherals);
  }
  // Looks the device up on each call. A pointer kept from before StopController would point into
  // the disposed controller.
  VuzuvOveDevice* Controller(VuzuvOveSim_Device* d) { return VuzuvOve_FindDevice(m_V.get(), &d->m_Id); }
  // Null means that the controller lacks either the device or the peripheral. n indexes the
  // simulator's own list, so it must be below the count given to AddDevice.
  VuzuvOvePeripheral* Peripheral(VuzuvOveSim_Device* d, uint32_t n) {
    VuzuvOveDevice* c = Controller(d);
    return c ? VuzuvOveDevice_FindPeripheral(c, d->m_Peripherals[n].m_Uuid) : nullptr;
  }
  std::string FileOf(VuzuvOveSim_Device* d) {
    char text[300];
    ComValue_Format(&d->m_Id, text, sizeof text);
    return std::string(VuzuvOve_Folder) + "/" + text + ".json";
  }

  std::unique_ptr<SecTempDir> m_Dir;
  dide_test::PtyLine m_Pty;
  dIdeLink m_Link{};
  VirtualManager m_Vm{};
  VuzuvOveSim m_Sim{};
  std::unique_ptr<VuzuvOve> m_V;
  uint64_t m_Now = 1000;
  uint64_t m_Wall = 1700000000000ull;
};

TEST_F(VuzuvOveLine, BindCreatesFileAndVirtualDeviceThenAnswersKnown) {
  LogCapture log;
  VuzuvOveSim_Device* d = AddDevice(1, 3);
  // Index 2 is the last of the three peripherals.
  ASSERT_TRUE(RunUntil(5000, [&] { return d->m_Bound && Peripheral(d, 2) != nullptr; }));
  EXPECT_EQ(d->m_Known, 0);
  ASSERT_TRUE(fs::exists(FileOf(d)));
  // The virtual device is named by the MD5 of the remote's text.
  char remote[300];
  ComValue_Format(&d->m_Id, remote, sizeof remote);
  uint8_t digest[16];
  // The hash covers the text without its terminating zero.
  MD5_Hash(remote, std::strlen(remote), digest);
  VuzuvOveDevice* c = Controller(d);
  ASSERT_NE(c->m_VirtualDevice, nullptr);
  EXPECT_EQ(std::memcmp(c->m_VirtualDevice->m_Uuid, digest, 16), 0);
  EXPECT_STREQ(json_string_value(json_object_get(c->m_VirtualDevice->m_Data, "model")), "VZ-RELAY");
  // One point per peripheral, unique names, direction by the index parity.
  const char* names[] = {"Output", "Output2", "Output3"};
  for (uint32_t i = 0; i < 3; ++i) {
    VuzuvOvePeripheral* p = Peripheral(d, i);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->m_Point, nullptr);
    EXPECT_STREQ(p->m_Point->m_Name, names[i]);
    EXPECT_EQ(p->m_Point->m_Direction, i % 2 == 0 ? VirtualPoint_Push : VirtualPoint_Pull);
  }
  // A new peripheral saves the file at once: all three are in it.
  ASSERT_TRUE(RunUntil(2000, [&] {
    // While the file can't be read or parsed, j is null; jansson then reports an array size of 0
    // and ignores the decref, so the poll just tries again.
    json_t* j = json_load_file(FileOf(d).c_str(), 0, nullptr);
    size_t n = json_array_size(json_object_get(j, "peripherals"));
    json_decref(j);
    return n == 3;
  }));
  // Makes the simulated device bind a second time. The controller must now answer that it knows
  // the device and reuse its entry, so the count stays at 1.
  d->m_Bound = 0;
  d->m_NextBind = 0;
  ASSERT_TRUE(RunUntil(3000, [&] { return d->m_Bound != 0; }));
  EXPECT_EQ(d->m_Known, 1);
  EXPECT_EQ(m_V->m_Devices.m_Count, 1);
}

TEST_F(VuzuvOveLine, ValuesFlowBothWaysAndSurviveARestart) {
  VuzuvOveSim_Device* d = AddDevice(2, 2);
  ASSERT_TRUE(RunUntil(5000, [&] { return Peripheral(d, 1) != nullptr; }));
  // Device to controller: the even peripheral's point shows the device's value.
  ComValue on = Bool(true);
  VuzuvOveSim_SetValue(d, 0, &on);
  ASSERT_TRUE(RunUntil(3000, [&] {
    VuzuvOvePeripheral* p = Peripheral(d, 0);
    return p->m_Point->m_Value.m_Type == ComValue_Type_BOOL && p->m_Point->m_Value.m_Value.boolean == 1;
  }));
  EXPECT_EQ(Peripheral(d, 0)->m_RemoteValue.m_Value.boolean, 1);
  // The controller's copy of a device-driven peripheral follows it, so the two agree.
  ASSERT_TRUE(RunUntil(3000, [&] { return !Peripheral(d, 0)->m_Dirty; }));
  EXPECT_EQ(Peripheral(d, 0)->m_LocalValue.m_Value.boolean, 1);
  // Controller to device: a value delivered to the odd (pulling) point reaches the device.
  EXPECT_EQ(VirtualPoint_ReceivedValue(Peripheral(d, 1)->m_Point, &on), VirtualPoint_Received_Taken);
  ASSERT_TRUE(RunUntil(5000, [&] { return d->m_Peripherals[1].m_Local.m_Value.boolean == 1; }));
  EXPECT_EQ(Peripheral(d, 1)->m_LocalValue.m_Value.boolean, 1);
  // Values persist: a forced save, a restart, and the device and its values come back from the file.
  VuzuvOveDevice_Save(Controller(d), 1);
  StopController();
  StartController();
  // No Step runs after the restart, so nothing has come over the line and these values can only
  // come from the file.
  ASSERT_NE(Controller(d), nullptr);
  ASSERT_NE(Peripheral(d, 1), nullptr);
  EXPECT_EQ(Peripheral(d, 1)->m_LocalValue.m_Type, ComValue_Type_BOOL);
  EXPECT_EQ(Peripheral(d, 1)->m_LocalValue.m_Value.boolean, 1);
  EXPECT_EQ(Peripheral(d, 0)->m_RemoteValue.m_Value.boolean, 1);
}

TEST_F(VuzuvOveLine, UnpluggedDeviceGetsTheValueWhenBack) {
  VuzuvOveSim_Device* d = AddDevice(3, 2);
  ASSERT_TRUE(RunUntil(5000, [&] { return Peripheral(d, 1) != nullptr; }));
  // Starts from an agreed state, so the value set below is the only difference left to deliver.
  ASSERT_TRUE(RunUntil(3000, [&] { return !Peripheral(d, 1)->m_Dirty; }));
  m_Sim.m_Unplugged = 1;
  ComValue on = Bool(true);
  VirtualPoint_ReceivedValue(Peripheral(d, 1)->m_Point, &on);
  // Four seconds pass with the line unplugged; the result is ignored because the condition can't
  // come true.
  RunUntil(4000, [] { return false; });
  EXPECT_EQ(d->m_Peripherals[1].m_Local.m_Value.boolean, 0);
  m_Sim.m_Unplugged = 0;
  // The controller keeps sending while the device's report disagrees.
  ASSERT_TRUE(RunUntil(5000, [&] { return d->m_Peripherals[1].m_Local.m_Value.boolean == 1; }));
  ASSERT_TRUE(RunUntil(3000, [&] { return Peripheral(d, 1)->m_RemoteValue.m_Value.boolean == 1; }));
}

TEST_F(VuzuvOveLine, SixtyFifthDeviceIsRefused) {
  LogCapture log;
  for (uint32_t i = 0; i < VuzuvOve_MaxDevices + 1; ++i) ASSERT_NE(AddDevice(100 + i, 1), nullptr);
  auto bound = [&] {
    int n = 0;
    for (VuzuvOveSim_Device* d : m_Sim.m_Devices) n += d->m_Bound;
    return n;
  };
  // The result is not asserted, so on a timeout the checks below show which number is off. The
  // coarser step of 20 makes this at most 1500 steps.
  RunUntil(30000, [&] { return bound() == static_cast<int>(VuzuvOve_MaxDevices) && m_V->m_BindsRefused > 0; }, 20);
  EXPECT_EQ(m_V->m_Devices.m_Count, static_cast<int>(VuzuvOve_MaxDevices));
  EXPECT_NE(log.Text().find("VuzuvOve: device refused, 64 devices on the line"), std::string::npos);
  int files = 0;
  for (auto& e : fs::directory_iterator(VuzuvOve_Folder)) files += e.path().extension() == ".json";
  EXPECT_EQ(bound(), static_cast<int>(VuzuvOve_MaxDevices));
  EXPECT_EQ(files, static_cast<int>(VuzuvOve_MaxDevices));
}

TEST_F(VuzuvOveLine, HostileBindSourcesNameNoFile) {
  // Each text holds a slash, two dots in a row or a control character. In the fourth, the hex
  // escape ends at 01 because y is not a hex digit.
  const std::string hostile[] = {"../escape", "a/b", "..", std::string("x\x01y"), "/etc/passwd", "tab\there"};
  for (const std::string& s : hostile) {
    ComValue id = Str(s);
    ASSERT_NE(VuzuvOveSim_AddDevice(&m_Sim, &id, "VZ", "A", 9, 0, 1), nullptr);
  }
  ComValue good = Str("plain-device");
  VuzuvOveSim_Device* ok = VuzuvOveSim_AddDevice(&m_Sim, &good, "VZ", "A", 9, 1, 1);
  // At least, not exactly, since a refused device may try to bind again and be counted twice.
  ASSERT_TRUE(RunUntil(5000, [&] { return ok->m_Bound && m_V->m_BindsRefused >= std::size(hostile); }));
  EXPECT_EQ(m_V->m_Devices.m_Count, 1);
  for (VuzuvOveSim_Device* d : m_Sim.m_Devices)
    if (d != ok) {
      EXPECT_EQ(d->m_Bound, 0);
    }
  EXPECT_FALSE(fs::exists("escape.json"));
  EXPECT_FALSE(fs::exists("b.json"));
  EXPECT_TRUE(fs::exists(std::string(VuzuvOve_Folder) + "/STRING(plain-device).json"));
  int entries = 0;
  // Recursive, so a file placed in a subdirectory, as "a/b" could cause, would be counted too.
  for (auto& e : fs::recursive_directory_iterator(VuzuvOve_Folder)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(VuzuvOveLine, PeripheralsPerDeviceAreCapped) {
  VuzuvOveSim_Device* d = AddDevice(4, VuzuvOveDevice_MaxPeripherals + 1);
  RunUntil(10000, [&] {
    VuzuvOveDevice* c = Controller(d);
    return c && c->m_Peripherals.m_Count == static_cast<int>(VuzuvOveDevice_MaxPeripherals) && m_Sim.m_ValuesOut > VuzuvOveDevice_MaxPeripherals;
  });
  ASSERT_NE(Controller(d), nullptr);
  EXPECT_GT(m_Sim.m_ValuesOut, VuzuvOveDevice_MaxPeripherals);
  // Gives the peripheral above the cap more time to appear before the count is checked again.
  RunUntil(500, [] { return false; });
  EXPECT_EQ(Controller(d)->m_Peripherals.m_Count, static_cast<int>(VuzuvOveDevice_MaxPeripherals));
  EXPECT_EQ(Peripheral(d, VuzuvOveDevice_MaxPeripherals), nullptr);
  // The first point is plain "Output" and numbering starts at 2, so index 63 is "Output64".
  EXPECT_STREQ(Peripheral(d, 63)->m_Point->m_Name, "Output64");
}

TEST_F(VuzuvOveLine, ChangesWithinAMinuteAreWrittenOnce) {
  VuzuvOveSim_Device* d = AddDevice(5, 2);
  // Waits out the save caused by the new peripherals, so that m_Saves is a steady baseline.
  ASSERT_TRUE(RunUntil(5000, [&] { return Peripheral(d, 1) != nullptr && !Controller(d)->m_SavePending; }));
  VuzuvOveDevice* c = Controller(d);
  const uint32_t before = c->m_Saves;
  ComValue on = Bool(true), off = Bool(false);
  // No Step runs between the two changes, so both fall into the same pending save.
  VuzuvOvePeripheral_SetLocalValue(Peripheral(d, 1), &on);
  VuzuvOvePeripheral_SetLocalValue(Peripheral(d, 1), &off);
  EXPECT_TRUE(c->m_SavePending);
  EXPECT_EQ(c->m_Saves, before);
  RunUntil(VuzuvOveDevice_SavePeriodMs + 1000, [&] { return c->m_Saves > before; }, 50);
  EXPECT_EQ(c->m_Saves, before + 1);
  EXPECT_FALSE(c->m_SavePending);
}

TEST_F(VuzuvOveLine, AgreeingPeripheralsAreStillSentOnceAMinute) {
  VuzuvOveSim_Device* d = AddDevice(6, 2);
  ASSERT_TRUE(RunUntil(5000, [&] { return Peripheral(d, 1) != nullptr && !Peripheral(d, 0)->m_Dirty && !Peripheral(d, 1)->m_Dirty; }));
  // Lets messages still under way finish before the baseline is taken.
  RunUntil(2000, [] { return false; });
  const uint32_t before = m_V->m_ValuesOut;
  RunUntil(VuzuvOvePeripheral_RefreshMs + 2000, [] { return false; }, 50);
  // Each of the two goes out once for the minute (an answer to the device's own refresh
  // may add one more each), never at the one-second pace of a dirty value.
  EXPECT_GE(m_V->m_ValuesOut - before, 2u);
  // Two values resent every second for a minute would give about 120, far above this bound.
  EXPECT_LE(m_V->m_ValuesOut - before, 6u);
}

TEST_F(VuzuvOveLine, CorruptFileIsSetAsideAndRewritten) {
  // The damaged file must be in the folder before VuzuvOve_Initialize runs, as that is where it is
  // found.
  StopController();
  fs::create_directories(VuzuvOve_Folder);
  const std::string file = std::string(VuzuvOve_Folder) + "/STRING(old).json";
  { FILE* f = std::fopen(file.c_str(), "w"); std::fputs("{not json", f); std::fclose(f); }
  StartController();
  EXPECT_TRUE(fs::exists(file + ".bad"));
  json_t* j = json_load_file(file.c_str(), 0, nullptr);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(json_integer_value(json_object_get(j, "version")), 1);
  json_decref(j);
}

TEST(VuzuvOveWire, MalformedPeripheralBodiesAreRefused) {
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ComValue a = Bool(true), b = Bool(false);
  uint8_t good[64];
  Buffer w{};
  Buffer_Attach(&w, good, sizeof good, 0);
  ASSERT_EQ(VuzuvOve_WritePeripheralBody(&w, uuid, &a, &b), 0);
  const uint32_t n = w.m_DataSize;
  // A value of -1 leaves the bytes intact; otherwise it replaces the byte at offset "at". The
  // version is byte 0 and the uuid bytes 1 to 16, so a length of 10 ends inside the uuid and
  // offset 17 is the first byte after it.
  struct Case { const char* name; uint32_t at; int value; uint32_t length; int expect; };
  const Case cases[] = {
      {"intact", 0, -1, n, 0},       {"version 2", 0, 2, n, -1},    {"short uuid", 0, -1, 10, -1},
      {"marker 0", 17, 0, n, -1},    {"marker 2", 18, 2, n, -1},    {"no remote", 0, -1, n - 1, -1},
      {"empty", 0, -1, 0, -1},
  };
  for (const Case& c : cases) {
    uint8_t bytes[64];
    // Copies the whole body even for the shortened cases, so a reader that ignored the length
    // would find valid bytes, return 0 and fail the test.
    std::memcpy(bytes, good, n);
    if (c.value >= 0) bytes[c.at] = static_cast<uint8_t>(c.value);
    Buffer r{};
    Buffer_Attach(&r, bytes, sizeof bytes, c.length);
    uint8_t out[16];
    ComValue l{}, rv{};
    EXPECT_EQ(VuzuvOve_ReadPeripheralBody(&r, out, &l, &rv), c.expect) << c.name;
  }
}

// A single dot is accepted, but two in a row are refused even inside a name, as in "x..y".
TEST(VuzuvOveWire, NameUsable) {
  EXPECT_EQ(VuzuvOve_NameUsable("UUID(767a0700-0000-4000-8000-000001000000)"), 1);
  EXPECT_EQ(VuzuvOve_NameUsable("STRING(a.b)"), 1);
  for (const char* bad : {"", "a/b", "..", "x..y", "a\nb", "\x7f"}) EXPECT_EQ(VuzuvOve_NameUsable(bad), 0) << bad;
}

}  // namespace
