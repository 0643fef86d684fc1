// The ModbusMaster block: value formats both ways as tables, then whole applications
// (SerialCarrier -> ModbusRTU -> ModbusMaster blocks) against a libmodbus slave and a
// responder of our own that answers wrongly on purpose.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fieldbus/library.hpp"
#include "fieldbus/modbus_wire.hpp"
#include "fieldbus/modbusmaster.hpp"
#include "fieldbus/modbusrtu.hpp"
#include "fieldbus_fixture.hpp"
#include "foundation/clock.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/modbus_peers.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using blocks_test::BlockRig;
using blocks_test::TempBase;
using namespace ModbusWire;

// The block's "Function" constant names what it reads.
constexpr uint8_t kCoils = ReadCoils;
constexpr uint8_t kDiscreteInputs = ReadDiscreteInputs;
constexpr uint8_t kHolding = ReadHoldingRegisters;
constexpr uint8_t kInputRegisters = ReadInputRegisters;

// Builds a block by hand, without a document or a link. The braces zero every field not set below.
// The fixed address 0x0010 is why the write bodies expected further down start with 00 10.
LogicsModbusMaster Master(uint8_t function, uint8_t count, uint8_t format, bool little = false, double scale = 1,
                          double offset = 0) {
  LogicsModbusMaster m{};
  m.m_Slave = 1;
  m.m_Function = function;
  m.m_Address = 0x0010;
  m.m_Count = count;
  m.m_Format = format;
  m.m_LittleWordOrder = little ? 1 : 0;
  m.m_Scale = scale;
  m.m_Offset = offset;
  return m;
}

// Count is a number of values, not registers: two f32 values need four registers, so the byte
// count is 8. Bits are taken from the lowest up, so 0x49 (binary 01001001) gives coils 0, 3 and 6.
// In the scaled case 0x01F4 is 500, and 500 * 0.1 - 40 = 10. With little word order the words 0001
// 0002 become 0x00020001 = 131073.
TEST(ModbusMasterValues, ReadAnswersDecodeByFormat) {
  struct Case {
    const char* name;
    LogicsModbusMaster m;
    Bytes body;  // byte count and data
    std::vector<double> values;
  };
  // 1.5f = 0x3FC00000, -2.25f = 0xC0100000.
  const Case cases[] = {
      {"u16", Master(kHolding, 2, ModbusMaster_U16), {4, 0x00, 0x2A, 0xFF, 0xFF}, {42, 65535}},
      {"s16 negative", Master(kHolding, 2, ModbusMaster_S16), {4, 0xFF, 0x9C, 0x7F, 0xFF}, {-100, 32767}},
      {"u32 big", Master(kInputRegisters, 1, ModbusMaster_U32), {4, 0x00, 0x01, 0x00, 0x02}, {65538}},
      {"u32 little", Master(kInputRegisters, 1, ModbusMaster_U32, true), {4, 0x00, 0x01, 0x00, 0x02}, {131073}},
      {"s32 negative", Master(kHolding, 1, ModbusMaster_S32), {4, 0xFF, 0xFF, 0xFF, 0xFE}, {-2}},
      {"f32 big", Master(kHolding, 2, ModbusMaster_F32), {8, 0x3F, 0xC0, 0x00, 0x00, 0xC0, 0x10, 0x00, 0x00}, {1.5, -2.25}},
      {"f32 little", Master(kHolding, 1, ModbusMaster_F32, true), {4, 0x00, 0x00, 0x3F, 0xC0}, {1.5}},
      {"scale and offset", Master(kHolding, 1, ModbusMaster_S16, false, 0.1, -40), {2, 0x01, 0xF4}, {10}},
      {"coils", Master(kCoils, 8, 0), {1, 0x49}, {1, 0, 0, 1, 0, 0, 1, 0}},
      {"discrete inputs", Master(kDiscreteInputs, 8, 0), {1, 0x80}, {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  // Each case is taken by value because decoding writes its results into the block's m_Value, and
  // the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ModbusMaster_DecodeRead(&c.m, c.body.data(), static_cast<uint32_t>(c.body.size())), 0);
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_DOUBLE_EQ(c.m.m_Value[i], c.values[i]) << i;
  }
  // A byte count that does not match the request, or a body shorter than it says.
  LogicsModbusMaster m = Master(kHolding, 2, ModbusMaster_U16);
  // Two u16 values need a byte count of 4. The first body is consistent in itself but says 2; the
  // second says 4 yet carries only two data bytes. An empty body with a null pointer is refused as
  // well.
  const Bytes wrongCount = {2, 0x00, 0x2A};
  const Bytes shortBody = {4, 0x00, 0x2A};
  EXPECT_EQ(ModbusMaster_DecodeRead(&m, wrongCount.data(), 3), -1);
  EXPECT_EQ(ModbusMaster_DecodeRead(&m, shortBody.data(), 3), -1);
  EXPECT_EQ(ModbusMaster_DecodeRead(&m, nullptr, 0), -1);
}

// Writing undoes the scale: -1 with a scale of 0.5 goes out as -2, which is 0xFFFE. The function
// follows the number of registers or coils, not of values, so a single f32 or s32 already needs
// the multiple write, with quantity 2 and byte count 4. Coils 1, 0, 1 pack into bits 0 and 2,
// giving 0x05.
TEST(ModbusMasterValues, WritesEncodeByFunctionAndFormat) {
  struct Case {
    const char* name;
    LogicsModbusMaster m;
    std::vector<double> values;
    uint8_t function;
    Bytes body;
  };
  const Case cases[] = {
      {"one holding register", Master(kHolding, 1, ModbusMaster_U16), {513}, WriteSingleRegister, {0x00, 0x10, 0x02, 0x01}},
      {"negative s16, scaled", Master(kHolding, 1, ModbusMaster_S16, false, 0.5), {-1}, WriteSingleRegister, {0x00, 0x10, 0xFF, 0xFE}},
      {"saturated u16", Master(kHolding, 1, ModbusMaster_U16), {1e9}, WriteSingleRegister, {0x00, 0x10, 0xFF, 0xFF}},
      {"NaN writes 0", Master(kHolding, 1, ModbusMaster_U16), {NAN}, WriteSingleRegister, {0x00, 0x10, 0x00, 0x00}},
      {"two registers", Master(kHolding, 2, ModbusMaster_U16), {1, 2}, WriteMultipleRegisters,
       {0x00, 0x10, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02}},
      {"f32 little", Master(kHolding, 1, ModbusMaster_F32, true), {1.5}, WriteMultipleRegisters, {0x00, 0x10, 0x00, 0x02, 0x04, 0x00, 0x00, 0x3F, 0xC0}},
      {"s32 big", Master(kHolding, 1, ModbusMaster_S32), {-2}, WriteMultipleRegisters, {0x00, 0x10, 0x00, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"one coil", Master(kCoils, 1, 0), {1}, WriteSingleCoil, {0x00, 0x10, 0xFF, 0x00}},
      {"coils", Master(kCoils, 3, 0), {1, 0, 1}, WriteMultipleCoils, {0x00, 0x10, 0x00, 0x03, 0x01, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[64];
    uint8_t function = 0;
    // The return value is the body's length, without slave address or function code; the function
    // code comes back through the pointer. A block that cannot be written returns -1.
    int n = ModbusMaster_EncodeWrite(&c.m, c.values.data(), out, &function);
    ASSERT_GT(n, 0);
    EXPECT_EQ(function, c.function);
    EXPECT_EQ(Bytes(out, out + n), c.body);
  }
  uint8_t out[64], function = 0;
  const double v[1] = {1};
  LogicsModbusMaster readOnly = Master(kInputRegisters, 1, ModbusMaster_U16);
  EXPECT_EQ(ModbusMaster_EncodeWrite(&readOnly, v, out, &function), -1) << "input registers cannot be written";
}

// One application: a serial carrier, the RTU link and the given ModbusMaster blocks
// (objects text without the leading comma), run on real time.
class MasterApp {
 public:
  // Block 1 is the carrier and block 2 the link wired to it, so the blocks passed in must use ids
  // from 3 up. The fieldbus library is registered before the rig is built because the document
  // refers to its block types by number.
  MasterApp(const TempBase& base, const std::string& port, int baud, const std::string& masters) {
    LogicsFieldbus_Register();
    std::string doc = "[{\"id\":1,\"type\":1101,\"uuid\":\"7b000000-0000-4000-8000-000000000001\",\"constant\":{\"Port\":\"" +
                      port + "\",\"Baud\":" + std::to_string(baud) +
                      "}},{\"id\":2,\"type\":1115,\"uuid\":\"7b000000-0000-4000-8000-000000000002\",\"input\":[{\"type\":"
                      "\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":1}]}," +
                      masters + "]";
    // Loading is captured so that a test can print m_Log when a block is missing or a wait fails.
    LogCapture_Start();
    m_Rig = std::make_unique<BlockRig>(base, doc.c_str());
    m_Log = LogCapture_Stop();
  }
  BlockRig& rig() { return *m_Rig; }
  // Returns null for an unknown id. The cast is not checked, so the id must be that of a
  // ModbusMaster block.
  LogicsModbusMaster* master(uint32_t id) {
    LogicsBlock* b = m_Rig->block(id);
    return b ? static_cast<LogicsModbusMaster*>(b->m_Instance) : nullptr;
  }
  ModbusRTU* link() {
    LogicsBlock* b = m_Rig->block(2);
    return b ? &static_cast<LogicsModbusRTU*>(b->m_Instance)->m_Link : nullptr;
  }
  // Logic cycles every 10 ms and link steps in between, until `done` or `ms` pass.
  bool RunUntil(const std::function<bool()>& done, uint64_t ms) {
    // The condition is looked at after the link step of each pass, so it sees what that step
    // brought in. As nextCycle starts at 0, the first pass runs a logic cycle at once, and inputs
    // set before the call take effect there. The log is captured for the whole run, so `done` must
    // not start a capture of its own.
    const uint64_t end = SystemMonotonicMS(nullptr) + ms;
    uint64_t nextCycle = 0;
    LogCapture_Start();
    bool ok = false;
    for (uint64_t now = SystemMonotonicMS(nullptr); now < end; now = SystemMonotonicMS(nullptr)) {
      if (now >= nextCycle) {
        m_Rig->Work(static_cast<double>(now) / 1000.0);
        // The next cycle is counted from this one, so a late cycle delays those after it and no
        // missed cycles are made up in a burst.
        nextCycle = now + 10;
      }
      // The link is stepped on every pass and not just once a cycle: its frame gap at 115200 baud
      // is about 4.3 ms, shorter than the 10 ms between cycles.
      if (ModbusRTU* l = link()) ModbusRTU_Step(l, now);
      if (done()) {
        ok = true;
        break;
      }
      usleep(100);
    }
    m_Log += LogCapture_Stop();
    return ok;
  }
  std::string m_Log;

 private:
  std::unique_ptr<BlockRig> m_Rig;
};

// `constants` is a whole JSON object, while `extraInputs` must bring its own leading comma. The
// Network input is tied to block 2, the link in MasterApp's document.
std::string MasterBlock(uint32_t id, const std::string& constants, const std::string& extraInputs = "") {
  char uuid[40];
  // The id fills the last two digits of the uuid, so id 3 ends in 03. Ids must stay below 100 for
  // the uuid to keep its 36 characters, and must differ for it to stay unique.
  snprintf(uuid, sizeof uuid, "7b000000-0000-4000-8000-0000000000%02u", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":9001,\"uuid\":\"" + uuid + "\",\"constant\":" + constants +
         ",\"input\":[{\"type\":\"NETWORK_LINE\",\"name\":\"Network\",\"output\":\"Network\",\"block\":2}" +
         extraInputs + "]}";
}

// Gives each test a fresh socat pair: the slave takes end A, the application under test end B. A
// failed assertion in SetUp keeps the test body from running.
class ModbusMasterPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-modbus-master-"));
    m_Pair = std::make_unique<SocatPair>(m_Dir.Path());
    ASSERT_TRUE(m_Pair->ok());
  }
  void TearDown() override {
    // The pair was made with the directory's path, so it is released before the directory is
    // removed.
    m_Pair.reset();
    m_Dir.Remove();
  }
  TestTempDir m_Dir;
  TempBase m_Base;
  std::unique_ptr<SocatPair> m_Pair;
};

// True once process `pid` holds the file at `path` open, waiting at most `ms`.
bool HoldsOpen(pid_t pid, const std::string& path, int ms) {
  // The path is resolved first because the links under /proc name the real device, not a symbolic
  // link leading to it. A path that does not exist gives false at once, without waiting.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (uint64_t end = SystemMonotonicMS(nullptr) + static_cast<uint64_t>(ms); SystemMonotonicMS(nullptr) < end;
       usleep(10000)) {
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      // A descriptor may be closed between the listing and this read. The error code form then
      // returns an empty path, which matches nothing, where the other form would throw.
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec) == target) return true;
    }
  }
  return false;
}

// The tables both slaves hold: registers 0.. = 0x1000 + i, an f32 (low word first) at
// 20..21, a negative s32 (high word first) at 22..23, an f32 (high word first) at 24..25, a
// negative s16 at 26, input registers 3 = 1234 and 4 = 0xFFFF, every third coil on and
// discrete input 2 on.
void SharedLinkReadsEveryFunctionAndFormat(const TempBase& base, const std::string& port, int baud,
                                           const std::function<void(uint16_t)>& setRegister1);

TEST_F(ModbusMasterPeers, SeveralBlocksShareOneLinkToALibmodbusSlave) {
  LibmodbusSlave slave(m_Pair->m_A, 115200);
  ASSERT_TRUE(slave.ok());
  slave.SetRegister(20, 0x0000);
  slave.SetRegister(21, 0x3FC0);  // 1.5f little word order
  slave.SetRegister(22, 0xFFFF);
  slave.SetRegister(23, 0xFFF6);  // -10
  slave.SetRegister(24, 0xC010);
  slave.SetRegister(25, 0x0000);  // -2.25f, high word first
  slave.SetRegister(26, 0xFF38);  // -200 as s16
  slave.SetInputRegister(3, 1234);
  slave.SetInputRegister(4, 0xFFFF);
  slave.SetInputBit(2, 1);
  // The setter lets the shared check change register 1 while the application is running, to prove
  // that a later poll picks up the new value.
  SharedLinkReadsEveryFunctionAndFormat(m_Base, m_Pair->m_B, 115200, [&](uint16_t v) { slave.SetRegister(1, v); });
}

// Runs the same checks against a slave in a process of its own. The test cannot reach into that
// slave's table, so it passes no setter and the changed register step is left out.
TEST_F(ModbusMasterPeers, SeveralBlocksShareOneLinkToAPymodbusSlave) {
  const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/fieldbus/pymodbus_slave.py";
  const std::string log = m_Dir.Path() + "/pymodbus.log";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), m_Pair->m_A.c_str(), "115200", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error joins standard output in the log. The duplication has to follow the open,
  // because it copies whatever descriptor 1 is at that moment.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  bool ready = false;
  // Waits up to 100 * 50 ms = 5 s. The file is opened anew each time, and only its first line
  // counts; while it is still empty, getline fails and the loop goes on.
  for (int i = 0; i < 100 && !ready; ++i, usleep(50000)) {
    std::ifstream f(log);
    std::string line;
    ready = std::getline(f, line) && line == "ready";
  }
  // The server opens the line after it printed.
  const bool opened = ready && HoldsOpen(pid, m_Pair->m_A, 5000);
  // A failed ASSERT inside the called function returns from that function only, so the child is
  // still ended below.
  if (opened) SharedLinkReadsEveryFunctionAndFormat(m_Base, m_Pair->m_B, 115200, nullptr);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // These assertions come after the kill and the wait because ASSERT leaves the test at once and
  // would otherwise leave the child running.
  ASSERT_TRUE(ready) << "the pymodbus slave did not start";
  ASSERT_TRUE(opened) << "the pymodbus slave did not open its line";
}

void SharedLinkReadsEveryFunctionAndFormat(const TempBase& base, const std::string& port, int baud,
                                           const std::function<void(uint16_t)>& setRegister1) {
  // Nine blocks with the same interval compete for one link that allows a single outstanding
  // request, so they have to take turns. Only block 3 names its slave; the others rely on the
  // constant's default.
  const std::string blocks =
      MasterBlock(3, "{\"Slave\":1,\"Function\":3,\"Address\":0,\"Count\":2,\"Interval\":100,\"Scale\":0.5}") + "," +
      MasterBlock(4, "{\"Function\":3,\"Address\":20,\"Format\":\"f32\",\"WordOrder\":\"little\",\"Interval\":100}") +
      "," + MasterBlock(5, "{\"Function\":3,\"Address\":22,\"Format\":\"s32\",\"Interval\":100}") + "," +
      MasterBlock(6, "{\"Function\":1,\"Address\":0,\"Count\":4,\"Interval\":100}") + "," +
      MasterBlock(7, "{\"Function\":3,\"Address\":200,\"Interval\":100}") + "," +  // past the slave's table
      MasterBlock(8, "{\"Function\":4,\"Address\":3,\"Count\":2,\"Interval\":100}") + "," +
      MasterBlock(9, "{\"Function\":2,\"Address\":0,\"Count\":3,\"Interval\":100}") + "," +
      MasterBlock(10, "{\"Function\":3,\"Address\":24,\"Format\":\"f32\",\"Interval\":100}") + "," +
      MasterBlock(11, "{\"Function\":3,\"Address\":26,\"Format\":\"s16\",\"Scale\":0.1,\"Interval\":100}");
  MasterApp app(base, port, baud, blocks);
  ASSERT_TRUE(app.master(3) && app.master(7)) << app.m_Log;
  // Block 7 is kept out of the list because it is meant to fail. Waiting for its error as well
  // means that all nine blocks have had an answer before the values are compared.
  auto allAnswered = [&] {
    for (uint32_t id : {3u, 4u, 5u, 6u, 8u, 9u, 10u, 11u})
      if (!app.master(id)->m_Valid) return false;
    return app.master(7)->m_ErrorOut == 1;
  };
  ASSERT_TRUE(app.RunUntil(allAnswered, 5000)) << app.m_Log;
  // Register 0 holds 0x1000 = 4096, which the scale of 0.5 turns into 2048; register 1 gives
  // 2048.5.
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 3), 0x1000 * 0.5);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value2", 3), 0x1001 * 0.5);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 4), 1.5);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 5), -10);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 6), 1);  // coils 0 and 3 are on
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value4", 6), 1);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value2", 6), 0);
  // The block past the table gets exception 2 (illegal data address) and no values.
  EXPECT_EQ(app.rig().Bool("Valid", 7), 0);
  EXPECT_EQ(app.rig().Bool("Error", 7), 1);
  EXPECT_DOUBLE_EQ(app.rig().Dec("ExceptionCode", 7), 2);
  // Age is -1 for a block that was never answered, so zero or more shows that an answer has been
  // counted.
  EXPECT_GE(app.rig().Dec("Age", 3), 0);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 8), 1234);   // input registers
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value2", 8), 65535);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value3", 9), 1);      // discrete inputs 0..2
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 9), 0);
  EXPECT_DOUBLE_EQ(app.rig().Dec("Value1", 10), -2.25); // f32, high word first
  // A tolerance is used because 0.1 has no exact binary form.
  EXPECT_NEAR(app.rig().Dec("Value1", 11), -20.0, 1e-9);  // s16 -200 scaled by 0.1

  // A changed register is seen at the next poll.
  if (!setRegister1) return;
  // Raw 2 times the scale of 0.5 is exactly 1, so the plain comparison below is sound.
  setRegister1(0x0002);
  ASSERT_TRUE(app.RunUntil([&] { return app.rig().Dec("Value2", 3) == 1; }, 2000)) << app.m_Log;
}

TEST_F(ModbusMasterPeers, WritesReachTheSlaveBeforeTheNextPoll) {
  LibmodbusSlave slave(m_Pair->m_A, 9600);
  ASSERT_TRUE(slave.ok());
  // Block 3 covers registers 5 and 6, block 4 only coil 2. Function names what a block reads; the
  // matching write function is chosen when it writes.
  const std::string blocks =
      MasterBlock(3, "{\"Function\":3,\"Address\":5,\"Count\":2,\"Interval\":200,\"Scale\":0.1}") + "," +
      MasterBlock(4, "{\"Function\":1,\"Address\":2,\"Interval\":200}");
  MasterApp app(m_Base, m_Pair->m_B, 9600, blocks);
  BlockRig& rig = app.rig();
  rig.SetDec("Write1", 21.5, 3);
  rig.SetDec("Write2", -0.3, 3);  // scaled to -3, written as 0xFFFD (u16 saturates at 0)
  rig.SetBool("WriteEnable", 1, 3);
  rig.SetDec("Write1", 1, 4);
  rig.SetBool("WriteEnable", 1, 4);
  // 21.5 divided by the scale of 0.1 is the raw value 215. Both setpoints of block 3 are in place
  // before the first cycle.
  ASSERT_TRUE(app.RunUntil([&] { return slave.Register(5) == 215 && slave.Coil(2) == 1; }, 4000)) << app.m_Log;
  // Register 6 starts out as 0x1006, so a 0 here was written and is not left over. It can be
  // checked as soon as register 5 is right because two registers travel in one write request.
  EXPECT_EQ(slave.Register(6), 0) << "a negative value saturates at the u16 range";
  // The values come back by the next poll, and nothing is written again while unchanged.
  ASSERT_TRUE(app.RunUntil([&] { return app.master(3)->m_Valid && std::fabs(app.rig().Dec("Value1", 3) - 21.5) < 1e-9; }, 3000));
  // The slave's value is changed behind the block's back. A block that repeated its unchanged
  // setpoint would put 215 back; instead the poll has to show 7 * 0.1 = 0.7.
  slave.SetRegister(5, 7);
  ASSERT_TRUE(app.RunUntil([&] { return std::fabs(app.rig().Dec("Value1", 3) - 0.7) < 1e-9; }, 3000)) << "no rewrite of 21.5";
  // A new setpoint is written once.
  rig.SetDec("Write1", 30, 3);
  // WriteEnable is still on, so the changed setpoint alone triggers the write: 30 / 0.1 = 300.
  ASSERT_TRUE(app.RunUntil([&] { return slave.Register(5) == 300; }, 3000));
}

// A responder of our own (python, on the pty) that answers wrongly on purpose, and a slave
// that never answers: each sets "Error" and keeps the last values, and the block after it
// on the same link is still served.
TEST_F(ModbusMasterPeers, WrongAnswersAndSilenceSetErrorAndKeepTheLastValues) {
  const std::string script = std::string(KIVO_SOURCE_DIR) + "/tests/fieldbus/modbus_responder.py";
  const std::string log = m_Dir.Path() + "/responder.log";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), m_Pair->m_A.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard error goes to the log. Nothing waits for a ready line here; the blocks keep
  // polling, and the 8 s limit below leaves time for the script to start.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Slave 1 answers well; slave 2 answers with a wrong byte count once its first good
  // answer is out; slave 3 answers as slave 4; slave 5 answers exception 1 (illegal
  // function); slave 6 never answers.
  const std::string blocks = MasterBlock(3, "{\"Slave\":1,\"Interval\":100,\"Timeout\":200}") + "," +
                             MasterBlock(4, "{\"Slave\":2,\"Interval\":100,\"Timeout\":200}") + "," +
                             MasterBlock(5, "{\"Slave\":3,\"Interval\":100,\"Timeout\":200}") + "," +
                             MasterBlock(6, "{\"Slave\":5,\"Interval\":100,\"Timeout\":200}") + "," +
                             MasterBlock(7, "{\"Slave\":6,\"Interval\":100,\"Timeout\":200}");
  MasterApp app(m_Base, m_Pair->m_B, 9600, blocks);
  BlockRig& rig = app.rig();
  bool done = app.RunUntil(
      [&] {
        // An error on block 4 is not enough by itself: without m_HaveGood it could come before the
        // first good answer, and there would be no last value to keep.
        return app.master(4)->m_HaveGood && rig.Bool("Error", 4) && rig.Bool("Error", 5) && rig.Bool("Error", 6) &&
               rig.Bool("Error", 7) && rig.Bool("Valid", 3);
      },
      8000);
  // No cycle runs after this point, so the outputs checked below stay as they were when the wait
  // ended.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(done) << app.m_Log;
  EXPECT_EQ(rig.Bool("Valid", 4), 0);
  EXPECT_DOUBLE_EQ(rig.Dec("Value1", 4), 1234) << "the last good value is kept";
  EXPECT_EQ(rig.Bool("Valid", 5), 0) << "an answer from the wrong slave is not taken";
  // Still the initial 0, since no answer for this block was ever accepted.
  EXPECT_DOUBLE_EQ(rig.Dec("Value1", 5), 0);
  EXPECT_DOUBLE_EQ(rig.Dec("ExceptionCode", 6), 1);
  EXPECT_EQ(rig.Bool("Valid", 7), 0);
  EXPECT_DOUBLE_EQ(rig.Dec("Age", 7), -1) << "never answered";
  EXPECT_EQ(rig.Bool("Error", 3), 0) << "the good slave goes on being served";
  EXPECT_DOUBLE_EQ(rig.Dec("Value1", 3), 42);
}

// Each constant breaks one rule: Modbus slave addresses run from 1 to 247, function 5 is a write
// and not a read, and a count must be a whole number no greater than 8. The link's own test shows
// it honouring a time-out of 5000 ms but not one of 8000.
TEST(ModbusMasterConstants, OutOfRangeConstantsMakeTheBlockInert) {
  TempBase base;
  LogicsFieldbus_Register();
  const char* const bad[] = {"{\"Slave\":0}", "{\"Slave\":248}", "{\"Function\":5}", "{\"Count\":9}",
                             "{\"Format\":\"u64\"}", "{\"WordOrder\":\"middle\"}", "{\"Timeout\":6000}",
                             "{\"Count\":1.5}"};
  for (const char* constants : bad) {
    SCOPED_TRACE(constants);
    // The document holds this block alone, so its Network input points at a block 2 that is not
    // there. The constants are judged without a link.
    std::string doc = "[" + MasterBlock(3, constants) + "]";
    LogCapture_Start();
    BlockRig rig(base, doc.c_str());
    std::string out = LogCapture_Stop();
    // A bad constant does not stop the block from loading; it is there but marked inert, and the
    // reason goes to the log.
    ASSERT_TRUE(rig.loaded(3));
    EXPECT_EQ(static_cast<LogicsModbusMaster*>(rig.block(3)->m_Instance)->m_Inert, 1);
    EXPECT_NE(out.find("ModbusMaster: "), std::string::npos) << out;
  }
}

}  // namespace
