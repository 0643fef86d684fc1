// The resolver's cache and state machine on a driven clock, against a resolver socket
// held by the test (for exact control of what is answered and when) and against a python
// responder that sends malformed and hostile replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.hpp"
#include "net/dnsclient.hpp"
#include "runtime/args.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net_servers.hpp"
#include "tests/support/tempdir.hpp"

namespace {

// One datagram from the client, taken apart by Receive. When nothing arrives or the datagram is
// too short, it comes back with an empty name, id 0 and m_Valid false, so a test that compares the
// name fails there instead of hanging.
struct Query {
  uint16_t m_Id = 0;
  uint16_t m_Flags = 0;
  std::string m_Name;
  // Kept as raw bytes so that Answer can echo the question exactly as it was asked.
  std::vector<uint8_t> m_Question;  // name, type, class as on the wire
  sockaddr_in m_From{};
  // True only for a header that counts one question and no answer, authority or additional
  // records. The flags are left for the test to check.
  bool m_Valid = false;
};

// Reads a big-endian 16-bit value, so the bytes 01 00 give 0x0100. Two bytes must be readable at
// p.
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The resolver side, a UDP socket of the test on loopback.
class TestResolver {
 public:
  // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
  // back. This happens when the fixture is constructed, before SetUp hands Port() to the client.
  TestResolver() {
    m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
  }
  ~TestResolver() { close(m_Fd); }
  uint16_t Port() const { return m_Port; }

  // The next query, waiting at most 2 s.
  Query Receive() {
    Query q;
    pollfd pfd{m_Fd, POLLIN, 0};
    // A timeout returns the default Query instead of blocking the test run.
    if (poll(&pfd, 1, 2000) != 1) return q;
    uint8_t buf[600];
    socklen_t len = sizeof(q.m_From);
    ssize_t n = recvfrom(m_Fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&q.m_From), &len);
    // The shortest possible query is 17 bytes: a 12-byte header, the single zero byte of an empty
    // name, and two bytes each for type and class.
    if (n < 17) return q;
    q.m_Id = BE16(buf);
    q.m_Flags = BE16(buf + 2);
    // The question starts right after the 12-byte header. Each label is a length byte followed by
    // that many characters, and a zero byte ends the name: 4 "host" 7 "example" 4 "test" 0 becomes
    // "host.example.test". Every length byte is taken as a plain label length, so the name has to
    // be uncompressed.
    size_t pos = 12;
    while (pos < static_cast<size_t>(n) && buf[pos]) {
      if (!q.m_Name.empty()) q.m_Name += '.';
      q.m_Name.append(reinterpret_cast<char*>(buf + pos + 1), buf[pos]);
      pos += 1u + buf[pos];
    }
    // pos now stands on the zero byte that ends the name, so pos + 5 takes in that byte, the type
    // and the class.
    q.m_Question.assign(buf + 12, buf + pos + 5);
    q.m_Valid = BE16(buf + 4) == 1 && BE16(buf + 6) == 0 && BE16(buf + 8) == 0 && BE16(buf + 10) == 0;
    return q;
  }
  // Nothing else waiting.
  bool Quiet() {
    pollfd pfd{m_Fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 0;
  }

  // Both ttl and address are in host order and are written high byte first: 0x0A010203 goes out as
  // 10.1.2.3.
  void Answer(const Query& q, uint32_t ttl, uint32_t address) {
    // The id is the query's own, since the client matches replies by it. The flags 0x8180 mark a
    // response without error, with recursion desired and available. The counts announce one
    // question and one answer.
    std::vector<uint8_t> m = {static_cast<uint8_t>(q.m_Id >> 8), static_cast<uint8_t>(q.m_Id), 0x81, 0x80, 0, 1, 0, 1,
                              0, 0, 0, 0};
    m.insert(m.end(), q.m_Question.begin(), q.m_Question.end());
    // The record's name is a compression pointer to offset 12, where the echoed question name
    // begins. Type A, class IN, the TTL and a data length of 4 follow, then the address.
    const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                          static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4,
                          static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    m.insert(m.end(), rr, rr + sizeof(rr));
    // Sent from the same socket that received the query, so the reply carries the source address
    // and port the client expects of its resolver.
    sendto(m_Fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&q.m_From), sizeof(q.m_From));
  }

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scheduler is reset before the client is created and again after it is disposed, so that
    // no task is carried from one test into the next.
    StateMachineWorker_Reset();
    ASSERT_EQ(Kivo_DNSClient_Initialize(0x7F000001u, m_Resolver.Port()), 0);
  }
  void TearDown() override {
    Kivo_DNSClient_Dispose();
    StateMachineWorker_Reset();
  }

  // Work steps until the entry for `name` leaves Pending (or real time runs out).
  void PumpUntilAnswered(const char* name) {
    net_test::PumpDns(m_Now, [&] {
      // The entry is looked up afresh on each call. A name without an entry counts as unanswered,
      // so the pump goes on until its real-time limit.
      Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find(name);
      return e && e->state != Kivo_DNSClient_Pending;
    });
  }
  // Work steps over `ms` of driven time (no datagrams expected).
  void Advance(uint64_t ms) {
    // The clock moves before each work step, and a span that is not a multiple of the period is
    // rounded up to a whole step.
    for (uint64_t t = 0; t < ms; t += Kivo_DNSClient_WorkPeriodMs) {
      m_Now += Kivo_DNSClient_WorkPeriodMs;
      Kivo_DNSClient_Work(nullptr, m_Now);
    }
  }
  // Resolves and answers the one query it sends.
  void ResolveAnswered(const char* name, uint32_t ttl, uint32_t address) {
    uint32_t a = 0;
    // The codes seen throughout these tests: 1 means a query is outstanding and there is no
    // address yet, 2 gives a usable address, 3 gives an old address past its time, and 4 is a
    // failure. An ASSERT in this helper leaves only the helper, not the test that called it.
    ASSERT_EQ(Kivo_DNSClient_Internal_Resolve(name, &a, m_Now), 1) << name;
    Query q = m_Resolver.Receive();
    ASSERT_EQ(q.m_Name, name);
    m_Resolver.Answer(q, ttl, address);
    PumpUntilAnswered(name);
    ASSERT_EQ(Kivo_DNSClient_Find(name)->state, static_cast<uint32_t>(Kivo_DNSClient_Resolved));
  }

  TestResolver m_Resolver;
  // Driven time in milliseconds. It moves only when a test or a pump moves it, which lets the
  // tests hit an expiry to the exact millisecond.
  uint64_t m_Now = 1000000;
};

TEST_F(DnsClientTest, LocalhostAndDottedAddressesNeedNoQuery) {
  uint32_t a = 0;
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("localhost", &a, m_Now), 2);
  EXPECT_EQ(a, 0x7F000001u);
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("192.168.1.10", &a, m_Now), 2);
  EXPECT_EQ(a, 0xC0A8010Au);
  // No query was counted and no slot was given a name, so these two kinds of name bypass the cache
  // altogether.
  EXPECT_EQ(g_Kivo_DNSClient->queryCounter, 0);
  for (const auto& e : g_Kivo_DNSClient->entries) EXPECT_EQ(e.name, nullptr);
}

TEST_F(DnsClientTest, OneQueryThenCacheHitsUntilTheTtlRunsOut) {
  uint32_t a = 0;
  ASSERT_EQ(Kivo_DNSClient_Internal_Resolve("host.example.test", &a, m_Now), 1);
  Query q = m_Resolver.Receive();
  ASSERT_TRUE(q.m_Valid);
  // Only the recursion desired bit is set.
  EXPECT_EQ(q.m_Flags, 0x0100);
  EXPECT_EQ(q.m_Name, "host.example.test");
  // The name takes 19 bytes: 15 letters, three length bytes and the closing zero. Type and class
  // add 4, which puts them at offsets 19 and 21.
  ASSERT_EQ(q.m_Question.size(), 19u + 4u);
  EXPECT_EQ(BE16(q.m_Question.data() + 19), 1);  // type A
  EXPECT_EQ(BE16(q.m_Question.data() + 21), 1);  // class IN
  EXPECT_EQ(Kivo_DNSClient_Find("host.example.test")->queryId, q.m_Id);

  // Asking again while it is pending sends nothing more.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("host.example.test", &a, m_Now), 1);
  EXPECT_EQ(g_Kivo_DNSClient->queryCounter, 1);

  m_Resolver.Answer(q, 3, 0x0A010203);
  PumpUntilAnswered("host.example.test");
  const Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find("host.example.test");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ttl, 10);  // TTL 3 is kept for 10 s
  // The lifetime is counted from the entry's own time, not from m_Now, which the pump may have
  // moved. It is copied here because a later query can change the entry.
  const uint64_t answered = e->time;

  LogCapture_Start();
  a = 0;
  // With 10 s to live, an age of 9999 ms is the last that still hits and 10000 ms is the first
  // that misses. The time is passed in directly, so m_Now stays where it is.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("host.example.test", &a, answered + 9999), 2);
  EXPECT_EQ(a, 0x0A010203u);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Found cache entry \"host.example.test\". Entry is in state: Resolved"), std::string::npos);

  // Expired: a new query, and the caller waits for it.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("host.example.test", &a, answered + 10000), 1);
  Query again = m_Resolver.Receive();
  EXPECT_EQ(again.m_Name, "host.example.test");
  EXPECT_EQ(g_Kivo_DNSClient->queryCounter, 2);
  // Names are matched exactly as asked.
  EXPECT_EQ(Kivo_DNSClient_Find("HOST.example.test"), nullptr);
}

TEST_F(DnsClientTest, IdentifiersAreDistinctAndNotSequential) {
  std::vector<uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    std::string name = "n" + std::to_string(i) + ".test";
    uint32_t a = 0;
    ASSERT_EQ(Kivo_DNSClient_Internal_Resolve(name.c_str(), &a, m_Now), 1);
    // Each query is received before the next name is asked, so ids follow the order of the names.
    // Sixteen names are as many as the cache holds.
    ids.push_back(m_Resolver.Receive().m_Id);
  }
  int sequential = 0;
  for (size_t i = 1; i < ids.size(); ++i) {
    // The cast wraps 65535 + 1 to 0, so a counter that rolls over is still recognised as
    // sequential.
    if (ids[i] == static_cast<uint16_t>(ids[i - 1] + 1)) ++sequential;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
  // Sixteen ids make 15 neighbouring pairs. A plain counter would score all 15, while a few chance
  // neighbours among random ids are accepted.
  EXPECT_LT(sequential, 15);
}

TEST_F(DnsClientTest, UnansweredRequeryKeepsTheOldAddressAsStale) {
  ResolveAnswered("stale.test", 10, 0x0A000001);
  const uint64_t t0 = Kivo_DNSClient_Find("stale.test")->time;
  uint32_t a = 0;
  // Exactly the age at which a 10 s entry expires, so the next ask has to send a query.
  m_Now = t0 + 10000;
  ASSERT_EQ(Kivo_DNSClient_Internal_Resolve("stale.test", &a, m_Now), 1);
  // Taking this query off the socket matters: otherwise the Receive further down would return it
  // instead of the later one.
  ASSERT_EQ(m_Resolver.Receive().m_Name, "stale.test");  // not answered
  Advance(10000);
  Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find("stale.test");
  ASSERT_NE(e, nullptr);
  // After 10 s without a reply the entry goes back to Resolved instead of Error, because it still
  // holds an address. The stale flag tells it apart from a fresh one.
  EXPECT_EQ(e->state, static_cast<uint32_t>(Kivo_DNSClient_Resolved));
  EXPECT_EQ(e->stale, 1);

  LogCapture_Start();
  a = 0;
  // Code 3 hands out the old address at once and also sends a new query, which is received below.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("stale.test", &a, m_Now), 3);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(a, 0x0A000001u);
  EXPECT_NE(out.find("Entry is in state (STALE): Resolved"), std::string::npos);
  // This re-query is answered: the entry is fresh again.
  Query q = m_Resolver.Receive();
  ASSERT_EQ(q.m_Name, "stale.test");
  m_Resolver.Answer(q, 60, 0x0A000002);
  // The wait is on the stale flag, because the state alone does not tell the old address from a
  // renewed one.
  net_test::PumpDns(m_Now, [&] { return e->stale == 0; });
  EXPECT_EQ(e->stale, 0);
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("stale.test", &a, m_Now), 2);
  EXPECT_EQ(a, 0x0A000002u);
}

TEST_F(DnsClientTest, LongTtlEntryStaysResolvedAfterAnUnansweredRequery) {
  ResolveAnswered("long.test", 300, 0x0A000003);
  const uint64_t t0 = Kivo_DNSClient_Find("long.test")->time;
  uint32_t a = 0;
  m_Now = t0 + 300000;
  ASSERT_EQ(Kivo_DNSClient_Internal_Resolve("long.test", &a, m_Now), 1);
  // An unanswered re-query starts the lifetime again from the moment it was sent. With a TTL of
  // 300 s the old address therefore counts as fresh up to requery + 299999 and turns stale at
  // requery + 300000. In the 10 s case above, both limits fall together.
  const uint64_t requery = m_Now;
  ASSERT_EQ(m_Resolver.Receive().m_Name, "long.test");
  Advance(10000);
  a = 0;
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("long.test", &a, m_Now), 2);
  EXPECT_EQ(a, 0x0A000003u);
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("long.test", &a, requery + 299999), 2);
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("long.test", &a, requery + 300000), 3);
}

TEST_F(DnsClientTest, UnansweredNameFailsAfterTenSecondsAndIsReleasedTenSecondsLater) {
  uint32_t a = 0;
  ASSERT_EQ(Kivo_DNSClient_Internal_Resolve("gone.test", &a, m_Now), 1);
  ASSERT_EQ(m_Resolver.Receive().m_Name, "gone.test");
  // The steps fall on either side of the limits: at 9.9 s the entry is still pending, at 10.1 s it
  // has failed, and at 20.2 s it has been released.
  Advance(9900);
  EXPECT_EQ(Kivo_DNSClient_Find("gone.test")->state, static_cast<uint32_t>(Kivo_DNSClient_Pending));
  Advance(200);
  EXPECT_EQ(Kivo_DNSClient_Find("gone.test")->state, static_cast<uint32_t>(Kivo_DNSClient_Error));
  Advance(10100);
  EXPECT_EQ(Kivo_DNSClient_Find("gone.test"), nullptr);
  // With nothing outstanding the task sleeps.
  EXPECT_EQ(g_Kivo_DNSClient->task->m_WakeMono, UINT64_MAX);
}

TEST_F(DnsClientTest, AskingForAFailedNameReportsTheFailureAndAsksAgain) {
  uint32_t a = 0;
  ASSERT_EQ(Kivo_DNSClient_Internal_Resolve("fail.test", &a, m_Now), 1);
  ASSERT_EQ(m_Resolver.Receive().m_Name, "fail.test");
  Advance(10100);
  ASSERT_EQ(Kivo_DNSClient_Find("fail.test")->state, static_cast<uint32_t>(Kivo_DNSClient_Error));
  // The task is put to sleep by hand, so that the wake time of 0 checked below can only come from
  // the Resolve call.
  g_Kivo_DNSClient->task->m_WakeMono = UINT64_MAX;
  LogCapture_Start();
  // The caller is told of the earlier failure, yet the same call sends a fresh query and puts the
  // entry back to Pending. A later ask can then succeed.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("fail.test", &a, m_Now), 4);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Found cache entry \"fail.test\". Entry is in state: Error"), std::string::npos);
  Query q = m_Resolver.Receive();
  EXPECT_EQ(q.m_Name, "fail.test");
  EXPECT_EQ(Kivo_DNSClient_Find("fail.test")->state, static_cast<uint32_t>(Kivo_DNSClient_Pending));
  EXPECT_EQ(g_Kivo_DNSClient->task->m_WakeMono, 0u);  // the query woke the task
  m_Resolver.Answer(q, 60, 0x0A0000FE);
  PumpUntilAnswered("fail.test");
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("fail.test", &a, m_Now), 2);
  EXPECT_EQ(a, 0x0A0000FEu);
}

TEST_F(DnsClientTest, FullCacheRefusesNewNamesUntilAnEntryExpiresThenReusesTheLeastRecentlyUsed) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("c" + std::to_string(i) + ".test");
  // Fills all 16 slots with entries that live for 10 s.
  for (const auto& n : names) ResolveAnswered(n.c_str(), 10, 0x0A000100);
  const uint64_t answered = m_Now;
  uint32_t a = 0;
  LogCapture_Start();
  // Every entry is still fresh, so none may be given up and the seventeenth name is refused.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("extra.test", &a, m_Now), 4);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Kivo_DNSClient_NewItem: -1"), std::string::npos);

  // Every entry but c7 is used again before it expires.
  for (const auto& n : names) {
    // c7 sits in the middle on purpose: taking the first slot, the last slot or the oldest answer
    // would pick another entry and fail the checks below.
    if (n == "c7.test") continue;
    EXPECT_EQ(Kivo_DNSClient_Internal_Resolve(n.c_str(), &a, answered + 5000), 2);
  }
  // All entries are now past their 10 s, but only the one used longest ago is replaced. The others
  // stay in the cache although they have expired.
  m_Now = answered + 11000;
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("extra.test", &a, m_Now), 1);
  EXPECT_EQ(Kivo_DNSClient_Find("c7.test"), nullptr);
  EXPECT_NE(Kivo_DNSClient_Find("extra.test"), nullptr);
  for (const auto& n : names) {
    if (n == "c7.test") continue;
    EXPECT_NE(Kivo_DNSClient_Find(n.c_str()), nullptr) << n;
  }
}

TEST_F(DnsClientTest, NamesThatCannotBeWrittenFailAndLeaveNoEntry) {
  uint32_t a = 0;
  // A DNS label holds at most 63 bytes, so 64 is the first length that cannot be written.
  const std::string longLabel = std::string(64, 'a') + ".test";
  LogCapture_Start();
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve(longLabel.c_str(), &a, m_Now), 4);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Kivo_DNSClient_WriteName: -3"), std::string::npos);
  // Every label here has 9 letters or fewer and is valid by itself. The loop stops at 260
  // characters and the last letter makes 261, so only the limit on the whole name is exceeded.
  std::string longName;
  while (longName.size() < 255) longName += "abcdefghi.";
  longName += "x";
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve(longName.c_str(), &a, m_Now), 4);
  // An empty label would be written as a zero byte, which ends a name, so it cannot stand in the
  // middle.
  EXPECT_EQ(Kivo_DNSClient_Internal_Resolve("a..b", &a, m_Now), 4);
  EXPECT_EQ(g_Kivo_DNSClient->queryCounter, 0);
  Advance(100);  // entries whose query never went out are released
  EXPECT_EQ(Kivo_DNSClient_Find(longLabel.c_str()), nullptr);
  EXPECT_EQ(Kivo_DNSClient_Find("a..b"), nullptr);
}

// Replies from the python responder, by the mode in the first label.
class DnsResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-dns-py-"));
    m_Log = m_Dir.Path() + "/responder.log";
    ASSERT_TRUE(m_Server.Start({"/usr/bin/python3", KIVO_SOURCE_DIR "/tests/net/dns_responder.py"}, m_Log));
    // The responder's first log line is the port it listens on. A complete line has to be there
    // before the number is read, or it could be cut short.
    ASSERT_TRUE(m_Server.WaitForLog("\n", 5000));
    const int port = std::stoi(m_Server.Log());
    StateMachineWorker_Reset();
    ASSERT_EQ(Kivo_DNSClient_Initialize(0x7F000001u, static_cast<uint16_t>(port)), 0);
  }
  void TearDown() override {
    Kivo_DNSClient_Dispose();
    StateMachineWorker_Reset();
    m_Server.Stop();
  }
  // Asks for mode.test, waits until the responder has sent its reply and the client has
  // taken every datagram. The entry's state after that.
  uint32_t AskAndDrain(const std::string& mode) {
    const std::string name = mode + ".test";
    uint32_t a = 0;
    int rc = Kivo_DNSClient_Internal_Resolve(name.c_str(), &a, m_Now);
    EXPECT_EQ(rc, 1) << mode;
    // Waiting for this line first ensures that an empty socket below means the reply was taken,
    // not that it has yet to be sent. The newline keeps a mode from matching a longer one that
    // begins the same way.
    EXPECT_TRUE(m_Server.WaitForLog("sent " + mode + "\n", 5000)) << mode;
    net_test::PumpDns(m_Now, [&] {
      int waiting = 0;
      // For a UDP socket this gives the size of the next waiting datagram, and 0 when none is
      // waiting.
      ioctl(g_Kivo_DNSClient->socket, FIONREAD, &waiting);
      return waiting == 0;
    });
    Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find(name.c_str());
    // 99 stands for a missing entry, so that it fails the comparison with an expected state.
    return e ? e->state : 99;
  }

  TestTempDir m_Dir;
  std::string m_Log;
  net_test::ServerProcess m_Server;
  uint64_t m_Now = 5000000;
};

TEST_F(DnsResponderTest, MalformedAndForeignRepliesAreRefusedAndChangeNothing) {
  // Each mode with the refusal it must meet.
  const struct {
    const char* m_Mode;
    const char* m_Refusal;
  } cases[] = {
      {"ptrloop", "Kivo_DNSClient_ParseResponse: -4"},   {"ptrswap", "Kivo_DNSClient_ParseResponse: -4"},
      {"oob", "Kivo_DNSClient_ParseResponse: -4"},       {"count", "Kivo_DNSClient_ParseHeader: -1"},
      {"qdcount", "Kivo_DNSClient_ParseHeader: -1"},     {"wrongid", "Kivo_DNSClient_HandleResponse: -1"},
      {"wrongq", "Kivo_DNSClient_HandleResponse: -2"},   {"noqr", "Kivo_DNSClient_HandleResponse: -2"},
      {"wrongtype", "Kivo_DNSClient_HandleResponse: -2"}, {"reserved", "Kivo_DNSClient_ParseResponse: -4"},
      {"trunc", "Kivo_DNSClient_ParseResponse: -4"},     {"bigdata", "Kivo_DNSClient_ParseResponse: -4"},
      {"wrongport", "discarded"},
  };
  // Each mode asks for its own name. These 13 and the two names after the loop fit in the 16 slots
  // together.
  for (const auto& c : cases) {
    LogCapture_Start();
    uint32_t state = AskAndDrain(c.m_Mode);
    std::string out = LogCapture_Stop();
    // A refused reply must leave the entry pending, so that the real answer could still be
    // accepted.
    EXPECT_EQ(state, static_cast<uint32_t>(Kivo_DNSClient_Pending)) << c.m_Mode << "\n" << out;
    const Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find((std::string(c.m_Mode) + ".test").c_str());
    ASSERT_NE(e, nullptr) << c.m_Mode;
    EXPECT_EQ(e->address, 0u) << c.m_Mode;
    // The refusal in the log proves that the reply arrived and was turned down. Without this
    // check, a lost datagram would pass the test too.
    EXPECT_NE(out.find(c.m_Refusal), std::string::npos) << c.m_Mode << "\n" << out;
    EXPECT_EQ(out.find("resolved to"), std::string::npos) << c.m_Mode << "\n" << out;
  }
  // The client still works, and a question echoed in another case is the same question.
  for (const char* mode : {"good", "upper"}) {
    uint32_t a = 0;
    const std::string name = std::string(mode) + ".test";
    EXPECT_EQ(net_test::ResolveThroughPump(name.c_str(), &a, m_Now), 2) << mode;
    EXPECT_EQ(a, 0x0A090807u) << mode;
  }
}

// Datagrams from another port ahead of the resolver's answer are drained in the same
// run, each one still refused: the answer is taken in the first run after it arrived,
// and the log gets two lines, not one per junk datagram.
TEST_F(DnsResponderTest, JunkFromElsewhereIsDrainedInOneRun) {
  const std::string name = "junk120.test";
  uint32_t a = 0;
  ASSERT_EQ(Kivo_DNSClient_Internal_Resolve(name.c_str(), &a, m_Now), 1);
  ASSERT_TRUE(m_Server.WaitForLog("sent junk120\n", 5000));
  // Everything has arrived once the socket holds all 121 datagrams.
  const uint64_t start = SystemMonotonicMS(nullptr);
  int waiting = 0;
  do {
    usleep(1000);
    ioctl(g_Kivo_DNSClient->socket, FIONREAD, &waiting);
  } while (waiting == 0 && SystemMonotonicMS(nullptr) - start < 2000);
  // The loop above ends as soon as one datagram is waiting, since FIONREAD reports only the next
  // one. This pause gives the rest time to arrive.
  usleep(20000);
  testing::internal::CaptureStdout();
  // Exactly one work step, so an answer queued behind the junk is accepted only if this single run
  // drains the socket.
  Kivo_DNSClient_Work(nullptr, m_Now += Kivo_DNSClient_WorkPeriodMs);
  const std::string out = testing::internal::GetCapturedStdout();
  const Kivo_DNSClient_Entry* e = Kivo_DNSClient_Find(name.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, static_cast<uint32_t>(Kivo_DNSClient_Resolved)) << out;
  EXPECT_EQ(e->address, 0x0A090807u);
  ioctl(g_Kivo_DNSClient->socket, FIONREAD, &waiting);
  EXPECT_EQ(waiting, 0);
  size_t lines = 0;
  for (size_t p = out.find("discarded"); p != std::string::npos; p = out.find("discarded", p + 1)) ++lines;
  // The first junk datagram gets its own line and the other 119 share a summary, which accounts
  // for all 120.
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_NE(out.find("Kivo_DNSClient: 119 more datagrams discarded"), std::string::npos) << out;
}

TEST_F(DnsResponderTest, CnameChainYieldsTheAddressRecord) {
  LogCapture_Start();
  uint32_t a = 0;
  int rc = net_test::ResolveThroughPump("cname.test", &a, m_Now);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(a, 0x0A090807u);
  // Type 5 is CNAME. It is skipped and the search goes on to the A record behind it.
  EXPECT_NE(out.find("Ignore answer type 5"), std::string::npos);
}

TEST_F(DnsResponderTest, TtlBelowTenOrNegativeIsKeptForTenSeconds) {
  for (const char* mode : {"ttl0", "ttlneg"}) {
    uint32_t a = 0;
    const std::string name = std::string(mode) + ".test";
    ASSERT_EQ(net_test::ResolveThroughPump(name.c_str(), &a, m_Now), 2) << mode;
    EXPECT_EQ(Kivo_DNSClient_Find(name.c_str())->ttl, 10) << mode;
  }
}

TEST_F(DnsResponderTest, UnusableAnswersLeaveThePendingEntryToFail) {
  LogCapture_Start();
  EXPECT_EQ(AskAndDrain("wrongdata"), static_cast<uint32_t>(Kivo_DNSClient_Pending));
  EXPECT_EQ(AskAndDrain("nx"), static_cast<uint32_t>(Kivo_DNSClient_Pending));
  std::string out = LogCapture_Stop();
  // An IPv4 address takes 4 bytes, so an A record announcing 16 is not used and the entry stays
  // pending.
  EXPECT_NE(out.find("Warning! Wrong A type answer data length! > 16"), std::string::npos);
  EXPECT_NE(out.find("Kivo_DNSClient_HandleResponse: 1"), std::string::npos);
  // 101 steps of 100 ms make 10.1 s, enough for both entries to fail. The second round of the same
  // length takes them past their release.
  for (int i = 0; i < 101; ++i) Kivo_DNSClient_Work(nullptr, m_Now += 100);
  EXPECT_EQ(Kivo_DNSClient_Find("wrongdata.test")->state, static_cast<uint32_t>(Kivo_DNSClient_Error));
  EXPECT_EQ(Kivo_DNSClient_Find("nx.test")->state, static_cast<uint32_t>(Kivo_DNSClient_Error));
  for (int i = 0; i < 101; ++i) Kivo_DNSClient_Work(nullptr, m_Now += 100);
  EXPECT_EQ(Kivo_DNSClient_Find("wrongdata.test"), nullptr);
  EXPECT_EQ(Kivo_DNSClient_Find("nx.test"), nullptr);
}

}  // namespace

namespace {

TEST(DnsSettingsTest, ResolverComesFromTheDnsSettingAndMustBeAnAddress) {
  const struct {
    const char* m_Word;
    const char* m_Address;
    uint16_t m_Port;
    bool m_Refused;
  } cases[] = {
      {nullptr, "127.0.0.1", 53, false},
      {"dns=127.0.0.2", "127.0.0.2", 53, false},
      {"dns=127.0.0.3:5353", "127.0.0.3", 5353, false},
      {"dns=resolver.test:53", "127.0.0.1", 53, true},  // a name cannot be resolved by itself
      {"dns=127.0.0.1:99999", "127.0.0.1", 53, true},
  };
  for (const auto& c : cases) {
    StateMachineWorker_Reset();
    if (c.m_Word) Args_AddWord(c.m_Word);
    LogCapture_Start();
    ASSERT_EQ(Kivo_DNSClient_InitializeFromSettings(), 0);
    std::string out = LogCapture_Stop();
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &g_Kivo_DNSClient->resolver.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, c.m_Address) << (c.m_Word ? c.m_Word : "(none)");
    EXPECT_EQ(ntohs(g_Kivo_DNSClient->resolver.sin_port), c.m_Port);
    // Checked in both directions: a refused setting must be reported, and a good or absent one
    // must not be.
    EXPECT_EQ(out.find("Invalid setting dns=") != std::string::npos, c.m_Refused) << out;
    ASSERT_NE(g_Kivo_DNSClient->task, nullptr);
    EXPECT_STREQ(g_Kivo_DNSClient->task->m_Name.m_Str, "Kivo_DNSClient");
    // The client and the arguments are torn down inside the loop, so that each case is set up with
    // its own word alone.
    Kivo_DNSClient_Dispose();
    Args_Dispose();
  }
  StateMachineWorker_Reset();
}

}  // namespace
