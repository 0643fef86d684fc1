// The resolver against real DNS servers on loopback ports: unbound with local data (TTL 3
// and 300) and dnsmasq with host records, a CNAME and TTL 0. Time is driven; only the
// datagrams are real. The servers never forward: every other name is answered locally.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/dnsclient.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// One raw query for "probe.test" until some reply comes (the server is listening).
bool ServerAnswers(uint16_t port, int timeoutMs) {
  // Shows that a server is ready before the client under test depends on it. The probe uses a
  // socket of its own, so late replies to it cannot reach the client.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A complete query by hand: an id, the recursion desired flag, one question, then the labels
  // "probe" and "test", type A and class IN.
  const uint8_t q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  bool ok = false;
  // The query is sent again in every round, because one sent before the server has bound its port
  // is lost. With 5000 ms this makes at most 50 tries of 100 ms each.
  for (int waited = 0; waited < timeoutMs && !ok; waited += 100) {
    sendto(fd, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd pfd{fd, POLLIN, 0};
    // Any reply will do, even one saying that the name does not exist. Its content is not read.
    ok = poll(&pfd, 1, 100) == 1;
  }
  close(fd);
  return ok;
}

class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-dns-srv-"));
    // The port is chosen before any server runs, because both the client and the server's
    // configuration need it. The derived fixtures start their server on it after this SetUp.
    m_Port = net_test::FreePort(SOCK_DGRAM);
    ASSERT_NE(m_Port, 0);
    StateMachineWorker_Reset();
    ASSERT_EQ(Kivo_DNSClient_Initialize(0x7F000001u, m_Port), 0);
  }
  void TearDown() override {
    Kivo_DNSClient_Dispose();
    StateMachineWorker_Reset();
    m_Server.Stop();
  }
  int Resolve(const char* name, uint32_t* address) { return net_test::ResolveThroughPump(name, address, m_Now); }
  uint32_t State(const char* name) {
    const Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find(name);
    return e ? e->state : 99;
  }
  void Advance(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += Kivo_DNSClient_WorkPeriodMs) Kivo_DNSClient_Work(nullptr, m_Now += 100);
  }

  TestTempDir m_Dir;
  net_test::ServerProcess m_Server;
  uint16_t m_Port = 0;
  // Driven time in milliseconds, so the waits of 10 s and more in these tests take little real
  // time.
  uint64_t m_Now = 2000000;
};

class UnboundTest : public DnsServerTest {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, but googletest still runs TearDown, which then meets a client
    // that was never initialized and a server that was never started.
    if (!net_test::Have("/usr/sbin/unbound")) GTEST_SKIP() << "unbound is not installed";
    DnsServerTest::SetUp();
    const std::string& d = m_Dir.Path();
    // The configuration is written once and names the port, so a server started again later
    // answers at the address the client already uses.
    net_test::WriteText(d + "/unbound.conf",
                        "server:\n"
                        "  interface: 127.0.0.1\n"
                        "  port: " + std::to_string(m_Port) + "\n"
                        "  do-ip6: no\n  do-tcp: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
                        "  chroot: \"\"\n  username: \"\"\n"
                        "  directory: \"" + d + "\"\n  pidfile: \"" + d + "/unbound.pid\"\n"
                        "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                        // Never recurse: every name outside the test zone is answered here.
                        "  do-not-query-localhost: yes\n  do-not-query-address: 0.0.0.0/0\n"
                        "  local-zone: \".\" static\n  local-zone: \"test.\" static\n"
                        "  local-data: \"short.test. 3 IN A 10.1.2.3\"\n"
                        "  local-data: \"long.test. 300 IN A 10.1.2.4\"\n"
                        "  local-data: \"later.test. 300 IN A 10.1.2.5\"\n"
                        "remote-control:\n  control-enable: no\n");
    StartServer();
  }
  // Kept apart from SetUp so that a test can stop the server and start it again on the same
  // configuration.
  void StartServer() {
    ASSERT_TRUE(m_Server.Start({"/usr/sbin/unbound", "-d", "-c", m_Dir.Path() + "/unbound.conf"},
                               m_Dir.Path() + "/unbound.log"));
    ASSERT_TRUE(ServerAnswers(m_Port, 5000)) << m_Server.Log();
  }
};

TEST_F(UnboundTest, LocalDataResolvesWithItsTtlAndNxdomainFails) {
  uint32_t a = 0;
  ASSERT_EQ(Resolve("short.test", &a), 2);
  EXPECT_EQ(a, 0x0A010203u);
  // The record's TTL of 3 is raised to the minimum of 10 s, while 300 is kept as it is below.
  EXPECT_EQ(Kivo_DNSClient_Find("short.test")->ttl, 10);
  ASSERT_EQ(Resolve("long.test", &a), 2);
  EXPECT_EQ(a, 0x0A010204u);
  EXPECT_EQ(Kivo_DNSClient_Find("long.test")->ttl, 300);

  // TTL 3 is kept 10 s, then asked again (and answered again).
  const uint64_t answered = Kivo_DNSClient_Find("short.test")->time;
  m_Now = answered + 10000;
  // The entry has just expired, so this call only sends the query. The Resolve after it pumps
  // until the reply is in.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("short.test", &a, m_Now), 1);
  EXPECT_EQ(Resolve("short.test", &a), 2);
  // The entry's time has moved on, which shows that the address comes from a new answer and not
  // from the first one.
  EXPECT_GE(Kivo_DNSClient_Find("short.test")->time, answered + 10000);
  // long.test is still fresh.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("long.test", &a, m_Now), 2);

  // NXDOMAIN carries no address: the entry waits out its 10 s and fails.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("missing.test", &a, m_Now), 1);
  // 10.1 s of driven time, just past the 10 s a pending entry is given.
  Advance(10100);
  EXPECT_EQ(State("missing.test"), static_cast<uint32_t>(Kivo_DNSClient_Error));
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("missing.test", &a, m_Now), 4);
}

TEST_F(UnboundTest, ServerKilledGivesStaleAndErrorThenRecoversAfterRestart) {
  uint32_t a = 0;
  ASSERT_EQ(Resolve("short.test", &a), 2);
  const uint64_t answered = Kivo_DNSClient_Find("short.test")->time;
  // From here on queries go unanswered, until StartServer is called again.
  m_Server.Stop();

  // A name seen before: its re-query goes unanswered, the old address is kept as stale.
  m_Now = answered + 10000;
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("short.test", &a, m_Now), 1);
  // A new name: Error after 10 s.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("later.test", &a, m_Now), 1);
  // Both queries were sent at the same driven time, so one wait takes both past their 10 s. The
  // known name falls back to its old address, the new one has none and fails.
  Advance(10100);
  EXPECT_EQ(State("later.test"), static_cast<uint32_t>(Kivo_DNSClient_Error));
  EXPECT_EQ(Kivo_DNSClient_Find("short.test")->stale, 1);
  a = 0;
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("short.test", &a, m_Now), 3);
  EXPECT_EQ(a, 0x0A010203u);
  // Reporting the failure also sends another query. The next Advance lets that one run out as
  // well, so the entry is in Error again when the server returns.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("later.test", &a, m_Now), 4);
  Advance(10100);

  StartServer();
  a = 0;
  // The first ask reports the failure it found and sends a new query; that one is answered.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("later.test", &a, m_Now), 4);
  EXPECT_EQ(Resolve("later.test", &a), 2);
  EXPECT_EQ(a, 0x0A010205u);
  // The stale entry is answered again and fresh.
  net_test::PumpDns(m_Now, [&] {
    // Asking inside the predicate repeats the request as driven time passes. The queries sent
    // while the server was down are lost, so waiting alone would not bring an answer.
    Kivo_DNSClient_Internal_Resolve("short.test", &a, m_Now);
    return Kivo_DNSClient_Find("short.test")->stale == 0;
  });
  EXPECT_EQ(Kivo_DNSClient_Find("short.test")->stale, 0);
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("short.test", &a, m_Now), 2);
}

class DnsmasqTest : public DnsServerTest {
 protected:
  void SetUp() override {
    if (!net_test::Have("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    DnsServerTest::SetUp();
    // With an empty configuration, no upstream servers and no hosts file, the answers depend only
    // on these options and not on the machine. Names under "test" are answered locally and never
    // forwarded.
    ASSERT_TRUE(m_Server.Start({"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                "--no-hosts", "--no-poll", "--port=" + std::to_string(m_Port),
                                "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root", "--group=root",
                                "--pid-file=" + m_Dir.Path() + "/dnsmasq.pid", "--local=/test/",
                                "--host-record=host.test,10.2.0.5", "--cname=alias.test,host.test", "--local-ttl=0"},
                               m_Dir.Path() + "/dnsmasq.log"));
    ASSERT_TRUE(ServerAnswers(m_Port, 5000)) << m_Server.Log();
  }
};

TEST_F(DnsmasqTest, HostRecordCnameChainAndTtlZero) {
  uint32_t a = 0;
  ASSERT_EQ(Resolve("host.test", &a), 2);
  EXPECT_EQ(a, 0x0A020005u);
  EXPECT_EQ(Kivo_DNSClient_Find("host.test")->ttl, 10);  // TTL 0 is kept 10 s

  LogCapture_Start();
  a = 0;
  // The reply carries the CNAME record along with the address of host.test. The client ignores the
  // first and stores the second under alias.test, the name it asked for.
  int rc = Resolve("alias.test", &a);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(a, 0x0A020005u);
  EXPECT_NE(out.find("Ignore answer type 5"), std::string::npos);

  const uint64_t answered = Kivo_DNSClient_Find("host.test")->time;
  // The times are passed in without moving m_Now. 9999 ms after the answer is still a hit, and at
  // 10000 ms a new query goes out.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("host.test", &a, answered + 9999), 2);
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("host.test", &a, answered + 10000), 1);

  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("nothing.test", &a, m_Now), 1);
  Advance(10100);
  // The server knows no address for this name, so its reply leaves the entry pending until the 10
  // s are over.
  EXPECT_EQ(State("nothing.test"), static_cast<uint32_t>(Kivo_DNSClient_Error));
}

}  // namespace
