// The MS/TP link on an injected clock: the CRCs against the standard's annex examples,
// the receive state machine on byte streams, the master node state machine's time-outs
// and token passing against a pseudo-terminal whose far end the test plays, dynamic
// addressing, and the block with its network line.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dide/network.hpp"
#include "fieldbus/library.hpp"
#include "fieldbus/mstp.hpp"
#include "fieldbus/mstp_block.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "fieldbus_fixture.hpp"
#include "mstp_test_frames.hpp"
#include "tests/support/blocks_harness.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// The station counts microseconds; the tests step it a millisecond at a time.
constexpr uint64_t kMs = MSTP_UsPerMs;

using mstp_test::Decode;
using mstp_test::Decoded;
using mstp_test::Frame;

TEST(MSTPCrc, AnnexExamplesAndTables) {
  // Annex G: a Token from 0x05 to 0x10; the register after each header byte, then the
  // complement that is sent, and the receiver's residue over all six bytes.
  const uint8_t header[] = {0x00, 0x10, 0x05, 0x00, 0x00};
  const uint8_t registers[] = {0x55, 0xC2, 0xBC, 0x95, 0x73};
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < sizeof header; ++i) {
    crc = MSTP_HeaderCRCStep(crc, header[i]);
    EXPECT_EQ(crc, registers[i]) << i;
  }
  EXPECT_EQ(static_cast<uint8_t>(~crc), 0x8C);
  EXPECT_EQ(MSTP_HeaderCRCStep(crc, 0x8C), MSTP_HeaderCRCResidue);
  // Annex G: data 01 22 30; registers, the complement sent low byte first, the residue.
  const uint8_t data[] = {0x01, 0x22, 0x30};
  const uint16_t dataRegisters[] = {0x1E0E, 0xEB70, 0x42EF};
  uint16_t d = 0xFFFF;
  for (size_t i = 0; i < sizeof data; ++i) {
    d = MSTP_DataCRCStep(d, data[i]);
    EXPECT_EQ(d, dataRegisters[i]) << i;
  }
  EXPECT_EQ(static_cast<uint16_t>(~d), 0xBD10);
  EXPECT_EQ(MSTP_DataCRCStep(MSTP_DataCRCStep(d, 0x10), 0xBD), MSTP_DataCRCResidue);
  // Every table entry against the annex's shift-and-xor form.
  for (unsigned i = 0; i < 256; ++i) {
    ASSERT_EQ(g_MSTPCRCTable8[i], mstp_test::AnnexHeaderCRC(0, static_cast<uint8_t>(i))) << i;
    ASSERT_EQ(g_MSTPCRCTable16[i], mstp_test::AnnexDataCRC(0, static_cast<uint8_t>(i))) << i;
  }
  // Whole frames as built by the link.
  uint8_t out[MSTP_MaxFrameSize];
  ASSERT_EQ(MSTPFrame_Encode(MSTPFrame_Token, 0x10, 0x05, nullptr, 0, out), 8);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x55, 0xFF, 0x00, 0x10, 0x05, 0x00, 0x00, 0x8C}));
  ASSERT_EQ(MSTPFrame_Encode(MSTPFrame_Network, 0xFF, 0x05, data, 3, out), 13);
  EXPECT_EQ(Bytes(out, out + 13), Frame(202, 0xFF, 0x05, {0x01, 0x22, 0x30}));
  EXPECT_EQ(out[11], 0x10);
  EXPECT_EQ(out[12], 0xBD);
  uint8_t big[502] = {};
  EXPECT_EQ(MSTPFrame_Encode(MSTPFrame_Network, 1, 2, big, 502, out), -1);
  EXPECT_EQ(MSTPFrame_Encode(MSTPFrame_Network, 1, 2, big, 501, out), 8 + 501 + 2);
}

TEST(MSTPFrameRecord, SetDataCopiesAtMost501Bytes) {
  auto f = std::make_unique<MSTPFrame>();
  uint8_t src[600];
  for (int i = 0; i < 600; ++i) src[i] = static_cast<uint8_t>(i);
  MSTPFrame_SetData(f.get(), src, sizeof src);
  EXPECT_EQ(f->m_Length, 501);
  EXPECT_EQ(f->m_Data[500], static_cast<uint8_t>(500));
  MSTPFrame_SetData(f.get(), src, 0);
  EXPECT_EQ(f->m_Length, 0);
  EXPECT_EQ(f->m_Data[10], 0);
  MSTPFrame_SetData(f.get(), nullptr, 7);
  EXPECT_EQ(f->m_Length, 0);
}

// Feeds a byte stream to the receive state machine at one time and collects the frames.
struct Received {
  std::vector<Decoded> frames;
  uint32_t headerErrors, dataErrors;
};
Received Feed(MSTPStation* s, const Bytes& in, uint64_t now = 1000) {
  Received r{};
  for (uint8_t b : in) {
    if (MSTP_ReceiveByte(s, b, now) == 1) {
      r.frames.push_back({static_cast<uint8_t>(s->m_Rx.m_Type), s->m_Rx.m_Destination, s->m_Rx.m_Source,
                          Bytes(s->m_Rx.m_Data, s->m_Rx.m_Data + s->m_Rx.m_Length)});
      MSTP_ClearReceived(s);
    }
  }
  r.headerErrors = s->m_HeaderErrors;
  r.dataErrors = s->m_DataErrors;
  return r;
}

TEST(MSTPReceive, ByteStreams) {
  Bytes token = Frame(0, 0x10, 0x05);
  Bytes badHeader = token;
  badHeader[7] ^= 0x01;
  // Length 502 with a header CRC that is right for it.
  Bytes tooLong = {0x55, 0xFF, 202, 1, 2, 0x01, 0xF6};
  {
    uint8_t h = 0xFF;
    for (size_t i = 2; i < 7; ++i) h = mstp_test::AnnexHeaderCRC(h, tooLong[i]);
    tooLong.push_back(static_cast<uint8_t>(~h));
  }
  Bytes badData = Frame(202, 5, 9, {1, 2, 3});
  badData[9] ^= 0x40;
  Bytes full(501);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 7);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Decoded> frames;
    uint32_t headerErrors, dataErrors;
  };
  const Case cases[] = {
      {"token", token, {{0, 0x10, 0x05, {}}}, 0, 0},
      {"noise and repeated preambles first", cat({{0x00, 0x55, 0x12, 0x55, 0x55, 0x55}, token}), {{0, 0x10, 0x05, {}}}, 0, 0},
      {"bad header CRC, then a frame at once", cat({badHeader, token}), {{0, 0x10, 0x05, {}}}, 1, 0},
      {"length 502 is discarded", cat({tooLong, token}), {{0, 0x10, 0x05, {}}}, 1, 0},
      {"data frame", Frame(202, 5, 9, {1, 2, 3}), {{202, 5, 9, {1, 2, 3}}}, 0, 0},
      {"bad data CRC", cat({badData, token}), {{0, 0x10, 0x05, {}}}, 0, 1},
      {"type 203 is recorded as 255", Frame(203, 5, 9, {4}), {{255, 5, 9, {4}}}, 0, 0},
      {"501 data bytes", Frame(202, 255, 3, full), {{202, 255, 3, full}}, 0, 0},
      {"a pad byte after a frame", cat({token, {0xFF}, token}), {{0, 0x10, 0x05, {}}, {0, 0x10, 0x05, {}}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<MSTPStation>();
    MSTP_Initialize(s.get(), nullptr, nullptr, nullptr, nullptr);
    Received r = Feed(s.get(), c.in);
    ASSERT_EQ(r.frames.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(r.frames[i].type, c.frames[i].type);
      EXPECT_EQ(r.frames[i].dst, c.frames[i].dst);
      EXPECT_EQ(r.frames[i].src, c.frames[i].src);
      EXPECT_EQ(r.frames[i].data, c.frames[i].data);
    }
    EXPECT_EQ(r.headerErrors, c.headerErrors);
    EXPECT_EQ(r.dataErrors, c.dataErrors);
    EXPECT_EQ(s->EventCount, c.in.size()) << "every byte is an event";
  }
}

TEST(MSTPReceive, AGapOfMoreThan20msDropsThePartialFrame) {
  const Bytes f = Frame(202, 5, 9, {1, 2, 3, 4});
  for (uint64_t gap : {20 * kMs, 20 * kMs + 1}) {  // to the microsecond
    SCOPED_TRACE(gap);
    auto s = std::make_unique<MSTPStation>();
    MSTP_Initialize(s.get(), nullptr, nullptr, nullptr, nullptr);
    Feed(s.get(), Bytes(f.begin(), f.begin() + 6), 1000);
    MSTP_ReceiveTimeout(s.get(), 1000 + gap);
    Received r = Feed(s.get(), Bytes(f.begin() + 6, f.end()), 1000 + gap);
    EXPECT_EQ(r.frames.size(), gap <= 20 * kMs ? 1u : 0u);
    EXPECT_EQ(s->m_Aborts, gap <= 20 * kMs ? 0u : 1u);
  }
}

// A station on one end of a pty; the test is every other station on the far end.
struct Hooks {
  std::deque<Bytes> m_Outgoing;
  int m_ProviderAnswer = MSTP_Provide_Send;
  std::vector<Decoded> m_Delivered;
  static int Next(void* c, MSTPFrame* f, uint64_t) {
    auto* h = static_cast<Hooks*>(c);
    if (h->m_Outgoing.empty()) return MSTP_Provide_Nothing;
    MSTPFrame_SetData(f, h->m_Outgoing.front().data(), h->m_Outgoing.front().size());
    h->m_Outgoing.pop_front();
    f->m_Type = MSTPFrame_Network;
    return h->m_ProviderAnswer;
  }
  static int Received(void* c, const MSTPFrame* f, MSTPFrame*, uint64_t) {
    static_cast<Hooks*>(c)->m_Delivered.push_back(
        {static_cast<uint8_t>(f->m_Type), f->m_Destination, f->m_Source, Bytes(f->m_Data, f->m_Data + f->m_Length)});
    return MSTP_Consume_Taken;
  }
};

class MSTPMasterTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(m_Pty.path().empty());
    m_Carrier = std::make_unique<SerialCarrierFixture>(m_Pty.path(), 115200);
    ASSERT_EQ(m_Carrier->m_Line.open(m_Carrier->m_Line.m_Context), 0);
    m_S = std::make_unique<MSTPStation>();
  }
  void Start(int address) {
    MSTP_Initialize(m_S.get(), &m_Carrier->m_Line, &m_Hooks, Hooks::Next, Hooks::Received);
    ASSERT_EQ(MSTP_Start(m_S.get(), address, m_Now), 0);
  }
  // The far stations send; the bytes are waiting at the port before the next step.
  void Send(const Bytes& b) {
    m_Pty.Send(b);
    pollfd p{m_Carrier->m_Port.m_Descriptor, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
  }
  // Steps 1 ms at a time until `until` holds or `ms` have passed; the time it held, or 0.
  uint64_t RunUntil(uint64_t ms, const std::function<bool()>& until) {
    for (uint64_t end = m_Now + ms * kMs; m_Now <= end; m_Now += kMs) {
      MSTP_Step(m_S.get(), m_Now);
      if (until()) return m_Now;
    }
    return 0;
  }
  void Run(uint64_t ms) { RunUntil(ms, [] { return false; }); }
  std::vector<Decoded> Wire(int ms = 50) {
    Bytes b = m_Pty.Take(ms);
    m_WireBytes.insert(m_WireBytes.end(), b.begin(), b.end());
    return Decode(b);
  }
  uint64_t Silence() const { return MSTP_SilenceTimer(m_S.get(), m_Now); }

  PtyPair m_Pty;
  std::unique_ptr<SerialCarrierFixture> m_Carrier;
  std::unique_ptr<MSTPStation> m_S;
  Hooks m_Hooks;
  uint64_t m_Now = 10000 * kMs;  // the station's clock, in us
  Bytes m_WireBytes;
};

// Each time-out as one row: the state it starts in, what ends it, and the silence (ms
// since the last byte on the line) at which it must fire, not one millisecond earlier.
TEST_F(MSTPMasterTest, TimeoutsOnTheInjectedClock) {
  struct Row {
    const char* name;
    int address;
    std::function<void(MSTPMasterTest*)> setup;   // leaves the line silent from m_Now
    std::function<bool(MSTPStation*)> fired;
    uint64_t silence;
  };
  const Row rows[] = {
      {"Tno_token: IDLE gives up above 500 ms", 5, [](MSTPMasterTest*) {},
       [](MSTPStation* s) { return s->m_MasterState == MSTPMaster_NO_TOKEN; }, 501},
      {"Tslot: station 5 generates at 500 + 10*5 ms", 5, [](MSTPMasterTest*) {},
       [](MSTPStation* s) { return s->m_MasterState == MSTPMaster_POLL_FOR_MASTER; }, 550},
      {"Tslot: station 0 generates in the first slot, one pass after giving up", 0, [](MSTPMasterTest*) {},
       [](MSTPStation* s) { return s->m_MasterState == MSTPMaster_POLL_FOR_MASTER; }, 502},
      {"Tslot: station 127 generates at 500 + 10*127 ms", 127, [](MSTPMasterTest*) {},
       [](MSTPStation* s) { return s->m_MasterState == MSTPMaster_POLL_FOR_MASTER; }, 1770},
      {"Tslot: a slot missed by a late pass comes round again 1280 ms later", 5,
       [](MSTPMasterTest* t) {
         const uint64_t start = t->m_Now;
         t->RunUntil(1000, [&] { return t->m_S->m_MasterState == MSTPMaster_NO_TOKEN; });
         t->m_Now = start + 600 * kMs;  // the pass that should have come at 550 comes at 600
         t->m_S->m_LastActivity = start;
       },
       [](MSTPStation* s) { return s->m_MasterState == MSTPMaster_POLL_FOR_MASTER; }, 1830},
      {"Tusage_timeout: the next poll after more than 100 ms", 5,
       [](MSTPMasterTest* t) {
         t->m_S->m_MasterState = MSTPMaster_POLL_FOR_MASTER;
         t->m_S->PS = 6;
       },
       [](MSTPStation* s) { return s->PS == 7; }, 101},
      {"Tusage_timeout: the token again after 100 ms", 5,
       [](MSTPMasterTest* t) {
         t->m_S->m_MasterState = MSTPMaster_PASS_TOKEN;
         t->m_S->NS = 9;
       },
       [](MSTPStation* s) { return s->RetryCount == 1; }, 100},
      {"Treply_timeout: no reply after 255 ms", 5,
       [](MSTPMasterTest* t) { t->m_S->m_MasterState = MSTPMaster_WAIT_FOR_REPLY; },
       [](MSTPStation* s) { return s->m_MasterState == MSTPMaster_DONE_WITH_TOKEN; }, 255},
      {"reply delay: a poll is answered after the turnaround", 5,
       [](MSTPMasterTest* t) {
         const uint32_t sent = t->m_S->m_FramesSent;
         t->Send(Frame(1, 5, 3));
         t->RunUntil(5, [&] { return t->m_S->m_FramesSent != sent; });
         t->m_S->m_LastActivity = t->m_S->m_LastByteTime = t->m_Now;  // measure from the poll's last byte
       },
       [](MSTPStation* s) { return s->m_TxCount == 0; }, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m_Now += 10000 * kMs;
    Start(r.address);
    r.setup(this);
    const uint64_t from = m_S->m_LastActivity;
    const uint64_t at = RunUntil(2000, [&] { return r.fired(m_S.get()); });
    ASSERT_NE(at, 0u);
    EXPECT_EQ(at - from, r.silence * kMs);
    Wire(5);
  }
}

// The answer to a poll waits 40 bit times after the poll's last byte, to the microsecond,
// and the station names that moment as its deadline meanwhile.
TEST_F(MSTPMasterTest, TheTurnaroundIsFortyBitTimesToTheMicrosecond) {
  struct Row {
    uint64_t baud, turnaroundUs;
  };
  const Row rows[] = {{9600, 4167}, {38400, 1042}, {115200, 348}, {0, 1000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.baud);
    ASSERT_EQ(MSTP_TurnaroundUs(r.baud), r.turnaroundUs);
    if (r.baud == 0) continue;  // an unknown speed: nothing on the line to time
    m_Now += 1000 * kMs;
    Start(5);
    m_S->m_TurnaroundUs = MSTP_TurnaroundUs(r.baud);
    const uint32_t sent = m_S->m_FramesSent;
    Send(Frame(MSTPFrame_PollForMaster, 5, 3));
    MSTP_Step(m_S.get(), m_Now);  // reads the poll and queues the answer
    ASSERT_EQ(m_S->m_FramesSent, sent + 1);
    const uint64_t heard = m_S->m_LastByteTime;
    EXPECT_EQ(MSTP_NextDeadline(m_S.get()), heard + r.turnaroundUs);
    MSTP_Step(m_S.get(), heard + r.turnaroundUs - 1);
    EXPECT_GT(m_S->m_TxCount, 0) << "sent before the turnaround ended";
    MSTP_Step(m_S.get(), heard + r.turnaroundUs);
    EXPECT_EQ(m_S->m_TxCount, 0);
    std::vector<Decoded> frames = Wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, MSTPFrame_ReplyToPollForMaster);
  }
}

// A lone station stepped only at the deadlines it names does what the millisecond steps
// do, at the exact times: it gives up the token after 500 ms, polls in its slot at 550 ms
// and then every Tusage_timeout, until it knows it is alone. No deadline passes without
// the step at it doing something (a wake-up for nothing would be a busy loop).
TEST_F(MSTPMasterTest, SteppedOnlyAtItsDeadlinesTheStationKeepsTheTimes) {
  Start(5);
  const uint64_t start = m_Now;
  std::vector<uint64_t> pollTimes;
  for (int i = 0; i < 400 && !m_S->SoleMaster; ++i) {
    const uint64_t at = MSTP_NextDeadline(m_S.get());
    ASSERT_NE(at, 0u);
    if (at > m_Now) m_Now = at;
    const int32_t state = m_S->m_MasterState;
    const uint32_t sent = m_S->m_FramesSent;
    const int32_t tokens = m_S->TokenCount;
    MSTP_Step(m_S.get(), m_Now);
    ASSERT_TRUE(m_S->m_MasterState != state || m_S->m_FramesSent != sent || m_S->TokenCount != tokens)
        << "nothing happened at the deadline " << at << " in " << MSTPMaster_StateName(state);
    if (m_S->m_FramesSent != sent) pollTimes.push_back(m_Now - start);
  }
  ASSERT_EQ(m_S->SoleMaster, 1);
  ASSERT_EQ(pollTimes.size(), 127u);
  EXPECT_EQ(pollTimes[0], MSTP_Tno_token_us + 5 * MSTP_Tslot_us);
  for (size_t i = 1; i < pollTimes.size(); ++i)
    ASSERT_EQ(pollTimes[i] - pollTimes[i - 1], MSTP_Tusage_timeout_us + 1) << i;
  EXPECT_EQ(Wire().size(), 127u);
}

TEST_F(MSTPMasterTest, WaitForReplyEndsOnTheAnswerOrAnyOtherFrame) {
  struct Case {
    const char* name;
    Bytes frame;
    int32_t next;
    size_t delivered;
  };
  const Case cases[] = {
      {"a data reply goes up", Frame(6, 5, 3, {1}), MSTPMaster_DONE_WITH_TOKEN, 1},
      {"a Test_Response is accepted", Frame(4, 5, 3), MSTPMaster_DONE_WITH_TOKEN, 1},
      {"a controller frame goes up", Frame(202, 5, 3, {2}), MSTPMaster_DONE_WITH_TOKEN, 1},
      {"Reply Postponed", Frame(7, 5, 3), MSTPMaster_DONE_WITH_TOKEN, 0},
      {"Data Expecting Reply is unexpected", Frame(5, 5, 3, {3}), MSTPMaster_IDLE, 0},
      {"a Token is unexpected", Frame(0, 5, 3), MSTPMaster_IDLE, 0},
      {"a frame for another station", Frame(6, 9, 3, {4}), MSTPMaster_IDLE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_Now += 1000 * kMs;
    Start(5);
    m_Hooks.m_Delivered.clear();
    m_S->m_MasterState = MSTPMaster_WAIT_FOR_REPLY;
    const uint32_t before = m_S->m_FramesReceived;
    Send(c.frame);
    ASSERT_NE(RunUntil(20, [&] { return m_S->m_FramesReceived > before && !m_S->m_ReceivedFrame; }), 0u);
    EXPECT_EQ(m_S->m_MasterState, c.next);
    EXPECT_EQ(m_Hooks.m_Delivered.size(), c.delivered);
  }
}

TEST_F(MSTPMasterTest, ALoneStationPollsEveryOtherAddressThenIsSole) {
  Start(5);
  LogCapture_Start();
  ASSERT_NE(RunUntil(20000, [&] { return m_S->SoleMaster == 1; }), 0u);
  std::string log = LogCapture_Stop();
  EXPECT_NE(log.find("Sole\r\n"), std::string::npos);
  std::vector<Decoded> frames = Wire();
  ASSERT_EQ(frames.size(), 127u);
  uint8_t expect = 6;
  for (const Decoded& f : frames) {
    EXPECT_EQ(f.type, MSTPFrame_PollForMaster);
    EXPECT_EQ(f.src, 5);
    EXPECT_EQ(f.dst, expect);
    expect = static_cast<uint8_t>((expect + 1) % 128);
  }
  // Sole: it uses the token itself, and after 500 uses polls again, one address per use.
  const uint32_t polls = m_S->m_FramesSent;
  Run(900);
  EXPECT_EQ(m_S->m_FramesSent, polls) << "no poll before 500 token uses";
  ASSERT_NE(RunUntil(2000, [&] { return m_S->m_FramesSent == polls + 2; }), 0u);
  frames = Wire();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dst, 6);
  EXPECT_EQ(frames[1].dst, 7);

  // A second master answering the poll ends sole mastership and gets the token.
  RunUntil(2000, [&] { return m_S->m_MasterState == MSTPMaster_POLL_FOR_MASTER; });
  const uint8_t polled = m_S->PS;
  Wire();
  LogCapture_Start();
  Send(Frame(2, 5, polled));
  Run(3);
  log = LogCapture_Stop();
  EXPECT_NE(log.find("Multi\r\n"), std::string::npos);
  EXPECT_EQ(m_S->SoleMaster, 0);
  EXPECT_EQ(m_S->NS, polled);
  EXPECT_EQ(m_S->m_MasterState, MSTPMaster_PASS_TOKEN);
  frames = Wire();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MSTPFrame_Token);
  EXPECT_EQ(frames[0].dst, polled);
}

TEST_F(MSTPMasterTest, TheTokenIsUsedPassedRetriedAndASilentSuccessorDropped) {
  Start(5);
  m_S->NS = 9;  // learnt earlier
  m_Hooks.m_Outgoing.push_back({0xAA, 0xBB});
  Send(Frame(0, 5, 3));
  Run(3);
  // Data first (type 202 to everyone), then the token: the first use after start is a
  // maintenance use (TokenCount starts at 500), so station 6 is polled.
  std::vector<Decoded> frames = Wire();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 202);
  EXPECT_EQ(frames[0].dst, 255);
  EXPECT_EQ(frames[0].data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(frames[1].type, MSTPFrame_PollForMaster);
  EXPECT_EQ(frames[1].dst, 6);
  // Nobody at 6: after 100 ms the known successor 9 gets the token; 9 stays silent, so
  // after 100 ms once more, then a poll from 10 with NS back to ourselves.
  Run(350);
  frames = Wire();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, MSTPFrame_Token);
  EXPECT_EQ(frames[0].dst, 9);
  EXPECT_EQ(frames[1].type, MSTPFrame_Token);
  EXPECT_EQ(frames[1].dst, 9);
  EXPECT_EQ(frames[2].type, MSTPFrame_PollForMaster);
  EXPECT_EQ(frames[2].dst, 10);
  EXPECT_EQ(m_S->NS, 5);
  // 10 answers: it is the new successor.
  Send(Frame(2, 5, 10));
  Run(2);
  frames = Wire();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MSTPFrame_Token);
  EXPECT_EQ(frames[0].dst, 10);
  // 10 uses the token (traffic seen within 100 ms): back to IDLE, no retry.
  Send(Frame(0, 11, 10));
  Run(2);
  EXPECT_EQ(m_S->m_MasterState, MSTPMaster_IDLE);
}

// While polling, only the polled station's reply makes a successor; a reply from any
// other source (an address above 127 included) is some other frame: back to IDLE, no
// token passed, NS unchanged.
TEST_F(MSTPMasterTest, OnlyThePolledStationBecomesTheSuccessor) {
  for (uint8_t source : {uint8_t{243}, uint8_t{128}, uint8_t{7}, uint8_t{6}}) {
    SCOPED_TRACE(static_cast<int>(source));
    Start(5);
    Send(Frame(0, 5, 3));  // the token; its first use polls 6
    Run(3);
    std::vector<Decoded> frames = Wire();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].type, MSTPFrame_PollForMaster);
    ASSERT_EQ(m_S->m_MasterState, MSTPMaster_POLL_FOR_MASTER);
    ASSERT_EQ(m_S->PS, 6);
    Send(Frame(MSTPFrame_ReplyToPollForMaster, 5, source));
    Run(3);
    frames = Wire();
    if (source == 6) {
      EXPECT_EQ(m_S->NS, 6);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].type, MSTPFrame_Token);
      EXPECT_EQ(frames[0].dst, 6);
    } else {
      EXPECT_EQ(m_S->NS, 5);
      EXPECT_EQ(m_S->m_MasterState, MSTPMaster_IDLE);
      EXPECT_TRUE(frames.empty());
    }
    m_Now += 1000 * kMs;
  }
}

TEST_F(MSTPMasterTest, DeliveryByDestinationAndType) {
  Start(5);
  Send(Frame(202, 5, 3, {1}));
  Run(2);
  Send(Frame(202, 9, 3, {2}));
  Run(2);
  Send(Frame(202, 255, 3, {3}));
  Run(2);
  Send(Frame(203, 5, 3, {4}));
  Run(2);
  ASSERT_EQ(m_Hooks.m_Delivered.size(), 3u);
  EXPECT_EQ(m_Hooks.m_Delivered[0].data, (Bytes{1}));
  EXPECT_EQ(m_Hooks.m_Delivered[1].data, (Bytes{3}));
  EXPECT_EQ(m_Hooks.m_Delivered[2].type, MSTPFrame_Unknown);
  // A poll for us is answered; nothing else was sent.
  Send(Frame(1, 5, 3));
  Run(3);
  std::vector<Decoded> frames = Wire();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MSTPFrame_ReplyToPollForMaster);
  EXPECT_EQ(frames[0].dst, 3);
  EXPECT_EQ(frames[0].src, 5);
}

TEST_F(MSTPMasterTest, TrafficInNoTokenReturnsToIdleWithoutGenerating) {
  Start(5);
  RunUntil(1000, [&] { return m_S->m_MasterState == MSTPMaster_NO_TOKEN; });
  Send(Frame(0, 2, 1));  // other stations are passing the token
  Run(2);
  EXPECT_EQ(m_S->m_MasterState, MSTPMaster_IDLE);
  EXPECT_TRUE(Wire(5).empty());
}

TEST_F(MSTPMasterTest, DynamicAddressing) {
  Start(255);
  EXPECT_EQ(m_S->TS, 0);
  m_S->m_Random = 12345;
  Send(Frame(0, 2, 1));  // the first frame moves it to 1 and starts a back-off
  Run(2);
  EXPECT_EQ(m_S->TS, 1);
  ASSERT_NE(m_S->m_BackoffDeadline, 0u);
  Send(Frame(0, 2, 1));  // station 1 exists: move on to 2
  Run(2);
  EXPECT_EQ(m_S->TS, 2);
  EXPECT_EQ(m_S->NS, 2);
  EXPECT_EQ(m_S->PS, 2);
  // During the back-off a poll for 2 is ignored; after it, it is answered from 2.
  Send(Frame(1, 2, 1));
  Run(2);
  EXPECT_TRUE(Wire(5).empty());
  m_Now = m_S->m_BackoffDeadline;
  Send(Frame(1, 2, 1));
  Run(3);
  std::vector<Decoded> frames = Wire();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MSTPFrame_ReplyToPollForMaster);
  EXPECT_EQ(frames[0].src, 2);
  EXPECT_EQ(frames[0].dst, 1);
  // At 127 another station at 127 moves it back to 1, never past 127.
  m_S->TS = 127;
  Send(Frame(0, 3, 127));
  Run(2);
  EXPECT_EQ(m_S->TS, 1);
}

TEST_F(MSTPMasterTest, AnAddressAbove127IsRefused) {
  MSTP_Initialize(m_S.get(), &m_Carrier->m_Line, &m_Hooks, Hooks::Next, Hooks::Received);
  LogCapture_Start();
  EXPECT_EQ(MSTP_Start(m_S.get(), 200, m_Now), -1);
  std::string log = LogCapture_Stop();
  EXPECT_NE(log.find("MSTP: Address 200 refused"), std::string::npos) << log;
  Send(Frame(1, 200, 3));
  Run(2000);
  EXPECT_TRUE(Wire(5).empty());
}

// Frames built by the link, read back by Wireshark's MS/TP dissector from a pcap of link
// type 165: every header and data CRC must be reported correct. Some are encoded directly
// (the longest frame among them); the rest are what a station wrote on its line when it got
// the token with a dIde network layer above it and answered a poll.
TEST_F(MSTPMasterTest, TsharkAcceptsOurFrames) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  std::vector<Bytes> raw;
  Bytes big(501);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 1);
  uint8_t out[MSTP_MaxFrameSize];
  for (const Bytes& data : {big, Bytes{}}) {
    const int n = MSTPFrame_Encode(MSTPFrame_Network, 255, 7, data.data(), static_cast<uint16_t>(data.size()), out);
    ASSERT_GT(n, 0);
    raw.emplace_back(out, out + n);
  }
  // A station with the network layer on top: token in, its request for identifiers (type
  // 202) and its maintenance poll out; a poll in, the reply out.
  LogCapture_Start();
  auto link = std::make_unique<LogicsMSTPDataLink>();
  dIdeNetwork net{};
  dIdeNetwork_Initialize(&net);
  link->m_Upper = ComMessage_FuncOut{0, &net, dIdeNetwork_NextMessage, dIdeNetwork_MessageReceived, nullptr};
  net.m_FuncIn = ComMessage_FuncIn{0, link.get(), MSTP_GetMaxSize};
  MSTP_Initialize(m_S.get(), &m_Carrier->m_Line, link.get(), Logics_MSTPDataLink_NextFrame,
                  Logics_MSTPDataLink_FrameReceived);
  ASSERT_EQ(MSTP_Start(m_S.get(), 5, m_Now), 0);
  Send(Frame(MSTPFrame_Token, 5, 3));
  Run(3);
  Send(Frame(MSTPFrame_Token, 4, 3));  // other traffic ends our poll
  Run(2);
  Send(Frame(MSTPFrame_PollForMaster, 5, 3));
  Run(3);
  dIdeNetwork_Dispose(&net);
  LogCapture_Stop();
  const Bytes wire = m_Pty.Take();
  for (size_t i = 0; i + 8 <= wire.size();) {
    const size_t len = static_cast<size_t>(wire[i + 5]) << 8 | wire[i + 6];
    const size_t size = 8 + (len ? len + 2 : 0);
    ASSERT_EQ(wire[i], 0x55);
    ASSERT_LE(i + size, wire.size());
    raw.emplace_back(wire.begin() + static_cast<long>(i), wire.begin() + static_cast<long>(i + size));
    i += size;
  }
  ASSERT_EQ(raw.size(), 5u) << "two encoded, then 202, Poll For Master and Reply To Poll For Master";
  EXPECT_EQ(raw[2][2], 202);
  EXPECT_EQ(raw[3][2], MSTPFrame_PollForMaster);
  EXPECT_EQ(raw[4][2], MSTPFrame_ReplyToPollForMaster);

  char dir[] = "/tmp/kivo_mstp_pcap_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string pcap = std::string(dir) + "/frames.pcap";
  FILE* f = fopen(pcap.c_str(), "wb");
  ASSERT_TRUE(f);
  auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
  auto put16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
  put32(0xA1B2C3D4);  // classic pcap, host byte order
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(165);  // LINKTYPE_BACNET_MS_TP
  uint32_t t = 0;
  size_t withData = 0;
  for (const Bytes& r : raw) {
    put32(++t);
    put32(0);
    put32(static_cast<uint32_t>(r.size()));
    put32(static_cast<uint32_t>(r.size()));
    fwrite(r.data(), 1, r.size(), f);
    withData += r.size() > 8;
  }
  fclose(f);
  const auto& frames = raw;
  const std::string cmd = "tshark -r " + pcap + " -V 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::filesystem::remove_all(dir);
  auto count = [&](const char* what) {
    size_t c = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
    return c;
  };
  EXPECT_EQ(count("BACnet MS/TP, Src"), std::size(frames)) << text;
  EXPECT_EQ(count("Header CRC: 0x"), std::size(frames)) << text;
  EXPECT_EQ(count("Data CRC: 0x"), withData) << text;
  EXPECT_EQ(count("[correct]"), std::size(frames) + withData) << text;
  EXPECT_EQ(count("incorrect"), 0u) << text;
  EXPECT_NE(text.find("Frame Type: Poll For Master (1)"), std::string::npos);
  EXPECT_NE(text.find("Frame Type: Reply To Poll For Master (2)"), std::string::npos);
  EXPECT_NE(text.find("Frame Type: Unknown (202)"), std::string::npos);
}

// ---- The block ------------------------------------------------------------------------

using blocks_test::BlockRig;
using blocks_test::TempBase;

std::string MstpApp(const std::string& port, const std::string& constants) {
  return "[{\"id\":1,\"type\":1101,\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000001\",\"constant\":{\"Port\":\"" +
         port + "\",\"Baud\":115200}},{\"id\":2,\"type\":1111,\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000002\","
         "\"constant\":" + constants +
         ",\"input\":[{\"type\":\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":1}]}]";
}

class MSTPBlock : public ::testing::Test {
 protected:
  void SetUp() override { LogicsFieldbus_Register(); }
  // Waits until `count` bytes wait at the serial carrier's port (at most 2 s), so the
  // next steps read them all. False when they do not come.
  static bool BytesWaiting(BlockRig& rig, size_t count) {
    const int fd = static_cast<LogicsSerialCarrier*>(rig.block(1)->m_Instance)->m_Serial.m_Descriptor;
    for (int i = 0; i < 2000; ++i) {
      int n = 0;
      if (ioctl(fd, FIONREAD, &n) == 0 && n >= static_cast<int>(count)) return true;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 1);
      if (n > 0) usleep(100);  // some came; the rest is on its way
    }
    return false;
  }
  TempBase m_Base;
};

TEST_F(MSTPBlock, LinkOnTheNetworkLineAndDisable) {
  PtyPair pty;
  ASSERT_FALSE(pty.path().empty());
  BlockRig rig(m_Base, MstpApp(pty.path(), "{\"Address\":5,\"MaxMaster\":20}").c_str());
  ASSERT_TRUE(rig.loaded(2));
  auto* b = static_cast<LogicsMSTPDataLink*>(rig.block(2)->m_Instance);
  EXPECT_EQ(b->m_Address, 5);
  EXPECT_EQ(b->m_MaxMaster, 20);
  void* out = nullptr;
  ASSERT_EQ(rig.block(2)->m_GetOutputPtr(b, "NETWORK_LINE", "Network", &out), 1);
  auto* line = static_cast<LogicsNetworkLine*>(out);
  TestUpper upper;
  line->m_Upper = upper.Binding();
  rig.Work(1.0);
  ASSERT_TRUE(b->m_Task);
  EXPECT_EQ(line->m_Lower.GetMaxSize(line->m_Lower.m_Context, nullptr), 200);

  // Open, then the station's slot: a poll for 6 after 550 ms of silence.
  uint64_t now = 5000 * kMs;
  Logics_MSTPDataLink_Step(b, now);
  Logics_MSTPDataLink_Step(b, now);
  ASSERT_EQ(b->m_TaskState, MSTP_Task_Receive);
  EXPECT_EQ(b->m_Station.m_TurnaroundUs, 348u);  // 40 bit times at 115200 baud
  for (uint64_t t = now; t <= now + 560 * kMs; t += kMs) Logics_MSTPDataLink_Step(b, t);
  std::vector<Decoded> frames = Decode(pty.Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MSTPFrame_PollForMaster);
  EXPECT_EQ(frames[0].dst, 6);
  now += 600 * kMs;

  // A type 202 frame goes up as a dIde message; type 203 (recorded 255) does not. (Other
  // stations' traffic first ends the poll: a frame in POLL_FOR_MASTER is not delivered.)
  const Bytes traffic[] = {Frame(0, 4, 3), Frame(202, 255, 3, {9, 8, 7}), Frame(203, 5, 3, {1})};
  size_t sent = 0;
  for (const Bytes& f : traffic) {
    pty.Send(f);
    sent += f.size();
  }
  ASSERT_TRUE(BytesWaiting(rig, sent));
  for (int i = 0; i < 5; ++i) Logics_MSTPDataLink_Step(b, now += kMs);
  ASSERT_EQ(upper.m_Received.size(), 1u);
  EXPECT_EQ(upper.m_Received[0].body, (Bytes{9, 8, 7}));

  // The token: the network layer's message goes out as type 202 from 5 to everyone.
  upper.m_Queue.push_back({ComMessage_Type_Request, {}, {}, {}, 0, Bytes{1, 2, 3, 4}, ComMessage_ProtoType_DIDE});
  const Bytes token = Frame(0, 5, 3);
  pty.Send(token);
  ASSERT_TRUE(BytesWaiting(rig, token.size()));
  for (int i = 0; i < 5; ++i) Logics_MSTPDataLink_Step(b, now += kMs);
  frames = Decode(pty.Take());
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 202);
  EXPECT_EQ(frames[0].src, 5);
  EXPECT_EQ(frames[0].dst, 255);
  EXPECT_EQ(frames[0].data, (Bytes{1, 2, 3, 4}));

  // "Disable" stops the link and closes the carrier; false again restarts it from IDLE.
  LogCapture_Start();
  rig.SetBool("Disable", 1, 2);
  rig.Work(2.0);
  Logics_MSTPDataLink_Step(b, now += kMs);
  EXPECT_EQ(b->m_TaskState, MSTP_Task_Stopped);
  rig.Work(2.1);  // already stopped: nothing logged again
  rig.SetBool("Disable", 0, 2);
  rig.Work(2.2);
  for (int i = 0; i < 4; ++i) Logics_MSTPDataLink_Step(b, now += kMs);
  std::string log = LogCapture_Stop();
  EXPECT_EQ(log.find("MSTP_State_Disable\r\n"), log.rfind("MSTP_State_Disable\r\n")) << log;
  EXPECT_NE(log.find("MSTP_State_Disable\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("MSTP_State_Enable\r\n"), std::string::npos) << log;
  EXPECT_EQ(b->m_TaskState, MSTP_Task_Receive);
  EXPECT_EQ(b->m_Station.m_MasterState, MSTPMaster_IDLE);
  EXPECT_EQ(b->m_Station.TokenCount, MSTP_Npoll);
}

// The block's task answers a poll in the run that reads it once the turnaround is over,
// and until then asks the scheduler to wake it on its line and at the turnaround's end.
TEST_F(MSTPBlock, TheTaskWatchesItsLineAndWakesAtTheTurnaround) {
  PtyPair pty;
  ASSERT_FALSE(pty.path().empty());
  BlockRig rig(m_Base, MstpApp(pty.path(), "{\"Address\":5}").c_str());
  ASSERT_TRUE(rig.loaded(2));
  auto* b = static_cast<LogicsMSTPDataLink*>(rig.block(2)->m_Instance);
  rig.Work(1.0);
  StateMachineTask* task = b->m_Task;
  ASSERT_TRUE(task);
  Logics_MSTPDataLink_TaskWork(task, 0);  // opens the port and starts listening
  ASSERT_EQ(b->m_TaskState, MSTP_Task_Receive);
  const int fd = static_cast<LogicsSerialCarrier*>(rig.block(1)->m_Instance)->m_Serial.m_Descriptor;
  ASSERT_GE(task->m_WatchCount, 1);
  EXPECT_EQ(task->m_WatchFds[0], fd);
  // Listening: the next deadline is the lost-token time-out.
  EXPECT_EQ(task->m_WakeAtNs, (b->m_Station.m_LastActivity + MSTP_Tno_token_us + 1) * MSTP_NsPerUs);

  // A slow line (1200 baud: 33 ms) so that the run cannot outlast the turnaround.
  b->m_Station.m_TurnaroundUs = MSTP_TurnaroundUs(1200);
  const Bytes poll = Frame(MSTPFrame_PollForMaster, 5, 3);
  pty.Send(poll);
  ASSERT_TRUE(BytesWaiting(rig, poll.size()));
  task->m_WakeAtNs = 0;
  task->m_WatchCount = 0;
  Logics_MSTPDataLink_TaskWork(task, 0);
  ASSERT_GT(b->m_Station.m_TxCount, 0) << "the answer is queued, not sent";
  EXPECT_EQ(task->m_WakeAtNs, (b->m_Station.m_LastByteTime + b->m_Station.m_TurnaroundUs) * MSTP_NsPerUs);
  ASSERT_GE(task->m_WatchCount, 1);
  EXPECT_EQ(task->m_WatchFds[0], fd);
  usleep(static_cast<useconds_t>(b->m_Station.m_TurnaroundUs + 1000));
  Logics_MSTPDataLink_TaskWork(task, 0);
  EXPECT_EQ(b->m_Station.m_TxCount, 0);
  std::vector<Decoded> frames = Decode(pty.Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, MSTPFrame_ReplyToPollForMaster);
  EXPECT_EQ(frames[0].dst, 3);
}

TEST_F(MSTPBlock, RefusedAddressAndFailingCarrier) {
  {
    PtyPair pty;
    BlockRig rig(m_Base, MstpApp(pty.path(), "{\"Address\":128}").c_str());
    auto* b = static_cast<LogicsMSTPDataLink*>(rig.block(2)->m_Instance);
    rig.Work(1.0);
    LogCapture_Start();
    for (uint64_t t = 1000 * kMs; t < 3000 * kMs; t += kMs) Logics_MSTPDataLink_Step(b, t);
    std::string log = LogCapture_Stop();
    EXPECT_NE(log.find("MSTP: Address 128 refused"), std::string::npos) << log;
    EXPECT_EQ(b->m_TaskState, MSTP_Task_Stopped);
    EXPECT_TRUE(pty.Take(20).empty());
  }
  {
    // No port: the open is retried every 1000 ms, and the failures are not line traffic.
    BlockRig rig(m_Base, MstpApp("/nonexistent/tty", "{\"Address\":3}").c_str());
    auto* b = static_cast<LogicsMSTPDataLink*>(rig.block(2)->m_Instance);
    rig.Work(1.0);
    LogCapture_Start();
    for (uint64_t t = 1000 * kMs; t <= 3500 * kMs; t += kMs) Logics_MSTPDataLink_Step(b, t);
    std::string log = LogCapture_Stop();
    size_t attempts = 0;
    for (size_t at = log.find("Opening of the serialport"); at != std::string::npos;
         at = log.find("Opening of the serialport", at + 1))
      ++attempts;
    EXPECT_EQ(attempts, 3u) << log;  // at 1000, 2000 and 3000
    EXPECT_EQ(b->m_Station.EventCount, 0u);
  }
}

// The far end of the line goes away (an unplugged adapter): after three failed reads the
// carrier is closed and opened again a second later; only the first failure was traffic.
TEST_F(MSTPBlock, ACarrierThatKeepsFailingIsClosedAndReopened) {
  int master = -1, slave = -1;
  char name[128] = {};
  termios raw{};
  cfmakeraw(&raw);
  ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
  close(slave);
  BlockRig rig(m_Base, MstpApp(name, "{\"Address\":3}").c_str());
  auto* b = static_cast<LogicsMSTPDataLink*>(rig.block(2)->m_Instance);
  rig.Work(1.0);
  uint64_t now = 1000 * kMs;
  for (int i = 0; i < 3; ++i) Logics_MSTPDataLink_Step(b, now += kMs);
  ASSERT_EQ(b->m_TaskState, MSTP_Task_Receive);
  const uint32_t events = b->m_Station.EventCount;
  close(master);  // the line is gone: reads fail from now on
  LogCapture_Start();
  for (int i = 0; i < 5 && b->m_TaskState == MSTP_Task_Receive; ++i) Logics_MSTPDataLink_Step(b, now += kMs);
  EXPECT_EQ(b->m_TaskState, MSTP_Task_Open);
  EXPECT_EQ(b->m_Station.EventCount, events + 1);
  const uint64_t closedAt = now;
  const uint64_t retry = b->m_RetryTime;
  EXPECT_EQ(retry, closedAt + MSTP_OpenRetryUs);
  for (; now < closedAt + 2500 * kMs; now += kMs) Logics_MSTPDataLink_Step(b, now);
  std::string log = LogCapture_Stop();
  size_t attempts = 0;
  for (size_t at = log.find("Opening of the serialport"); at != std::string::npos;
       at = log.find("Opening of the serialport", at + 1))
    ++attempts;
  EXPECT_EQ(attempts, 2u) << log;  // a second and two seconds after closing
}

}  // namespace
