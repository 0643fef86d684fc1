// The NTP client: reply checks as a table, then whole requests on a driven clock against a
// python responder (good and refused replies) and against chronyd on a loopback port
// (which never steers this machine's clock: -x).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <sstream>
#include <vector>
#include <string>

#include "foundation/clock.hpp"
#include "net/ntpclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// Tests an NTP client on three levels: the reply parser with hand-built 48-byte packets, whole
// requests through the client's state machine, and the setting that names the configured server. A
// request is started with a Get call and moved on by Work steps fed with the invented clock m_Now;
// its callback fills an Outcome that the test then compares. Time-outs pass by adding to m_Now,
// while real time goes into waiting for sockets and for the responder's log. The fixture starts
// from a zeroed client and a reset scheduler, and cleans up both and the server process
// afterwards.
struct Packet {
  uint8_t m_Bytes[48] = {};
  Packet(uint8_t leap, uint8_t mode, uint8_t stratum, uint32_t seconds) {
    // Leap takes the top two bits, version 4 the next three and mode the low three: leap 0 with
    // mode 4 gives 0x24, leap 3 with mode 4 gives 0xE4.
    m_Bytes[0] = static_cast<uint8_t>((leap << 6) | (4 << 3) | mode);
    m_Bytes[1] = stratum;
    // The seconds of the transmit time go in big-endian order. Bytes 44 to 47, its fraction, stay
    // zero, so the expected times are whole seconds.
    m_Bytes[40] = static_cast<uint8_t>(seconds >> 24);
    m_Bytes[41] = static_cast<uint8_t>(seconds >> 16);
    m_Bytes[42] = static_cast<uint8_t>(seconds >> 8);
    m_Bytes[43] = static_cast<uint8_t>(seconds);
  }
};

TEST(NtpReplyTest, TransmitTimeIsTakenAndUnsafeRepliesAreRefused) {
  // The expected time is the NTP seconds less 2208988800, the seconds from 1900 to 1970:
  // 2209075200 leaves 86400 s, or 86400000 ms. In the wrapped row 5 counts as 5 + 4294967296 and
  // gives 2085978501 s.
  const struct {
    const char* m_What;
    Packet m_Packet;
    int m_Length;
    int m_Result;
    uint64_t m_Ms;
  } cases[] = {
      {"one day after 1970", Packet(0, 4, 2, 2209075200u), 48, 0, 86400000ull},
      {"the epoch of 1970", Packet(0, 4, 2, 2208988800u), 48, 0, 0},
      {"seconds wrap after 2036", Packet(0, 4, 2, 5u), 48, 0, (5ull + 4294967296ull - 2208988800ull) * 1000},
      {"leap second pending is fine", Packet(1, 4, 2, 2209075200u), 48, 0, 86400000ull},
      {"short", Packet(0, 4, 2, 2209075200u), 47, -1, 0},
      {"client mode", Packet(0, 3, 2, 2209075200u), 48, -2, 0},
      {"broadcast mode", Packet(0, 5, 2, 2209075200u), 48, -2, 0},
      {"stratum 0", Packet(0, 4, 0, 2209075200u), 48, -3, 0},
      {"stratum 16", Packet(0, 4, 16, 2209075200u), 48, -3, 0},
      {"unsynchronised", Packet(3, 4, 2, 2209075200u), 48, -4, 0},
      {"zero transmit time", Packet(0, 4, 2, 0), 48, -5, 0},
  };
  for (const auto& c : cases) {
    // A value that no row expects, so an accepted reply that left the output unwritten would be
    // noticed, even in the row that wants 0.
    uint64_t ms = 12345;
    EXPECT_EQ(NTPClient_ParseReply(c.m_Packet.m_Bytes, c.m_Length, &ms), c.m_Result) << c.m_What;
    // The table fixes no output for a refused reply, so it is not compared.
    if (c.m_Result != 0) continue;
    EXPECT_EQ(ms, c.m_Ms) << c.m_What;
  }
  uint8_t zeros[48] = {};
  // A packet of zeros has mode 0, stratum 0 and no time. The answer -2 shows that the mode is
  // judged first, and a null output is allowed when the reply is refused.
  EXPECT_EQ(NTPClient_ParseReply(zeros, 48, nullptr), -2);
}

// The initial status -1 is neither 0 for a good reply nor 1 for a failed request, so a callback
// that was never made stands out; the count shows one made twice.
struct Outcome {
  int m_Calls = 0;
  int m_Status = -1;
  uint64_t m_Time = 0;
};

void Record(NTPClient*, uint64_t, int status, void* user, uint64_t timeMs) {
  auto* o = static_cast<Outcome*>(user);
  o->m_Calls++;
  o->m_Status = status;
  o->m_Time = timeMs;
}

class NtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateMachineWorker_Reset();
    // The request tests call Get without an initializer, so zeroed memory has to be a valid idle
    // client.
    memset(&m_Client, 0, sizeof(m_Client));
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-ntp-"));
  }
  void TearDown() override {
    // A finished request has already released this and left null, so there is something to dispose
    // only when a test stopped midway.
    UDPClient_DisposePtr(m_Client.udp);
    StateMachineWorker_Reset();
    m_Server.Stop();
  }
  // Work steps (100 ms of driven time each, waiting for the socket between them) until
  // the request is idle again or 3 s of real time have passed.
  void Pump() {
    // 150 steps of at most 20 ms make up the 3 s of real time; the same steps advance the driven
    // clock by 15 s.
    for (int i = 0; i < 150 && m_Client.state != NTPClient_Idle; ++i) {
      // The socket is created by a Work step, so the first round has nothing to wait for.
      if (m_Client.udp && m_Client.udp->m_Socket) {
        pollfd pfd{m_Client.udp->m_Socket->m_Fd, POLLIN, 0};
        poll(&pfd, 1, 20);
      }
      NTPClient_Work(&m_Client, m_Now += 100);
    }
  }
  // Starts the responder with these modes; their ports by mode.
  std::map<std::string, uint16_t> StartResponder(const std::vector<std::string>& modes) {
    std::vector<std::string> argv = {"/usr/bin/python3", KIVO_SOURCE_DIR "/tests/net/ntp_responder.py"};
    argv.insert(argv.end(), modes.begin(), modes.end());
    std::map<std::string, uint16_t> ports;
    // A failure gives an empty map. Callers check its size or count before indexing, because
    // operator[] would quietly add port 0 for a missing mode.
    if (!m_Server.Start(argv, m_Dir.Path() + "/ntp.log")) return ports;
    // The line of the last mode is taken as the sign that the lines of the earlier modes are in
    // the log too.
    if (!m_Server.WaitForLog(modes.back() + " ", 5000)) return ports;
    std::istringstream in(m_Server.Log());
    std::string mode;
    int port;
    while (in >> mode >> port) ports[mode] = static_cast<uint16_t>(port);
    return ports;
  }

  NTPClient m_Client;
  TestTempDir m_Dir;
  net_test::ServerProcess m_Server;
  uint64_t m_Now = 3000000;
};

TEST_F(NtpClientTest, GoodReplyEndsTheRequestAndOneAtATime) {
  auto ports = StartResponder({"day"});
  ASSERT_EQ(ports.count("day"), 1u);
  Outcome o;
  ASSERT_EQ(NTPClient_Internal_Get(&m_Client, "127.0.0.1", ports["day"], Record, &o), 0);
  ASSERT_NE(m_Client.task, nullptr);
  // Kept because the client drops its pointer when the request ends. The task is only marked for
  // disposal then, so its flag can still be read below.
  StateMachineTask* task = m_Client.task;
  Outcome other;
  // A Get during a running request answers 1 and must leave the first request's user and port
  // alone; the callback given with it is never made.
  EXPECT_EQ(NTPClient_Internal_Get(&m_Client, "localhost", 1, Record, &other), 1);
  EXPECT_EQ(m_Client.user, &o);
  EXPECT_EQ(m_Client.udp->m_Port, ports["day"]);
  Pump();
  EXPECT_EQ(o.m_Calls, 1);
  EXPECT_EQ(o.m_Status, 0);
  EXPECT_EQ(o.m_Time, 86400000ull);
  EXPECT_EQ(other.m_Calls, 0);
  EXPECT_EQ(m_Client.udp, nullptr);
  EXPECT_EQ(m_Client.task, nullptr);
  EXPECT_EQ(task->m_Dispose, 1);
  // The datagram was a whole 48-byte client request.
  EXPECT_NE(m_Server.Log().find("sent day 48"), std::string::npos);
}

TEST_F(NtpClientTest, RefusedRepliesGiveStatusOne) {
  const std::vector<std::string> modes = {"zero", "mode3", "stratum0", "stratum16", "leap3", "zerotx"};
  auto ports = StartResponder(modes);
  ASSERT_EQ(ports.size(), modes.size());
  for (const auto& mode : modes) {
    Outcome o;
    // The same client serves all modes, so each refusal has to leave it ready for the next
    // request.
    ASSERT_EQ(NTPClient_Internal_Get(&m_Client, "127.0.0.1", ports[mode], Record, &o), 0) << mode;
    LogCapture_Start();
    Pump();
    std::string out = LogCapture_Stop();
    EXPECT_EQ(o.m_Calls, 1) << mode;
    EXPECT_EQ(o.m_Status, 1) << mode;
    // A refused reply reports time 0, even where the packet carried a time.
    EXPECT_EQ(o.m_Time, 0u) << mode;
    EXPECT_NE(out.find("NTPClient: reply refused"), std::string::npos) << mode << "\n" << out;
    EXPECT_EQ(m_Client.state, static_cast<uint32_t>(NTPClient_Idle)) << mode;
  }
}

TEST_F(NtpClientTest, WrongSizedRepliesAreIgnoredAndSilenceEndsTheRequest) {
  auto ports = StartResponder({"long", "short"});
  ASSERT_EQ(ports.size(), 2u);
  // 49 bytes are not a reply; the good one after it is.
  Outcome o;
  ASSERT_EQ(NTPClient_Internal_Get(&m_Client, "127.0.0.1", ports["long"], Record, &o), 0);
  Pump();
  EXPECT_EQ(o.m_Calls, 1);
  EXPECT_EQ(o.m_Status, 0);

  // A 47-byte reply leaves the client waiting until its time-out.
  Outcome s;
  ASSERT_EQ(NTPClient_Internal_Get(&m_Client, "127.0.0.1", ports["short"], Record, &s), 0);
  NTPClient_Work(&m_Client, m_Now += 100);  // connect and send
  EXPECT_EQ(m_Client.state, static_cast<uint32_t>(NTPClient_Waiting));
  ASSERT_TRUE(m_Server.WaitForLog("sent short", 3000));
  // The log line tells only that the reply was sent; 50 ms let it reach the client's socket, so
  // the next step really meets the short reply.
  poll(nullptr, 0, 50);
  NTPClient_Work(&m_Client, m_Now += 100);
  EXPECT_EQ(s.m_Calls, 0);
  EXPECT_EQ(m_Client.state, static_cast<uint32_t>(NTPClient_Waiting));
  // The whole time-out passes in one jump of the driven clock, with no real waiting. The failure
  // is reported in this step, and idle is expected after one more.
  NTPClient_Work(&m_Client, m_Now += KivoNTP::RequestTimeoutMs);
  EXPECT_EQ(s.m_Calls, 1);
  EXPECT_EQ(s.m_Status, 1);
  NTPClient_Work(&m_Client, m_Now += 100);
  EXPECT_EQ(m_Client.state, static_cast<uint32_t>(NTPClient_Idle));
}

TEST_F(NtpClientTest, UnresolvableServerFailsAtOnce) {
  // No resolver exists: a host name cannot be looked up.
  Outcome o;
  ASSERT_EQ(NTPClient_Internal_Get(&m_Client, "time.invalid", 123, Record, &o), 0);
  // A single step instead of Pump: the failure must come with the first Work and not at the
  // time-out.
  NTPClient_Work(&m_Client, m_Now += 100);
  EXPECT_EQ(o.m_Calls, 1);
  EXPECT_EQ(o.m_Status, 1);
}

TEST_F(NtpClientTest, ConfiguredServerComesFromTheNtpSetting) {
  for (const char* word : {static_cast<const char*>(nullptr), "ntp=time.test:1123"}) {
    if (word) Args_AddWord(word);
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
    EXPECT_STREQ(g_NTPClient->serverHost, word ? "time.test" : "127.0.0.1");
    EXPECT_EQ(g_NTPClient->serverPort, word ? 1123 : 123);
    EXPECT_EQ(g_NTPClient->state, static_cast<uint32_t>(NTPClient_Idle));
    Outcome o;
    ASSERT_EQ(NTPClient_GetConfigured(Record, &o), 0);
    // Nothing drives this request, so time.test is never looked up; only the target it was set up
    // with is compared.
    EXPECT_STREQ(g_NTPClient->udp->m_Host.m_Str, g_NTPClient->serverHost);
    NTPClient_DisposeGlobal();
    Args_Dispose();
  }
}

TEST_F(NtpClientTest, ChronydTimeIsTheWallClock) {
  if (!net_test::Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd is not installed";
  const uint16_t port = net_test::FreePort(SOCK_DGRAM);
  const std::string& d = m_Dir.Path();
  net_test::WriteText(d + "/chrony.conf", "port " + std::to_string(port) +
                                              "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                              "cmdport 0\npidfile " + d + "/chronyd.pid\n");
  ASSERT_TRUE(m_Server.Start({"/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", d + "/chrony.conf"},
                             d + "/chronyd.log"));
  ASSERT_TRUE(m_Server.WaitForLog("Disabled control of system clock", 5000)) << m_Server.Log();
  Outcome o;
  // chronyd may need a moment before it serves: ask until it answers (bounded).
  for (int attempt = 0; attempt < 10 && o.m_Status != 0; ++attempt) {
    // A fresh record for each attempt, so the status belongs to the latest one.
    o = Outcome();
    ASSERT_EQ(NTPClient_Internal_Get(&m_Client, "127.0.0.1", port, Record, &o), 0);
    for (int i = 0; i < 25 && m_Client.state != NTPClient_Idle; ++i) {
      if (m_Client.udp && m_Client.udp->m_Socket) {
        pollfd pfd{m_Client.udp->m_Socket->m_Fd, POLLIN, 0};
        poll(&pfd, 1, 20);
      }
      NTPClient_Work(&m_Client, m_Now += 100);
    }
    // An unanswered attempt is ended by moving the driven clock past the time-out, since a new Get
    // is turned away while a request runs.
    if (m_Client.state != NTPClient_Idle) NTPClient_Work(&m_Client, m_Now += KivoNTP::RequestTimeoutMs);
    NTPClient_Work(&m_Client, m_Now += 100);
  }
  ASSERT_EQ(o.m_Status, 0) << m_Server.Log();
  const int64_t wall = static_cast<int64_t>(SystemTimeMS(nullptr));
  // Both are milliseconds since 1970. Two seconds leave room for the time between the reply and
  // the reading of the wall clock.
  EXPECT_LT(std::llabs(wall - static_cast<int64_t>(o.m_Time)), 2000);
}

}  // namespace
