// The link's work step: connection results, silence, disabling, statistics and the
// message it offers the upper layer. Bytes travel over a socketpair (a real kernel
// stream); only the connect result is scripted.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "dide/link.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/log_capture.hpp"

using dide_test::Bytes;
using dide_test::FromHex;

namespace {

// Two ends of one local stream: the link under test uses m_Near, and the test plays the peer
// through m_Far. The descriptors are non-blocking, so reading an empty stream returns at once
// instead of hanging the test. The destructor closes both, and the ports hold only the numbers, so
// a Pair must outlive its link's last step and must not be copied.
struct Pair {
  int m_Fd[2] = {-1, -1};
  dide_test::FdPort m_Near, m_Far;
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_Fd);
    m_Near.m_Fd = m_Fd[0];
    m_Far.m_Fd = m_Fd[1];
  }
  ~Pair() {
    close(m_Fd[0]);
    close(m_Fd[1]);
  }
  Bytes DrainFar() {
    Bytes b;
    dide_test::FdPort_Drain(&m_Far, &b);
    return b;
  }
};

// A connect function that plays back a list of results and records when it was called.
struct ScriptedConnect {
  std::vector<int> m_Results;
  size_t m_Next = 0;
  std::vector<uint64_t> m_CalledAt;
  // The connect callback gets no time argument, so the test stores the step time here before it
  // calls dIdeLink_Work.
  uint64_t m_Now = 0;
  int m_Disconnects = 0;
};
int ScriptConnect(void* c) {
  auto* s = static_cast<ScriptedConnect*>(c);
  s->m_CalledAt.push_back(s->m_Now);
  // Once the list is used up the result is 0, which means connected. A test that leaves m_Results
  // empty therefore connects on its first call.
  int r = s->m_Next < s->m_Results.size() ? s->m_Results[s->m_Next] : 0;
  ++s->m_Next;
  return r;
}
int ScriptDisconnect(void* c) {
  static_cast<ScriptedConnect*>(c)->m_Disconnects++;
  return 0;
}

// Three outcomes are told apart: 0 is connected, 2 is still pending and is asked again on the next
// step, and anything else is a failure that costs one disconnect call and a 6000 ms wait. With {1,
// 7, 0}, the calls at 0 and 6000 fail, the step at 11999 is still too early, and the call at 12000
// connects, giving two disconnects.
TEST(dIdeLinkWork, ConnectResults) {
  struct Case {
    const char* m_Name;
    std::vector<int> m_Results;
    std::vector<uint64_t> m_Steps;
    std::vector<uint64_t> m_ExpectCalls;
    int m_ExpectDisconnects;
    bool m_ExpectConnected;
  } cases[] = {
      {"connected at once", {0}, {0, 10, 20, 5000}, {0}, 0, true},
      {"still connecting is polled every step", {2, 2, 2, 0}, {0, 10, 20, 30, 40}, {0, 10, 20, 30}, 0, true},
      {"failure waits 6000 ms", {-1, 0}, {0, 10, 3000, 5999, 6000, 6010}, {0, 6000}, 1, true},
      {"other results count as failure", {1, 7, 0}, {0, 100, 6000, 11999, 12000}, {0, 6000, 12000}, 2, true},
      {"connecting after a failure is polled again", {-5, 2, 0}, {0, 6000, 6001, 6002}, {0, 6000, 6001}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m_Name);
    ScriptedConnect s;
    s.m_Results = c.m_Results;
    dIdeLink link{};
    dIdeLink_Internal_Initialize(&link, &s, ScriptConnect, nullptr, nullptr, ScriptDisconnect, 0);
    link.m_TxEnabled = 1;
    for (uint64_t t : c.m_Steps) {
      s.m_Now = t;
      // Keep the line alive: a connected link that gets no frames would drop after 6 s.
      if (link.m_Connected) link.m_AliveDeadline = t + 6000;
      dIdeLink_Work(&link, t);
    }
    EXPECT_EQ(s.m_CalledAt, c.m_ExpectCalls);
    EXPECT_EQ(s.m_Disconnects, c.m_ExpectDisconnects);
    EXPECT_EQ(link.m_Connected == 1, c.m_ExpectConnected);
  }
}

// With no connect function the link counts as connected straight after initialization at time 0,
// with its deadline at 6000. There is no way to reconnect, so a drop is final.
TEST(dIdeLinkWork, WithoutConnectFunctionSilenceEndsTheLineForGood) {
  Pair p;
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, &p.m_Near, nullptr, dide_test::FdPort_Read, dide_test::FdPort_Write, nullptr, 0);
  EXPECT_EQ(link.m_Connected, 1);
  EXPECT_EQ(link.m_AliveDeadline, 6000u);
  // These steps end at 5500. The next one, at exactly 6000, drops the line, so reaching the
  // deadline is already too late.
  for (uint64_t t = 0; t < 6000; t += 500) dIdeLink_Work(&link, t);
  EXPECT_EQ(link.m_Connected, 1);
  dIdeLink_Work(&link, 6000);
  EXPECT_EQ(link.m_Connected, 0);
  // Throws away what the link wrote while it was still connected, so that the later emptiness
  // check sees only new output.
  p.DrainFar();
  // A frame from the peer is no longer read, and nothing more is written.
  Bytes ka = FromHex("aa 00 00 ba 61");
  ASSERT_TRUE(dide_test::FdPort_WriteAll(&p.m_Far, ka));
  for (uint64_t t = 6100; t < 30000; t += 500) dIdeLink_Work(&link, t);
  EXPECT_EQ(link.m_Connected, 0);
  EXPECT_TRUE(p.DrainFar().empty());
  uint8_t b[16];
  EXPECT_EQ(read(p.m_Fd[0], b, sizeof(b)), 5);  // still waiting in the stream
}

TEST(dIdeLinkWork, BothDirectionsDisabledDisconnectsOnce) {
  ScriptedConnect s;
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, &s, ScriptConnect, nullptr, nullptr, ScriptDisconnect, 0);
  dIdeLink_Work(&link, 0);
  ASSERT_EQ(link.m_Connected, 1);
  // Both flags are cleared only after the connection stands. The twenty steps that follow, from 10
  // to 19010, must give one disconnect in total, not one per step.
  link.m_RxEnabled = 0;
  link.m_TxEnabled = 0;
  for (uint64_t t = 10; t < 20000; t += 1000) dIdeLink_Work(&link, t);
  EXPECT_EQ(s.m_Disconnects, 1);
  EXPECT_EQ(link.m_Connected, 0);
  EXPECT_EQ(s.m_CalledAt.size(), 1u);  // no reconnect while both are off
}

TEST(dIdeLinkWork, NegativeDisconnectResultIsLogged) {
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, nullptr, nullptr, nullptr, nullptr, [](void*) { return -3; }, 0);
  LogCapture_Start();
  dIdeLink_Work(&link, 6000);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("_dIdeLink->m_Disconnect: -3\r\n"), std::string::npos);
  EXPECT_EQ(link.m_Connected, 0);
}

TEST(dIdeLinkWork, WithReceiveDisabledWritesKeepTheLineAlive) {
  Pair p;
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, &p.m_Near, nullptr, dide_test::FdPort_Read, dide_test::FdPort_Write, nullptr, 0);
  link.m_RxEnabled = 0;
  for (uint64_t t = 0; t <= 20000; t += 250) {
    dIdeLink_Work(&link, t);
    // Emptying the far end on every step keeps the stream from filling up, which could make the
    // writes fail that this test relies on.
    p.DrainFar();
  }
  EXPECT_EQ(link.m_Connected, 1);
  EXPECT_EQ(link.m_AliveDeadline, 20000u + 6000u);  // the keep-alive written at 20000
}

TEST(dIdeLinkWork, StatisticsOfTheLastSecond) {
  Pair p;
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, &p.m_Near, nullptr, dide_test::FdPort_Read, dide_test::FdPort_Write, nullptr, 0);
  link.m_PrintStatistics = 1;
  LogCapture_Start();
  dIdeLink_Work(&link, 1);  // first period starts; keep-alive out (5 bytes)
  // A 10-byte frame whose body check is wrong.
  ASSERT_TRUE(dide_test::FdPort_WriteAll(&p.m_Far, FromHex("ff 00 03 32 a4 61 62 63 9e 26")));
  pollfd pfd{p.m_Fd[0], POLLIN, 0};
  poll(&pfd, 1, 200);
  dIdeLink_Work(&link, 500);
  dIdeLink_Work(&link, 1000);  // not yet past the period end
  dIdeLink_Work(&link, 1002);
  std::string out = LogCapture_Stop();
  EXPECT_EQ(out, "RX:0b 0E TX:0b     \r\nRX:10b 1E TX:5b     \r\n");
  EXPECT_EQ(link.m_RxLastSecond.m_Bytes, 10u);
  EXPECT_EQ(link.m_RxLastSecond.m_Errors, 1u);
  EXPECT_EQ(link.m_RxLastSecond.m_Reads, 3u);
  EXPECT_EQ(link.m_TxLastSecond.m_Bytes, 5u);
  EXPECT_EQ(link.m_TxLastSecond.m_Frames, 1u);
}

TEST(dIdeLinkWork, NextIsOfferedTheFrameBodyAsAFixedDideMessage) {
  struct Seen {
    int m_Calls = 0;
    uint32_t m_Proto = 99;
    uint32_t m_Capacity = 0;
    uint8_t m_Expandable = 1, m_Allocated = 1;
    uint8_t* m_Area = nullptr;
  } seen;
  Pair p;
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, &p.m_Near, nullptr, dide_test::FdPort_Read, dide_test::FdPort_Write, nullptr, 0);
  ComMessage_FuncOut_Bind(&link.m_FuncOut, &seen, [](void* c, ComMessage* m, uint64_t) {
    auto* s = static_cast<Seen*>(c);
    s->m_Calls++;
    s->m_Proto = m->proto;
    s->m_Capacity = m->body.m_BufferSize;
    s->m_Expandable = m->body.m_Expandable;
    s->m_Allocated = m->body.m_Allocated;
    s->m_Area = m->body.m_Buffer;
    Buffer_AddUInt8(&m->body, 0x42);
    return 1;
  }, nullptr);
  dIdeLink_Work(&link, 0);    // keep-alive due at start, next is not asked
  EXPECT_EQ(seen.m_Calls, 0);
  dIdeLink_Work(&link, 10);
  ASSERT_EQ(seen.m_Calls, 1);
  EXPECT_EQ(seen.m_Proto, static_cast<uint32_t>(ComMessage_ProtoType_DIDE));
  EXPECT_EQ(seen.m_Capacity, 500u);
  EXPECT_EQ(seen.m_Expandable, 0);
  EXPECT_EQ(seen.m_Allocated, 0);
  EXPECT_EQ(seen.m_Area, link.m_Tx.m_Frame + 5);
  EXPECT_EQ(dide_test::ToHex(p.DrainFar()), "aa 00 00 ba 61 ff 00 01 11 b6 42 91 6e");
}

TEST(dIdeLinkWork, GetMaxSize) {
  dIdeLink link{};
  dIdeLink_Internal_Initialize(&link, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  ComMessage m{};
  EXPECT_EQ(dIdeLink_GetMaxSize(&link, &m), 500);
  struct Lower {
    int m_Size;
  } lower{300};
  ComMessage_FuncIn_Bind(&link.m_FuncIn, &lower, [](void* c, ComMessage*) { return static_cast<Lower*>(c)->m_Size; });
  EXPECT_EQ(dIdeLink_GetMaxSize(&link, &m), 300);
  lower.m_Size = 900;  // more than the frame buffer holds
  EXPECT_EQ(dIdeLink_GetMaxSize(&link, &m), 500);
}

}  // namespace
