// The TCP client against socat's echo and against a listener of the test: data both ways,
// the peer's close (0, then -1), writes to a vanished peer without SIGPIPE, a refused
// connection, names that are not resolved, and the client as the byte stream of a dIde
// link.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "dide/link.hpp"
#include "net/dnsclient.hpp"
#include "net/tcpclient.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// Waits (bounded) until the client's socket is readable or writable.
void WaitSocket(TCPClient* c, short events, int ms = 50) {
  if (!c->m_Socket || c->m_Socket->m_Fd < 0) return;
  pollfd pfd{c->m_Socket->m_Fd, events, 0};
  poll(&pfd, 1, ms);
}

// Reads until `want` bytes came or the read fails; what was read.
std::string ReadBytes(TCPClient* c, size_t want, int* last = nullptr) {
  std::string got;
  int r = 0;
  for (int i = 0; i < 100 && got.size() < want; ++i) {
    WaitSocket(c, POLLIN);
    uint8_t buf[256];
    r = TCPClient_Read(c, buf, sizeof(buf));
    if (r < 0) break;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
  }
  if (last) *last = r;
  return got;
}

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StateMachineWorker_Reset();
    // Default action: a SIGPIPE would end this test program.
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-tcp-"));
  }
  void TearDown() override {
    TCPClient_DisposePtr(m_Client);
    Kivo_DNSClient_Dispose();
    StateMachineWorker_Reset();
    m_Server.Stop();
  }
  uint16_t StartEcho() {
    const uint16_t port = net_test::FreePort(SOCK_STREAM);
    if (!m_Server.Start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"},
                        m_Dir.Path() + "/socat.log") ||
        !net_test::WaitTcpPort(port, 5000))
      return 0;
    return port;
  }

  TestTempDir m_Dir;
  net_test::ServerProcess m_Server;
  TCPClient* m_Client = nullptr;
};

TEST_F(TcpClientTest, EchoBothWays) {
  const uint16_t port = StartEcho();
  ASSERT_NE(port, 0);
  ASSERT_EQ(TCPClient_InitializePtr("localhost", port, &m_Client), 0);
  EXPECT_EQ(TCPClient_Connect(m_Client), 0);
  EXPECT_EQ(m_Client->m_State, TCPClient_Connected);
  EXPECT_EQ(TCPClient_Connect(m_Client), 0);  // already connected: the same socket
  Socket* first = m_Client->m_Socket;
  EXPECT_EQ(m_Client->m_Socket, first);

  const std::string text = "hello over tcp";
  size_t sent = 0;
  for (int i = 0; i < 100 && sent < text.size(); ++i) {
    WaitSocket(m_Client, POLLOUT);
    int w = TCPClient_Write(m_Client, reinterpret_cast<const uint8_t*>(text.data()) + sent,
                            static_cast<int>(text.size() - sent));
    ASSERT_GE(w, 0);
    sent += static_cast<size_t>(w);
  }
  EXPECT_EQ(ReadBytes(m_Client, text.size()), text);
  uint8_t buf[16];
  EXPECT_EQ(TCPClient_Read(m_Client, buf, sizeof(buf)), 0);  // nothing more waiting
  EXPECT_EQ(TCPClient_Disconnect(m_Client), 1);
  EXPECT_EQ(m_Client->m_State, TCPClient_Disconnected);
  EXPECT_EQ(m_Client->m_Socket, nullptr);
  EXPECT_EQ(TCPClient_Read(m_Client, buf, sizeof(buf)), -1);
  EXPECT_EQ(TCPClient_Write(m_Client, buf, 1), -1);
}

TEST_F(TcpClientTest, PeerCloseReadsZeroThenMinusOneAndWritesNeverRaiseSigpipe) {
  dide_test::TcpListener listener;
  ASSERT_TRUE(listener.Open());
  ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", listener.m_Port, &m_Client), 0);
  ASSERT_EQ(TCPClient_Connect(m_Client), 0);
  int peer = listener.Accept(2000);
  ASSERT_GE(peer, 0);
  // The accepted end, taken over by a second client, says goodbye and closes.
  TCPClient* server = nullptr;
  ASSERT_EQ(TCPClient_InitializePtr("", 0, &server), 0);
  ASSERT_EQ(TCPClient_Attach(server, peer), 0);
  EXPECT_EQ(TCPClient_Connect(server), 0);  // attached: already connected
  EXPECT_EQ(TCPClient_Write(server, reinterpret_cast<const uint8_t*>("bye"), 3), 3);
  TCPClient_DisposePtr(server);
  int last = 99;
  EXPECT_EQ(ReadBytes(m_Client, 3), "bye");
  WaitSocket(m_Client, POLLIN);
  EXPECT_EQ(TCPClient_Read(m_Client, reinterpret_cast<uint8_t*>(&last), 1), 0);  // the close
  EXPECT_EQ(TCPClient_Read(m_Client, reinterpret_cast<uint8_t*>(&last), 1), -1);
  EXPECT_EQ(TCPClient_Write(m_Client, reinterpret_cast<const uint8_t*>("x"), 1), -1);

  // A peer that vanished while we only write: the kernel answers with a reset, the next
  // send fails with EPIPE, and that is -1, not a signal.
  ASSERT_EQ(TCPClient_Disconnect(m_Client), 1);
  ASSERT_EQ(TCPClient_Connect(m_Client), 0);
  peer = listener.Accept(2000);
  ASSERT_GE(peer, 0);
  close(peer);
  int w = 0;
  for (int i = 0; i < 100 && w >= 0; ++i) {
    w = TCPClient_Write(m_Client, reinterpret_cast<const uint8_t*>("data"), 4);
    poll(nullptr, 0, 5);
  }
  EXPECT_EQ(w, -1);
  EXPECT_EQ(m_Client->m_Socket->m_State, Socket_Failed);
  EXPECT_TRUE(m_Client->m_Socket->m_LastError == EPIPE || m_Client->m_Socket->m_LastError == ECONNRESET)
      << m_Client->m_Socket->m_LastError;
}

TEST_F(TcpClientTest, RefusedConnectionShowsUpAsAFailedReadOrWrite) {
  const uint16_t port = net_test::FreePort(SOCK_STREAM);  // nothing listens there
  ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", port, &m_Client), 0);
  ASSERT_EQ(TCPClient_Connect(m_Client), 0);
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) {
    WaitSocket(m_Client, POLLIN | POLLOUT);
    uint8_t buf[8];
    r = TCPClient_Read(m_Client, buf, sizeof(buf));
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(m_Client->m_Socket->m_LastError, ECONNREFUSED);
  EXPECT_EQ(TCPClient_Write(m_Client, reinterpret_cast<const uint8_t*>("x"), 1), -1);
  // Connecting again starts a new socket.
  EXPECT_EQ(TCPClient_Connect(m_Client), 0);
  EXPECT_NE(m_Client->m_Socket->m_State, Socket_Failed);
}

TEST_F(TcpClientTest, NamesStillResolvingOrUnresolvableCreateNoSocket) {
  ASSERT_EQ(TCPClient_InitializePtr("cloud.test", 8080, &m_Client), 0);
  EXPECT_EQ(TCPClient_Connect(m_Client), 3);  // no resolver at all
  EXPECT_EQ(m_Client->m_Socket, nullptr);
  // A resolver that does not answer (a bound socket of the test that never replies).
  int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(Kivo_DNSClient_Initialize(0x7F000001u, ntohs(a.sin_port)), 0);
  EXPECT_EQ(TCPClient_Connect(m_Client), 2);
  EXPECT_EQ(TCPClient_Connect(m_Client), 2);
  EXPECT_EQ(m_Client->m_Socket, nullptr);
  EXPECT_EQ(g_Kivo_DNSClient->queryCounter, 1);
  close(quiet);
}

TEST_F(TcpClientTest, CarriesDideFramesAsTheLinkPort) {
  const uint16_t port = StartEcho();
  ASSERT_NE(port, 0);
  ASSERT_EQ(TCPClient_InitializePtr("localhost", port, &m_Client), 0);
  dIdeLink link;
  uint64_t now = 1000;
  dIdeLink_Internal_Initialize(&link, m_Client, TCPClient_PortConnect, TCPClient_PortRead, TCPClient_PortWrite,
                               TCPClient_PortDisconnect, now);
  dide_test::Recorder recorder;
  recorder.Bind(&link);
  recorder.m_Outgoing.push_back({0x10, 0x20, 0x30, 0x40});
  // The echo hands every frame back: the link receives its own body.
  for (int i = 0; i < 200 && recorder.m_Received.empty(); ++i) {
    dIdeLink_Work(&link, now += 10);
    WaitSocket(m_Client, POLLIN, 10);
  }
  ASSERT_FALSE(recorder.m_Received.empty());
  EXPECT_EQ(recorder.m_Received.front(), (dide_test::Bytes{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(link.m_Connected, 1);
}

}  // namespace
