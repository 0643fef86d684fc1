// wHTTPClient driven by its owner's loop, against tests/net/http_testserver.py.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "net/dnsclient.hpp"
#include "net/whttpclient.hpp"
#include "http_testenv.hpp"

namespace {

// Checks an HTTP client that is moved on by repeated Work calls with a monotonic millisecond clock
// until its callback records Done or Failed in Events. The fixture pairs one client with one
// server; its Get clears the record, sends a request, drives it and returns the last event, after
// which a test reads status, headers and body from the client. Tests outside the fixture use Begin
// and DriveToEnd, which leave room for other work between steps, such as answering DNS queries.
// The server starts before the client is initialized and stops after it is disposed. The client
// holds a pointer to Events, so the record must outlive it.
struct Events {
  std::vector<int> m_Seen;
  int m_DisposeOn = -1;  // answer 1 to this event
};

// The context is the Events passed to Initialize. Answering 1 asks the client to dispose itself,
// which Work then reports by returning 1; 0 lets it go on.
int Record(wHTTPClient*, int event, void* context, double) {
  auto* e = static_cast<Events*>(context);
  e->m_Seen.push_back(event);
  return event == e->m_DisposeOn ? 1 : 0;
}

// Searches the whole list, because events such as Sent are recorded as well and do not end a
// request.
bool Ended(const Events& e) {
  for (int v : e.m_Seen)
    if (v == wHTTPClient_Event_Done || v == wHTTPClient_Event_Failed) return true;
  return false;
}

// Hands back the client's own result so that callers can assert 0. The start time comes from the
// same clock as the later Work calls.
int Begin(wHTTPClient* c, const std::string& req) {
  return wHTTPClient_Request(c, reinterpret_cast<const uint8_t*>(req.data()), static_cast<uint32_t>(req.size()),
                             SystemMonotonicMS(nullptr));
}

// Drives the client on the real clock until it ends or limitMs pass; `step` runs after
// each of its steps.
void DriveToEnd(wHTTPClient* c, const Events& e, uint64_t limitMs, const std::function<void(uint64_t)>& step = {}) {
  const uint64_t start = SystemMonotonicMS(nullptr);
  // Running out of time is not reported here, so callers must check the recorded events
  // afterwards.
  while (!Ended(e) && SystemMonotonicMS(nullptr) - start < limitMs) {
    // One clock reading serves both the client and `step`, so both see the same time in a round.
    const uint64_t now = SystemMonotonicMS(nullptr);
    wHTTPClient_Work(c, now);
    // An empty std::function tests false, which is how the default argument means "no step".
    if (step) step(now);
    usleep(200);
  }
}

class WHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-http-w-"));
    ASSERT_TRUE(m_Server.Start(m_Dir.Path(), false));
  }
  void TearDown() override {
    // Runs too after a callback has already had the client disposed, and when SetUp failed before
    // Initialize, so Dispose has to accept a disposed or zeroed client.
    wHTTPClient_Dispose(&m_Client);
    m_Server.Stop();
  }
  void Open(uint32_t timeout, bool keepAlive) {
    ASSERT_EQ(wHTTPClient_Initialize(&m_Client, "127.0.0.1", static_cast<uint16_t>(m_Server.Port()), timeout, Record,
                                     &m_Events),
              0);
    // Initialize has no argument for this, so the flag is set on the client before its first
    // request.
    m_Client.m_KeepAlive = keepAlive ? 1 : 0;
  }
  // Sends a GET and drives the client on the real clock until it ends.
  int Get(const std::string& path, uint64_t limitMs = 8000) {
    // An end event left from the previous request would stop the loop below before the new request
    // had run.
    m_Events.m_Seen.clear();
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // EXPECT rather than ASSERT: a failed ASSERT does a plain return, which a function returning
    // int cannot have.
    EXPECT_EQ(wHTTPClient_Request(&m_Client, reinterpret_cast<const uint8_t*>(req.data()),
                                  static_cast<uint32_t>(req.size()), SystemMonotonicMS(nullptr)),
              0);
    const uint64_t start = SystemMonotonicMS(nullptr);
    while (!Ended(m_Events) && SystemMonotonicMS(nullptr) - start < limitMs) {
      wHTTPClient_Work(&m_Client, SystemMonotonicMS(nullptr));
      usleep(200);
    }
    EXPECT_TRUE(Ended(m_Events)) << path;
    // After the limit has passed this is whatever came last, for example Sent, or -1 when nothing
    // was recorded.
    return m_Events.m_Seen.empty() ? -1 : m_Events.m_Seen.back();
  }
  // Built from the length and not from a terminator, so a body with zero bytes in it is compared
  // whole.
  std::string Body() const { return std::string(m_Client.m_Response.m_Str, m_Client.m_Response.m_Length); }

  TestTempDir m_Dir;
  httptest::Server m_Server;
  wHTTPClient m_Client{};
  Events m_Events;
};

TEST_F(WHTTP, KeepAliveReusesTheConnection) {
  Open(3000, true);
  ASSERT_EQ(Get("/keepalive"), wHTTPClient_Event_Done);
  EXPECT_EQ(m_Client.m_StatusCode, 200);
  // X-Conn identifies the server's connection, and the body repeats it. It is copied because the
  // next Get gives the client a new response.
  const std::string first = wHTTPClient_GetHeader(&m_Client, "X-Conn");
  EXPECT_EQ(Body(), "conn " + first);
  EXPECT_EQ(m_Events.m_Seen.front(), wHTTPClient_Event_Sent);
  ASSERT_EQ(Get("/keepalive"), wHTTPClient_Event_Done);
  EXPECT_STREQ(wHTTPClient_GetHeader(&m_Client, "X-Conn"), first.c_str());
}

TEST(WHTTPIdle, KeptConnectionClosedByTheServerIsReplaced) {
  TestTempDir dir;
  ASSERT_TRUE(dir.Create("/tmp/kivo-http-w-"));
  httptest::Server server;
  // The third argument gives the server an idle limit shorter than the 600 ms pause after each
  // round, so round 1 begins with a kept connection that the server has closed. It must still end
  // in Done, under another connection id.
  ASSERT_TRUE(server.Start(dir.Path(), false, 0.3));
  Events events;
  wHTTPClient c{};
  ASSERT_EQ(wHTTPClient_Initialize(&c, "127.0.0.1", static_cast<uint16_t>(server.Port()), 3000, Record, &events), 0);
  c.m_KeepAlive = 1;
  const std::string req = "GET /keepalive HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::string> conns;
  for (int round = 0; round < 2; ++round) {
    events.m_Seen.clear();
    ASSERT_EQ(Begin(&c, req), 0);
    DriveToEnd(&c, events, 5000);
    ASSERT_FALSE(events.m_Seen.empty());
    EXPECT_EQ(events.m_Seen.back(), wHTTPClient_Event_Done) << round;
    const char* id = wHTTPClient_GetHeader(&c, "X-Conn");
    // A missing header becomes an empty string, since a std::string cannot be built from null.
    conns.push_back(id ? id : "");
    usleep(600000);  // the server gives up the idle connection meanwhile
  }
  EXPECT_NE(conns[0], conns[1]);
  wHTTPClient_Dispose(&c);
  server.Stop();
}

TEST_F(WHTTP, WithoutKeepAliveEachRequestConnectsAgain) {
  Open(3000, false);
  ASSERT_EQ(Get("/keepalive"), wHTTPClient_Event_Done);
  const std::string first = wHTTPClient_GetHeader(&m_Client, "X-Conn");
  ASSERT_EQ(Get("/keepalive"), wHTTPClient_Event_Done);
  EXPECT_STRNE(wHTTPClient_GetHeader(&m_Client, "X-Conn"), first.c_str());
}

TEST_F(WHTTP, BodyFramings) {
  // One kept client goes through all the cases, so bytes left over from one answer would spoil the
  // next.
  Open(3000, true);
  EXPECT_EQ(Get("/chunked"), wHTTPClient_Event_Done);
  EXPECT_EQ(Body(), "chunked body in three parts");
  EXPECT_EQ(Get("/nolen"), wHTTPClient_Event_Done);
  // The last 3 of the 1603 bytes are "end", so size and tail together show that nothing was lost
  // or added.
  EXPECT_EQ(Body().size(), 1603u);
  EXPECT_EQ(Body().substr(1600), "end");
  EXPECT_EQ(Get("/status/404"), wHTTPClient_Event_Done);
  // A 404 still ends in Done: the event tells that an answer arrived, and the status code is left
  // for the caller to judge.
  EXPECT_EQ(m_Client.m_StatusCode, 404);
  EXPECT_EQ(Body(), "status 404");
  // An interim "100 Continue" is passed over; the final answer is the one reported.
  EXPECT_EQ(Get("/interim"), wHTTPClient_Event_Done);
  EXPECT_EQ(m_Client.m_StatusCode, 200);
  EXPECT_EQ(Body(), "after interim");
  // Also when the final head comes in the same read as the interim one (the server
  // then sends nothing more: the head must not wait in the buffer for the time-out).
  const uint64_t before = SystemMonotonicMS(nullptr);
  EXPECT_EQ(Get("/interim1"), wHTTPClient_Event_Done);
  // 2000 ms is below the 3000 ms time-out given to Open, so a head that was only noticed at the
  // time-out would show here.
  EXPECT_LT(SystemMonotonicMS(nullptr) - before, 2000u);
  EXPECT_EQ(m_Client.m_StatusCode, 200);
  EXPECT_EQ(Body(), "after interim");
  // A body cut short is a failure, not a short success.
  EXPECT_EQ(Get("/trunc"), wHTTPClient_Event_Failed);
  // Progress was reported against Content-Length.
  EXPECT_EQ(Get("/blob?size=100000"), wHTTPClient_Event_Done);
  EXPECT_EQ(Body(), httptest::Pattern(100000));
  EXPECT_DOUBLE_EQ(m_Client.m_Fraction, 1.0);
}

TEST_F(WHTTP, BodyLimitRefusesLargerAnswers) {
  Open(3000, false);
  // The limit is inclusive: 1000 bytes pass and 1001 are refused.
  m_Client.m_MaxBody = 1000;
  struct Case {
    const char* path;
    int event;
    uint8_t tooLarge;
  } cases[] = {
      {"/blob?size=1000", wHTTPClient_Event_Done, 0},
      {"/blob?size=1001", wHTTPClient_Event_Failed, 1},  // announced by Content-Length
      {"/nolen", wHTTPClient_Event_Failed, 1},           // counted while it arrives
      {"/chunked", wHTTPClient_Event_Done, 0},
      {"/ok", wHTTPClient_Event_Done, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.path), c.event) << c.path;
    // The flag tells this failure from others. /chunked follows two refusals and must show 0, so a
    // new request has to clear it.
    EXPECT_EQ(m_Client.m_BodyTooLarge, c.tooLarge) << c.path;
    // Holds after a refusal too: of the 1603 bytes of /nolen no more than 1000 may be kept.
    EXPECT_LE(m_Client.m_Response.m_Length, 1000u) << c.path;
  }
}

TEST_F(WHTTP, TrickleIsActivityButSilenceFails) {
  Open(2000, false);
  EXPECT_EQ(Get("/trickle?n=3"), wHTTPClient_Event_Done);
  EXPECT_EQ(Body(), "abc");
  // Lowered from 2000 so that the stalls end quickly. It is far below Get's 8000 ms limit, so
  // Failed is the client's own verdict and not the loop giving up.
  m_Client.m_Timeout = 300;
  EXPECT_EQ(Get("/stall"), wHTTPClient_Event_Failed);
  EXPECT_EQ(Get("/stallhead"), wHTTPClient_Event_Failed);
}

TEST_F(WHTTP, ConnectionRefusedFails) {
  Open(1000, false);
  // Open has already taken the port, so the client now aims at one where the server no longer
  // listens. TearDown stops the server a second time.
  m_Server.Stop();
  EXPECT_EQ(Get("/ok"), wHTTPClient_Event_Failed);
}

TEST_F(WHTTP, CallbackAsksForDisposal) {
  Open(3000, true);
  m_Events.m_DisposeOn = wHTTPClient_Event_Done;
  const std::string req = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(wHTTPClient_Request(&m_Client, reinterpret_cast<const uint8_t*>(req.data()),
                                static_cast<uint32_t>(req.size()), SystemMonotonicMS(nullptr)),
            0);
  int freed = 0;
  // Work's result is watched here because Get and DriveToEnd ignore it. 40000 rounds of 100 us
  // bound the wait at about 4 s, and no Work call follows the one that returned 1.
  for (int i = 0; i < 40000 && !freed; ++i) {
    freed = wHTTPClient_Work(&m_Client, SystemMonotonicMS(nullptr));
    usleep(100);
  }
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(m_Client.m_Tcp, nullptr);
  // A disposed client refuses a new request with -2 instead of connecting again.
  EXPECT_EQ(wHTTPClient_Request(&m_Client, reinterpret_cast<const uint8_t*>(req.data()), 4, 0), -2);
}

// A resolver of the test's own on loopback that answers every A query with 127.0.0.1.
class LoopbackResolver {
 public:
  bool Start() {
    // Non-blocking, so that Answer returns at once in a round without a waiting query.
    m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still 0, so the kernel picks a free one; getsockname reads it back for
    // m_Port.
    if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
    return true;
  }
  ~LoopbackResolver() {
    if (m_Fd >= 0) close(m_Fd);
  }
  // Turns the query into its own reply: the bytes are copied, so id and question match what was
  // asked, then flags and answer count are changed and one record is appended.
  void Answer() {
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_Fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A 12-byte header and the shortest question, 1 byte of name, 2 of type and 2 of class, make
    // 17. The test also drops the -1 of an empty socket.
    if (n < 17) return;
    ++m_Queries;
    std::string r(reinterpret_cast<char*>(q), static_cast<size_t>(n));
    r[2] = static_cast<char>(0x81);  // response, recursion desired and available
    r[3] = static_cast<char>(0x80);
    r[7] = 1;  // one answer
    const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    r.append(reinterpret_cast<const char*>(answer), sizeof answer);
    sendto(m_Fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  uint16_t m_Port = 0;
  int m_Queries = 0;

 private:
  int m_Fd = -1;
};

TEST(WHTTPNames, HostNameGoesThroughTheControllersResolver) {
  TestTempDir dir;
  ASSERT_TRUE(dir.Create("/tmp/kivo-http-w-"));
  httptest::Server server;
  ASSERT_TRUE(server.Start(dir.Path(), false));
  const std::string req = "GET /ok HTTP/1.1\r\nHost: kivo-http.test\r\n\r\n";
  Events events;
  wHTTPClient c{};
  // Without a resolver a name cannot be reached: the request fails, nothing is sent.
  ASSERT_EQ(wHTTPClient_Initialize(&c, "kivo-http.test", static_cast<uint16_t>(server.Port()), 3000, Record, &events),
            0);
  ASSERT_EQ(Begin(&c, req), 0);
  // Ten steps without a pause are enough because this failure needs no network. The record must
  // hold Failed alone, with no Sent before it.
  for (int i = 0; i < 10 && !Ended(events); ++i) wHTTPClient_Work(&c, SystemMonotonicMS(nullptr));
  EXPECT_EQ(events.m_Seen, std::vector<int>{wHTTPClient_Event_Failed});

  LoopbackResolver resolver;
  ASSERT_TRUE(resolver.Start());
  ASSERT_EQ(Kivo_DNSClient_Initialize(0x7F000001u, resolver.m_Port), 0);
  events.m_Seen.clear();
  ASSERT_EQ(Begin(&c, req), 0);
  DriveToEnd(&c, events, 5000, [&](uint64_t now) {
    // Answering before the resolver's Work lets a reply sent here be picked up in the same round.
    resolver.Answer();
    Kivo_DNSClient_Work(nullptr, now);
  });
  ASSERT_FALSE(events.m_Seen.empty());
  EXPECT_EQ(events.m_Seen.back(), wHTTPClient_Event_Done);
  EXPECT_EQ(c.m_StatusCode, 200);
  EXPECT_EQ(std::string(c.m_Response.m_Str, c.m_Response.m_Length), "hello world");
  // The client is stepped many times while it waits, yet the name is asked for once.
  EXPECT_EQ(resolver.m_Queries, 1);
  wHTTPClient_Dispose(&c);
  // The resolver is shared by the whole program; it is removed so that later tests start without
  // one, as the first half of this test needs.
  Kivo_DNSClient_Dispose();
  StateMachineWorker_Reset();
  server.Stop();
}

TEST(WHTTPHeaders, SetHeaderReplacesByName) {
  LinkedList list;
  LinkedList_Initialize(&list);
  wHTTPClient_Header* h = nullptr;
  ASSERT_EQ(wHTTPClient_Internal_SetHeader(&list, "Content-Type", "text/plain", &h), 0);
  ASSERT_EQ(wHTTPClient_Internal_SetHeader(&list, "content-type", "application/json", nullptr), 0);
  ASSERT_EQ(wHTTPClient_Internal_SetHeader(&list, "X-A", "1", nullptr), 0);
  // Three calls leave two entries, because names are compared without regard to case. `h` points
  // to the entry in the list, so the replaced value is visible through it.
  EXPECT_EQ(list.m_Count, 2);
  EXPECT_STREQ(h->m_Value.m_Str, "application/json");
  // A null from the emptied list ends the loop. Each entry owns its two strings, which are
  // released before the entry itself.
  while (auto* e = static_cast<wHTTPClient_Header*>(LinkedList_RemoveFirst(&list))) {
    wString_Dispose(&e->m_Name);
    wString_Dispose(&e->m_Value);
    free(e);
  }
  LinkedList_Dispose(&list);
}

}  // namespace
