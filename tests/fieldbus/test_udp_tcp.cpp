// The UDP data link's datagram checks as a table, its set-up as the block gives it, and
// the TCP carrier carrying dIde frames to a socat echo on loopback.

#include <gtest/gtest.h>

#include <string>

#include "dide/crc16.hpp"
#include "fieldbus/library.hpp"
#include "fieldbus/tcpcarrier.hpp"
#include "fieldbus/udpdatalink.hpp"
#include "fieldbus_fixture.hpp"
#include "tests/support/blocks_harness.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include "tests/support/log_capture.hpp"

// Checks three fieldbus pieces from the outside: raw datagrams go straight into the UDP check,
// while JSON block documents go through a BlockRig that builds the block to be inspected. Results
// are judged by return code, by what reaches the upper layer, and by captured log text, so each
// capture has to start before the call that may log. The TCP test also needs a live socat child,
// started before the block is loaded because the block's document carries the port it listens on.
extern char** environ;

namespace {

using blocks_test::BlockRig;
using blocks_test::TempBase;

// Lays out 0xFF, the body length high byte first, a CRC over those three bytes, then the body and
// its own CRC. An empty body gets no second CRC, so Frame({}) is 5 bytes and Frame({1, 2, 3}) is 3
// + 2 + 3 + 2 = 10.
Bytes Frame(const Bytes& body) {
  Bytes f = {0xFF, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size() & 0xFF)};
  uint16_t h = dIdeCRC16_Compute(f.data(), 3);
  f.push_back(static_cast<uint8_t>(h >> 8));
  f.push_back(static_cast<uint8_t>(h & 0xFF));
  if (!body.empty()) {
    f.insert(f.end(), body.begin(), body.end());
    uint16_t b = dIdeCRC16_Compute(body.data(), static_cast<uint32_t>(body.size()));
    f.push_back(static_cast<uint8_t>(b >> 8));
    f.push_back(static_cast<uint8_t>(b & 0xFF));
  }
  return f;
}

TEST(UDPDataLinkDatagrams, EachDatagramMustHoldExactlyOneFrame) {
  Bytes withByte = Frame({});
  withByte.push_back(0x00);
  Bytes badHeader = Frame({1, 2, 3});
  // Index 4 is the low byte of the header CRC. The announced length stays intact, so the size
  // still fits and only the header check can fail.
  badHeader[4] ^= 0x01;
  Bytes badBody = Frame({1, 2, 3});
  badBody.back() ^= 0x01;
  Bytes shortBody = Frame({1, 2, 3});
  // Leaves 9 bytes where the announced length of 3 calls for 10.
  shortBody.pop_back();
  Bytes keepAlive = Frame({});
  // The header CRC was computed over 0xFF and no longer matches either; the expected message shows
  // that the preamble is tested first.
  keepAlive[0] = 0xAA;
  struct Case {
    const char* name;
    Bytes datagram;
    bool multicast;
    const char* logged;  // null: nothing logged
    // 0 and -1 differ: an empty frame still reaches the upper layer once, with no body.
    int handedUp;        // body bytes handed up, -1 none
  };
  const Case cases[] = {
      {"empty frame accepted", Frame({}), false, nullptr, 0},
      {"frame with a body", Frame({0x10, 0x20, 0x30}), false, nullptr, 3},
      {"a sixth byte", withByte, false, "Size error!\r\n", -1},
      {"two bytes", {0xFF, 0x00}, false, "Read size error (2)!\r\n", -1},
      {"keep-alive preamble", keepAlive, false, "Preamble error!\r\n", -1},
      {"0xAA first", {0xAA, 0x00, 0x00, 0x00, 0x00}, true, "Preamble error!\r\n", -1},
      {"header check", badHeader, false, "CRC_HEADER ERROR!\r\n", -1},
      {"body check", badBody, false, "CRC_BODY ERROR!\r\n", -1},
      {"body shorter than announced", shortBody, true, "Size error!\r\n", -1},
      {"empty datagram, broadcast", {}, false, nullptr, -1},
      {"empty datagram, multicast", {}, true, "Read size error (0)!\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPBroadcast client{};
    client.m_Multicast = c.multicast ? 1 : 0;
    TestUpper upper;
    client.m_FuncOut = upper.Binding();
    // The table is const, so the check gets a mutable copy.
    Bytes d = c.datagram;
    LogCapture_Start();
    int rc = UDPDataLink_CheckDatagram(&client, d.data(), static_cast<int>(d.size()), 5);
    std::string out = LogCapture_Stop();
    if (c.logged) {
      EXPECT_EQ(out, c.logged);
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(rc, c.handedUp >= 0 ? 1 : 0);
    // Must stop the test on a mismatch, because the body check below indexes the first entry.
    ASSERT_EQ(upper.m_Received.size(), c.handedUp >= 0 ? 1u : 0u);
    if (c.handedUp > 0) {
      // Holds the body of the one row that hands up bytes; another row with a body would need its
      // own expected value.
      EXPECT_EQ(upper.m_Received[0].body, (Bytes{0x10, 0x20, 0x30}));
    }
  }
  // Without an upper layer a good frame is checked and dropped without a word.
  UDPBroadcast silent{};
  Bytes good = Frame({1});
  LogCapture_Start();
  EXPECT_EQ(UDPDataLink_CheckDatagram(&silent, good.data(), static_cast<int>(good.size()), 5), 1);
  EXPECT_EQ(LogCapture_Stop(), "");
}

TEST(UDPDataLinkBlock, GroupAndPortAsTheBlockReadsThem) {
  TempBase base;
  LogicsFieldbus_Register();
  struct Case {
    const char* constants;
    const char* logged;
    bool error;
    bool multicast;
    uint32_t group;
    uint16_t port;
  };
  const Case cases[] = {
      {"{\"GroupIP\":\"239.1.2.3\"}", "UDPMulticast_Initialize(239.1.2.3:47241);", false, true, 0xEF010203u, 47241},
      {"{}", "UDPBroadcast_Initialize(:47241);", false, false, 0, 47241},
      {"{\"Port\":5000}", "UDPBroadcast_Initialize(:5000);", false, false, 0, 5000},
      {"{\"GroupIP\":\"not.an.address\"}",
       "UDPMulticast_Initialize: -1\r\nLogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2",
       true, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constants);
    std::string doc = std::string("[{\"id\":1,\"type\":1114,\"uuid\":\"8c000000-0000-4000-8000-000000000001\",\"constant\":") +
                      c.constants + "}]";
    // Set-up logs while the rig is being built, so capture starts first. The inner scope destroys
    // the rig before capture stops, and the text may hold other lines too, hence a search instead
    // of an exact match.
    LogCapture_Start();
    {
      BlockRig rig(base, doc.c_str());
      ASSERT_TRUE(rig.loaded(1));
      auto* b = static_cast<LogicsUDPDataLink*>(rig.block(1)->m_Instance);
      EXPECT_EQ(b->m_Error, c.error ? 1 : 0);
      EXPECT_EQ(rig.Bool("Error"), c.error ? 1 : 0);
      if (!c.error) {
        ASSERT_TRUE(b->m_Client);
        EXPECT_EQ(b->m_Client->m_Multicast, c.multicast ? 1 : 0);
        EXPECT_EQ(b->m_Client->m_GroupAddress, c.group);
        EXPECT_EQ(b->m_Client->m_Port, c.port);
        EXPECT_EQ(b->m_Client->m_State, UDPDataLink_Idle);
        EXPECT_EQ(UDPBroadcast_GetMaxSize(b->m_Client, nullptr), 200);
      }
    }
    std::string out = LogCapture_Stop();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
  }
}

TEST(TCPCarrierBlock, CarriesBytesToAnEchoOnLoopback) {
  // socat echoes on a loopback port; the carrier connects through the controller's TCP client.
  char dir[] = "/tmp/kivo-tcp-carrier-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  int port = 0;
  pid_t pid = -1;
  for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
    // Gives ports 20000 to 49999. Process id 1000 tries 27000 first, then 27131, so a taken port
    // is not tried again.
    port = 20000 + (getpid() * 7 + attempt * 131) % 30000;
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    const char* argv[] = {"socat", listen.c_str(), "EXEC:cat", nullptr};
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    usleep(200000);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while socat runs. Getting the pid back means it has exited
    // and is reaped, and -1 sends the loop to the next port.
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) pid = -1;  // the port was taken
  }
  ASSERT_GT(pid, 0);
  TempBase base;
  LogicsFieldbus_Register();
  std::string doc = "[{\"id\":1,\"type\":1102,\"uuid\":\"8c000000-0000-4000-8000-000000000002\",\"constant\":"
                    "{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(port) + "}}]";
  LogCapture_Start();
  {
    BlockRig rig(base, doc.c_str());
    ASSERT_TRUE(rig.loaded(1));
    void* out = nullptr;
    LogicsBlock* b = rig.block(1);
    ASSERT_EQ(b->m_GetOutputPtr(b->m_Instance, "CARRIER_LINE", "Carrier", &out), 1);
    auto* line = static_cast<LogicsCarrierLine*>(out);
    EXPECT_EQ(rig.Bool("Error"), 0);
    ASSERT_TRUE(line->open && line->read && line->write && line->close);
    // This carrier leaves both entries null, so code using a carrier line must test them before
    // calling.
    EXPECT_EQ(line->flushRX, nullptr);
    EXPECT_EQ(line->getBaud, nullptr);
    ASSERT_EQ(line->open(line->m_Context), 0);
    const uint8_t hello[] = {'k', 'i', 'v', 'o'};
    int written = 0;
    // The connection may still be under way after open returns, so a write of 0 is retried for
    // about a second. A negative result ends the loop and fails the check below.
    for (int i = 0; i < 200 && written == 0; ++i, usleep(5000)) written = line->write(line->m_Context, hello, 4);
    EXPECT_EQ(written, 4);
    uint8_t back[8] = {};
    int got = 0;
    // TCP may deliver the echo in pieces, so each read appends at the current offset, for up to
    // about two seconds.
    for (int i = 0; i < 400 && got < 4; ++i, usleep(5000)) {
      int n = line->read(line->m_Context, back + got, 8 - got);
      if (n > 0) got += n;
    }
    EXPECT_EQ(Bytes(back, back + got), Bytes(hello, hello + 4));
    line->close(line->m_Context);
  }
  LogCapture_Stop();
  kill(pid, SIGTERM);
  // Reaps the child so that no zombie outlives the test.
  waitpid(pid, nullptr, 0);
  rmdir(dir);
}

TEST(TCPCarrierBlock, WithoutPortConnectsToEighty) {
  TempBase base;
  LogicsFieldbus_Register();
  LogCapture_Start();
  BlockRig rig(base, "[{\"id\":1,\"type\":1102,\"uuid\":\"8c000000-0000-4000-8000-000000000003\",\"constant\":"
                     "{\"Address\":\"127.0.0.1\"}}]");
  LogCapture_Stop();
  auto* b = static_cast<LogicsTCPCarrier*>(rig.block(1)->m_Instance);
  ASSERT_TRUE(b->m_Client);
  // Only the stored port is compared, so nothing has to listen on port 80.
  EXPECT_EQ(b->m_Client->m_Port, 80);
}

}  // namespace
