// The Modbus RTU link on a real pseudo-terminal, with time driven by the test: frames both
// ways, the frame gap, the one outstanding request, bad frames, the idle notice and the
// carrier's open retry.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "fieldbus/modbus_crc.hpp"
#include "fieldbus/modbusrtu.hpp"
#include "runtime/scheduler.hpp"
#include "fieldbus_fixture.hpp"
#include "foundation/log_quiet.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// Appends the checksum low byte first, the order RTU puts on the line: a checksum of 0x8776 goes
// out as 76 87. The frame is taken by value, so the caller's bytes stay unchanged.
Bytes WithCrc(Bytes frame) {
  uint16_t crc = ModbusRTU_CRC(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

TEST(ModbusCrc, KnownAnswers) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ModbusRTU_CRC(check, sizeof check), 0x4B37);  // the CRC-16/MODBUS check value
  // Read holding registers 0..9 of slave 1, as every Modbus text prints it: ... C5 CD.
  EXPECT_EQ(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  // The standard's own example: slave 17 (0x11), function 3, registers 108..110.
  EXPECT_EQ(WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}), (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
  // The tables against the bitwise definition, every entry.
  for (int i = 0; i < 256; ++i) {
    // Entry i is the checksum register after byte i is shifted through from zero, with the
    // reflected polynomial 0xA001. For i = 1 that is 0xC0C1.
    uint16_t crc = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    // The HIGH table holds the low byte of the register value and the LOW table the high byte, so
    // entry 1 is 0xC1 here and 0xC0 in the other.
    ASSERT_EQ(ModbusRTUCRC_HIGH[static_cast<size_t>(i)], crc & 0xFF) << i;
    ASSERT_EQ(ModbusRTUCRC_LOW[static_cast<size_t>(i)], crc >> 8) << i;
  }
}

class ModbusRTULink : public ::testing::Test {
 protected:
  void SetUp() override { Open(9600); }
  void Open(int baud) {
    ASSERT_FALSE(m_Pty.path().empty());
    m_Carrier = std::make_unique<SerialCarrierFixture>(m_Pty.path(), baud);
    ModbusRTU_Initialize(&m_Link, nullptr);
    m_Link.m_Carrier = m_Carrier->m_Line;
    m_Link.m_Upper = m_Upper.Binding();
    m_Now = 1000;
    Run(5);  // open and settle into the read/write alternation
  }
  // Steps the task every `step` ms for `ms` ms of driven time.
  void Run(uint64_t ms, uint64_t step = 1) {
    for (uint64_t end = m_Now + ms; m_Now < end; m_Now += step) ModbusRTU_Step(&m_Link, m_Now);
  }
  std::string Logged(uint64_t ms) {
    LogCapture_Start();
    Run(ms);
    return LogCapture_Stop();
  }
  PtyPair m_Pty;
  std::unique_ptr<SerialCarrierFixture> m_Carrier;
  ModbusRTU m_Link{};
  TestUpper m_Upper;
  uint64_t m_Now = 0;
};

TEST_F(ModbusRTULink, TimingFollowsTheCarrierBaudRate) {
  // Ten bits per character: 10 / 9600 s is 1041666.67 ns, cut to whole nanoseconds. The gap is
  // multiplied from the cut value, giving 52083300 ns.
  EXPECT_EQ(m_Link.m_CharacterNs, 1041666u);
  EXPECT_EQ(m_Link.m_GapNs, 50u * 1041666u);  // about 52 ms
  Open(115200);
  EXPECT_EQ(m_Link.m_CharacterNs, 86805u);
  EXPECT_EQ(m_Link.m_GapNs, 50u * 86805u);  // about 4.3 ms
  EXPECT_EQ(ModbusRTU_GetMaxSize(&m_Link, nullptr), 255);
}

TEST_F(ModbusRTULink, TheGapAfterSendingEndsOnTheNanosecondAndIsWhatTheTaskWaitsFor) {
  Open(115200);  // a gap of 50 x 86805 ns = 4.34 ms
  m_Upper.Request(0x11, 0x03, {0x00, 0x6B, 0x00, 0x03}, 77, 300);
  const uint64_t sent = m_Now * 1000000u + 123456u;  // between two whole milliseconds
  for (int i = 0; i < 4 && m_Link.m_WriteState != ModbusRTU_Write_Gap; ++i) ModbusRTU_StepNs(&m_Link, sent);
  ASSERT_EQ(m_Link.m_WriteState, ModbusRTU_Write_Gap);
  const uint64_t gapEnd = m_Link.m_GapDeadlineNs;
  EXPECT_EQ(gapEnd, sent + m_Link.m_GapNs);
  // The task asks to be woken at the gap's end; the line is not watched while the link
  // does not read it (an answer arriving in the gap would end every wait at once).
  StateMachineTask task{};
  ModbusRTU_AskWake(&m_Link, &task);
  EXPECT_EQ(task.m_WakeAtNs, gapEnd);
  EXPECT_EQ(task.m_WatchCount, 0);
  ModbusRTU_StepNs(&m_Link, gapEnd - 1);
  EXPECT_EQ(m_Link.m_WriteState, ModbusRTU_Write_Gap);
  ModbusRTU_StepNs(&m_Link, gapEnd);  // not at the next whole millisecond
  EXPECT_EQ(m_Link.m_WriteState, ModbusRTU_Write_Idle);
  EXPECT_EQ(m_Link.m_TaskState, ModbusRTU_Task_Read);
  // Reading again: the line is watched, no deadline while nothing is being gathered.
  StateMachineTask reading{};
  ModbusRTU_AskWake(&m_Link, &reading);
  ASSERT_EQ(reading.m_WatchCount, 1);
  EXPECT_EQ(reading.m_WatchFds[0], m_Carrier->m_Port.m_Descriptor);
  EXPECT_EQ(reading.m_WakeAtNs, 0u);
}

TEST_F(ModbusRTULink, RequestGoesOutAndItsAnswerComesBackAsTheResponse) {
  m_Upper.Request(0x11, 0x03, {0x00, 0x6B, 0x00, 0x03}, 77, 300);
  Run(60);
  EXPECT_EQ(m_Pty.Take(), (Bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
  // The id stays set until the answer or the time-out. It is what makes the next good frame a
  // response rather than a request.
  EXPECT_EQ(m_Link.m_PendingId, 77);
  m_Pty.Send(WithCrc({0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}));
  // An answer is complete only after the 52 ms gap has passed in silence, so the run must be
  // longer than that.
  Run(60);
  ASSERT_EQ(m_Upper.CountOf(ComMessage_Type_Response), 1u);
  const RecordedMessage* r = nullptr;
  for (const auto& m : m_Upper.m_Received)
    if (m.type == ComMessage_Type_Response) r = &m;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->proto, ComMessage_ProtoType_MODBUS);
  EXPECT_EQ(r->id.m_Type, ComValue_Type_UI16);
  EXPECT_EQ(r->id.m_Value.ui16, 77);
  EXPECT_EQ(r->src.m_Value.ui8, 0x11);
  EXPECT_EQ(r->method.m_Value.ui8, 0x03);
  EXPECT_EQ(r->channel.m_Type, ComValue_Type_UI8);
  EXPECT_EQ(r->channel.m_Value.ui8, 1);
  // Address, function code and checksum are stripped: 11 bytes on the line leave a body of 7.
  EXPECT_EQ(r->body, (Bytes{0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}));
  // Zero means that nothing is outstanding, so the link may send again.
  EXPECT_EQ(m_Link.m_PendingId, 0);
}

TEST_F(ModbusRTULink, AFrameWithNothingOutstandingIsARequestToItsAddress) {
  m_Pty.Send(WithCrc({0x05, 0x06, 0x00, 0x01, 0x00, 0x03}));
  Run(60);
  ASSERT_EQ(m_Upper.CountOf(ComMessage_Type_Request), 1u);
  for (const auto& m : m_Upper.m_Received) {
    if (m.type != ComMessage_Type_Request) continue;
    EXPECT_EQ(m.dst.m_Value.ui8, 5);
    EXPECT_EQ(m.method.m_Value.ui8, 6);
    EXPECT_EQ(m.id.m_Value.ui16, 1);  // the request counter's first value
    EXPECT_EQ(m.body, (Bytes{0x00, 0x01, 0x00, 0x03}));
  }
}

TEST_F(ModbusRTULink, AFrameEndsOnlyAfterAFrameGapOfSilence) {
  const Bytes frame = WithCrc({0x02, 0x03, 0x02, 0x12, 0x34});
  // Split in two with a pause shorter than the gap (52 ms at 9600 baud): one frame.
  m_Pty.Send(Bytes(frame.begin(), frame.begin() + 3));
  Run(30);
  m_Pty.Send(Bytes(frame.begin() + 3, frame.end()));
  Run(80);
  EXPECT_EQ(m_Upper.CountOf(ComMessage_Type_Request), 1u);
  // The same split with a pause longer than the gap: two fragments, both refused.
  std::string out;
  LogCapture_Start();
  m_Pty.Send(Bytes(frame.begin(), frame.begin() + 3));
  Run(70);
  m_Pty.Send(Bytes(frame.begin() + 3, frame.end()));
  Run(80);
  out = LogCapture_Stop();
  EXPECT_EQ(m_Upper.CountOf(ComMessage_Type_Request), 1u);
  EXPECT_NE(out.find("ModbusRTU SIZE_ERROR! (3): "), std::string::npos) << out;
  EXPECT_NE(out.find("ModbusRTU CRC_ERROR! (read = "), std::string::npos) << out;
}

TEST_F(ModbusRTULink, BadFramesAreLoggedAndDropped) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  Bytes corrupted = WithCrc({0x01, 0x03, 0x02, 0x00, 0x07});
  corrupted[corrupted.size() - 1] ^= 0xFF;
  const uint16_t calc = ModbusRTU_CRC(corrupted.data(), corrupted.size() - 2);
  const uint16_t read = static_cast<uint16_t>(corrupted.back() * 256 + corrupted[corrupted.size() - 2]);
  char dump[32];
  snprintf(dump, sizeof dump, "01:03:02:00:07:%02x:%02x", corrupted[5], corrupted[6]);
  const std::string crcLine = "ModbusRTU CRC_ERROR! (read = " + std::to_string(read) + ", calc = " +
                              std::to_string(calc) + "): " + dump;
  const Case cases[] = {
      {"three bytes", {0x01, 0x03, 0x00}, "ModbusRTU SIZE_ERROR! (3): 01:03:00"},
      {"one byte", {0x01}, "ModbusRTU SIZE_ERROR! (1): 01"},
      {"corrupted CRC", corrupted, crcLine.c_str()},
  };
  // One stamped log line each, the frame's dump on it.
  const std::regex stamp("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Pty.Send(c.bytes);
    std::string out = Logged(80);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, stamp)) << out;
    EXPECT_EQ(out.substr(m.length()), std::string(c.logged) + "\r\r\n");
  }
  {
    // Quiet: nothing reaches the sink.
    LogQuiet quiet;
    m_Pty.Send({0x01, 0x03, 0x00});
    EXPECT_EQ(Logged(80), "");
  }
  EXPECT_EQ(m_Upper.CountOf(ComMessage_Type_Request), 0u);
  EXPECT_EQ(m_Upper.CountOf(ComMessage_Type_Response), 0u);
}

TEST_F(ModbusRTULink, WhileARequestIsOutstandingNothingElseIsSent) {
  struct Case {
    uint64_t timeout;
    uint64_t waited;  // how long the link waits for the answer
  };
  // 300 and 5000 ms are used as given, while 0 and 8000 both fall back to 1000 ms.
  const Case cases[] = {{300, 300}, {8000, 1000}, {0, 1000}, {5000, 5000}};
  // Ids start at 1 because a pending id of 0 stands for no request.
  uint16_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    m_Pty.Take(0);
    m_Upper.Request(0x09, 0x04, {0x00, 0x00, 0x00, 0x01}, id++, c.timeout);
    m_Upper.Request(0x09, 0x04, {0x00, 0x01, 0x00, 0x01}, id++, c.timeout);
    Run(60);
    EXPECT_EQ(m_Pty.Take(0).size(), 8u) << "the first request";
    // For a 300 ms time-out this stops at 280 ms, before the first request can expire; the next
    // 100 ms reach 380 ms, by when the second must be out. The subtraction is unsigned, so waited
    // must be at least 80.
    Run(c.waited - 80);
    EXPECT_TRUE(m_Pty.Take(0).empty()) << "nothing before the time-out";
    Run(100);
    EXPECT_EQ(m_Pty.Take(0).size(), 8u) << "the second request once the first is given up";
    Run(c.waited + 100);  // let the second one time out as well
  }
}

TEST_F(ModbusRTULink, OnlyModbusMessagesToAByteAddressAreSent) {
  // The first message has a text destination, which cannot become a one-byte slave address; the
  // second has a usable address but the wrong protocol.
  TestUpper::Outgoing stringDst{ComMessage_Type_Request, {}, TestUpper::UI8(3), TestUpper::UI16(5), 0, {0x00}};
  ComValue_SetString(&stringDst.dst, "slave", 0);
  TestUpper::Outgoing otherProto{ComMessage_Type_Request, TestUpper::UI8(1), TestUpper::UI8(3), TestUpper::UI16(6), 0,
                                 {0x00}};
  otherProto.proto = ComMessage_ProtoType_DIDE;
  m_Upper.m_Queue.push_back(stringDst);
  m_Upper.m_Queue.push_back(otherProto);
  Run(100);
  EXPECT_TRUE(m_Pty.Take(50).empty());
  // A refused message must not take the outstanding slot, or later requests would wait for an
  // answer that cannot come. The empty queue shows that both were consumed, not left for another
  // try.
  EXPECT_EQ(m_Link.m_PendingId, 0);
  EXPECT_TRUE(m_Upper.m_Queue.empty());
}

TEST_F(ModbusRTULink, AQuietLineSendsOneServiceNoticePerSecond) {
  m_Upper.m_Received.clear();
  Run(10000, 5);
  const size_t n = m_Upper.CountOf(ComMessage_Type_Service);
  // Ten seconds hold nine or ten notices, depending on where the last one before the run fell
  // within its second.
  EXPECT_GE(n, 9u);
  EXPECT_LE(n, 10u);
  // The loop checks everything received, not just the notices, so any message carrying data would
  // fail here.
  for (const auto& m : m_Upper.m_Received) {
    EXPECT_EQ(m.proto, ComMessage_ProtoType_MODBUS);
    EXPECT_TRUE(m.body.empty());
  }
}

TEST(ModbusRTUOpen, ACarrierThatDoesNotOpenIsRetriedEverySecond) {
  SerialCarrierFixture carrier("/nonexistent/tty", 9600);
  ModbusRTU link{};
  ModbusRTU_Initialize(&link, nullptr);
  link.m_Carrier = carrier.m_Line;
  LogCapture_Start();
  for (uint64_t now = 0; now <= 2500; now += 10) ModbusRTU_Step(&link, now);
  std::string out = LogCapture_Stop();
  size_t opens = 0;
  for (size_t at = out.find("Opening of the serialport"); at != std::string::npos;
       at = out.find("Opening of the serialport", at + 1))
    ++opens;
  EXPECT_EQ(opens, 3u) << out;  // at 0, 1000 and 2000 ms
  EXPECT_EQ(link.m_TaskState, ModbusRTU_Task_Open);
}

}  // namespace
