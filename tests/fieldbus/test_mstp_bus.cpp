// Several stations on the shared test line (tools/mstp-bus), in real time: two of our
// links (each under a dIde network block) and an independent master written from the
// standard (mstp_master.py) pass the token; a station joining with address 255 takes a
// free address and is found by a poll; a station killed while holding the token leaves
// the line silent until the others regain the token and drop it from the ring. The dIde
// identifier dialogue between the two network blocks runs in frames of type 202.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "dide/network.hpp"
#include "fieldbus/didenetworkblock.hpp"
#include "fieldbus/library.hpp"
#include "fieldbus/mstp_block.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "foundation/clock.hpp"
#include "foundation/comid.hpp"
#include "foundation/serialport.hpp"
#include "mstp_bus.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using blocks_test::BlockRig;
using blocks_test::TempBase;

uint64_t NowUs() { return SystemMonotonicNS() / MSTP_NsPerUs; }

std::string Station(int base, const std::string& port, int address, bool network) {
  const auto uuid = [](int id) {
    char b[40];
    snprintf(b, sizeof b, "6a1e0b3c-0000-4000-8000-%012d", id);
    return std::string(b);
  };
  std::string s = "{\"id\":" + std::to_string(base + 1) + ",\"type\":1101,\"uuid\":\"" + uuid(base + 1) +
                  "\",\"constant\":{\"Port\":\"" + port + "\",\"Baud\":115200}},{\"id\":" + std::to_string(base + 2) +
                  ",\"type\":1111,\"uuid\":\"" + uuid(base + 2) + "\",\"constant\":{\"Address\":" +
                  std::to_string(address) +
                  "},\"input\":[{\"type\":\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":" +
                  std::to_string(base + 1) + "}]}";
  if (network)
    s += ",{\"id\":" + std::to_string(base + 3) + ",\"type\":1121,\"uuid\":\"" + uuid(base + 3) +
         "\",\"input\":[{\"type\":\"NETWORK_LINE\",\"name\":\"Network\",\"output\":\"Network\",\"block\":" +
         std::to_string(base + 2) + "}]}";
  return s;
}

// What the independent master printed (one JSON object per line).
struct MasterLog {
  int m_Fd = -1;
  std::string m_Text, m_Line;
  int m_Tokens = 0, m_NS = -1;
  int m_Seen[256][256] = {};  // frames seen by type and source
  int m_TokenTo[128][128] = {};  // tokens seen, by source and destination
  static int Field(const std::string& line, const char* key) {
    size_t at = line.find(std::string("\"") + key + "\": ");
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + strlen(key) + 4);
  }
  void Poll() {
    char buf[4096];
    for (ssize_t n; (n = read(m_Fd, buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          m_Line += buf[i];
          continue;
        }
        if (m_Line.find("\"token\"") != std::string::npos) ++m_Tokens;
        if (m_Line.find("\"ns\"") != std::string::npos && m_Line.find("\"ev\": \"ns\"") != std::string::npos)
          m_NS = Field(m_Line, "ns");
        if (m_Line.find("\"frame\"") != std::string::npos) {
          const int t = Field(m_Line, "t"), s = Field(m_Line, "s"), d = Field(m_Line, "d");
          if (t >= 0 && t < 256 && s >= 0 && s < 256) ++m_Seen[t][s];
          if (t == 0 && s < 128 && d >= 0 && d < 128) ++m_TokenTo[s][d];
        }
        if (m_Text.size() < 200000) m_Text += m_Line + "\n";
        m_Line.clear();
      }
    }
  }
};

class MSTPBus : public ::testing::Test {
 protected:
  void SetUp() override { LogicsFieldbus_Register(); }
  TempBase m_Base;
};

TEST_F(MSTPBus, ThreeMastersJoinLoseAndRegainTheToken) {
  MSTPTestBus bus(4, 115200, 200);  // 0.2 ms on the wire besides the character time
  ASSERT_TRUE(bus.ok()) << "mstp-bus did not start";
  const ComValue none{};
  const ComID noId{};
  dIdeNetwork_SetDeviceIdentity(&none, &noId);
  const std::string app = "[" + Station(10, bus.Port(0), 1, true) + "," + Station(20, bus.Port(1), 3, true) + "," +
                          Station(30, bus.Port(3), 255, false) + "]";
  BlockRig rig(m_Base, app.c_str());
  auto* a = static_cast<LogicsMSTPDataLink*>(rig.block(12)->m_Instance);
  auto* b = static_cast<LogicsMSTPDataLink*>(rig.block(22)->m_Instance);
  auto* c = static_cast<LogicsMSTPDataLink*>(rig.block(32)->m_Instance);
  auto* netA = static_cast<LogicsdIdeNetworkBlock*>(rig.block(13)->m_Instance);
  auto* netB = static_cast<LogicsdIdeNetworkBlock*>(rig.block(23)->m_Instance);
  ASSERT_TRUE(a && b && c && netA && netB && netA->m_Net && netB->m_Net);
  // B has identifiers and only answers; A starts without and asks.
  ASSERT_GT(ComValue_Parse("UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)", &netB->m_Net->m_Network), 0);
  ASSERT_EQ(ComID_Parse("50469327-0001-0203-0004-0a0b0c0d0e0f", &netB->m_Net->m_DeviceId), 1);
  netB->m_Net->m_RequestState = 0;

  // The independent master at 4, the highest address on this line.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t master = MSTPSpawn({"/usr/bin/python3", std::string(KIVO_SOURCE_DIR) + "/tests/fieldbus/mstp_master.py",
                            "--port", bus.Port(2), "--address", "4", "--max-master", "4", "--seconds", "90"},
                           pipeFds[1]);
  close(pipeFds[1]);
  ASSERT_GT(master, 0);
  struct Reap {
    pid_t& pid;
    ~Reap() { MSTPStop(pid); }
  } reap{master};
  MasterLog log;
  log.m_Fd = pipeFds[0];
  fcntl(log.m_Fd, F_SETFL, fcntl(log.m_Fd, F_GETFL) | O_NONBLOCK);

  bool runA = true, runB = true, runC = false, sawNoToken = false;
  uint64_t lastCycle = 0;
  // Runs every station's task and the logic cycle (every 10 ms) until `done` or `ms` pass.
  auto pump = [&](uint64_t ms, const std::function<bool()>& done) {
    const uint64_t end = NowUs() + ms * MSTP_UsPerMs;
    for (uint64_t now = NowUs(); now < end; now = NowUs()) {
      if (now >= lastCycle + 10 * MSTP_UsPerMs) {
        rig.Work(static_cast<double>(now) / 1e6);
        lastCycle = now;
      }
      if (runA) Logics_MSTPDataLink_Step(a, now);
      if (runB) Logics_MSTPDataLink_Step(b, now);
      if (runC) Logics_MSTPDataLink_Step(c, now);
      sawNoToken |= a->m_Station.m_MasterState == MSTPMaster_NO_TOKEN;
      log.Poll();
      if (done()) return true;
      usleep(100);
    }
    return false;
  };
  auto state = [&] {
    return "A: TS " + std::to_string(a->m_Station.TS) + " NS " + std::to_string(a->m_Station.NS) + " tokens " +
           std::to_string(a->m_Station.m_TokensReceived) + "; B: NS " + std::to_string(b->m_Station.NS) +
           " tokens " + std::to_string(b->m_Station.m_TokensReceived) + "; C: TS " + std::to_string(c->m_Station.TS) +
           " NS " + std::to_string(c->m_Station.NS) + " tokens " + std::to_string(c->m_Station.m_TokensReceived) +
           "; master: NS " + std::to_string(log.m_NS) + " tokens " + std::to_string(log.m_Tokens) + "\n" +
           log.m_Text.substr(log.m_Text.size() > 3000 ? log.m_Text.size() - 3000 : 0);
  };

  // 1. Three masters find each other by polls and pass the token 1 -> 3 -> 4 -> 1.
  ASSERT_TRUE(pump(15000, [&] {
    return a->m_Station.NS == 3 && b->m_Station.NS == 4 && log.m_NS == 1 && log.m_Tokens >= 20 &&
           a->m_Station.m_TokensReceived >= 20 && b->m_Station.m_TokensReceived >= 20;
  })) << state();
  EXPECT_GT(log.m_TokenTo[1][3], 0);
  EXPECT_GT(log.m_TokenTo[3][4], 0);
  EXPECT_GT(log.m_Seen[2][1], 0) << "A answered the master's poll";
  // The dIde identifier dialogue between the two network blocks, in frames of type 202.
  ASSERT_TRUE(pump(15000, [&] { return ComValue_Compare(&netA->m_Net->m_Network, &netB->m_Net->m_Network) == 0; }))
      << state();
  EXPECT_STREQ(ComID_ToString(&netA->m_Net->m_DeviceId), "50469327-0001-0203-0004-0a0b0c0d0e0f");
  EXPECT_GT(log.m_Seen[202][1], 0) << "A's request went out as type 202";
  EXPECT_GT(log.m_Seen[202][3], 0) << "B's answer went out as type 202";

  // 2. A station joins with address 255: it moves past the addresses it hears (1), stops
  //    at the free 2, and A's maintenance poll finds it.
  runC = true;
  ASSERT_TRUE(pump(30000, [&] {
    return c->m_Station.TS == 2 && a->m_Station.NS == 2 && c->m_Station.NS == 3 && c->m_Station.m_TokensReceived >= 5;
  })) << state();
  EXPECT_GT(log.m_TokenTo[1][2], 0);
  EXPECT_GT(log.m_TokenTo[2][3], 0);

  // 3. B is killed while it holds the token, after using it for a data frame (so C, which
  //    passed it the token, saw it in use): the line falls silent, A regains the token in
  //    its slot, and C drops B for the independent master at 4.
  netB->m_Net->m_RequestState = 2;  // B has a message for its next token use
  const uint32_t bSent = b->m_Station.m_FramesSent;
  ASSERT_TRUE(pump(3000, [&] {
    return b->m_Station.m_MasterState == MSTPMaster_DONE_WITH_TOKEN && b->m_Station.m_FramesSent > bSent;
  })) << state();
  runB = false;
  // Its last frame leaves the port; then the station is gone.
  for (int i = 0; i < 100 && b->m_Station.m_TxCount > 0; ++i) {
    MSTP_TransmitWork(&b->m_Station, NowUs());
    usleep(1000);
  }
  b->m_Station.m_Carrier.close(b->m_Station.m_Carrier.m_Context);
  sawNoToken = false;
  const uint32_t aTokens = a->m_Station.m_TokensReceived;
  const int masterTokens = log.m_Tokens;
  ASSERT_TRUE(pump(15000, [&] {
    return sawNoToken && c->m_Station.NS == 4 && a->m_Station.m_TokensReceived >= aTokens + 5 &&
           log.m_Tokens >= masterTokens + 5;
  })) << state();
  EXPECT_GT(log.m_TokenTo[2][4], 0);
  MSTPStop(master);
  close(log.m_Fd);  // (on an early failure the descriptor goes with the process)
}

// A noisy line: one byte in 200 arrives with a bit flipped. Frames with bad CRCs are
// dropped; a lost token is retried or regained; the ring keeps going.
TEST(MSTPBusNoise, TheRingSurvivesCorruptedBytes) {
  MSTPTestBus bus(3, 115200, 0, 0.005);
  ASSERT_TRUE(bus.ok());
  SerialPort ports[3];
  std::unique_ptr<MSTPStation> st[3];
  uint64_t now = NowUs();
  for (int i = 0; i < 3; ++i) {
    SerialPort_Initialize(&ports[i], bus.Port(i).c_str(), 115200, 'n', 8, 1);
    ASSERT_EQ(Serial_Open(&ports[i]), 0);
    const LogicsCarrierLine line = SerialCarrier_Line(&ports[i]);
    st[i] = std::make_unique<MSTPStation>();
    MSTP_Initialize(st[i].get(), &line, nullptr, nullptr, nullptr);
    MSTP_Start(st[i].get(), i + 1, now);
    st[i]->NS = static_cast<uint8_t>(i == 2 ? 1 : i + 2);  // the ring 1 -> 2 -> 3 -> 1, already formed
    st[i]->TokenCount = 0;
  }
  st[0]->m_MasterState = MSTPMaster_DONE_WITH_TOKEN;
  st[0]->FrameCount = MSTP_Nmax_info_frames;
  LogCapture_Start();
  for (const uint64_t end = now + 3000 * MSTP_UsPerMs; now < end; now = NowUs()) {
    for (auto& s : st) MSTP_Step(s.get(), now);
    usleep(100);
  }
  LogCapture_Stop();
  uint32_t errors = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_GE(st[i]->m_TokensReceived, 50u) << st[i]->m_TokensReceived;
    errors += st[i]->m_HeaderErrors + st[i]->m_DataErrors + st[i]->m_Aborts;
    SerialPort_Dispose(&ports[i]);
  }
  EXPECT_GT(errors, 0u) << "the line corrupted nothing the receivers noticed";
}

}  // namespace
