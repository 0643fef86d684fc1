// Two links over real byte streams (a pseudo-terminal pair with the serial port code on
// one end, and loopback TCP), time injected through `now`.
#include <gtest/gtest.h>

#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <unistd.h>

#include "foundation/clock.hpp"
#include "dide/link.hpp"
#include "dide/serial_link.hpp"
#include "net/tcpclient.hpp"
#include "tests/support/dide_lines.hpp"

using dide_test::Bytes;
using dide_test::FromHex;
using dide_test::PortTap;
using dide_test::Recorder;
using dide_test::WireObserver;

namespace {

// Bytes waiting to be read on fd.
size_t Queued(int fd) {
  int n = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// Waits until at least `target` bytes wait on fd: bytes written to a pty or a loopback
// socket reach the other end asynchronously.
void WaitQueued(int fd, size_t target, int ms = 1000) {
  for (int i = 0; i < ms && Queued(fd) < target; ++i) poll(nullptr, 0, 1);
}

size_t BytesSince(const PortTap& tap, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < tap.m_Writes.size(); ++i) n += tap.m_Writes[i].size();
  return n;
}

Bytes Body(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// End A has a connect function (serial open, TCP connect); end B is a plain stream
// without one (pty master, accepted socket). Both ends are links; each has a tap that
// records what it wrote and a wire observer of what it wrote.
class Line {
 public:
  virtual ~Line() = default;
  virtual bool Setup(uint64_t now) = 0;
  virtual int FdA() = 0;
  virtual int FdB() = 0;
  // After A reconnected: gives B the new stream (TCP); the pty keeps its stream.
  virtual bool RenewB(uint64_t now) = 0;
  // Writes raw bytes into the stream towards A (from B's end).
  virtual bool InjectTowardsA(const Bytes& bytes) = 0;

  dIdeLink m_A{};
  dIdeLink m_B{};
  PortTap m_TapA;
  PortTap m_TapB;
  Recorder m_UpA;
  Recorder m_UpB;
  bool m_RunB = true;

  // One step of both ends at `now`; waits for bytes in flight so the other end sees
  // them in the same step when they are there.
  void Step(uint64_t now) {
    size_t wa = m_TapA.m_Writes.size();
    size_t qb = Queued(FdB());
    dIdeLink_Work(&m_A, now);
    WaitQueued(FdB(), qb + BytesSince(m_TapA, wa));
    if (!m_RunB) return;
    size_t wb = m_TapB.m_Writes.size();
    size_t qa = Queued(FdA());
    dIdeLink_Work(&m_B, now);
    WaitQueued(FdA(), qa + BytesSince(m_TapB, wb));
  }

  // Raw bytes towards A, returning once they are there to be read.
  bool Inject(const Bytes& bytes) {
    size_t before = Queued(FdA());
    if (!InjectTowardsA(bytes)) return false;
    WaitQueued(FdA(), before + bytes.size());
    return Queued(FdA()) >= before + bytes.size();
  }

  // Step at `now`, then let A take what B wrote in that step, so A's alive deadline is
  // exactly now + 6000 when B falls silent afterwards.
  void Quiesce(uint64_t now) {
    Step(now);
    dIdeLink_Work(&m_A, now);
  }

  void Run(uint64_t from, uint64_t to, uint64_t step) {
    for (uint64_t t = from; t <= to; t += step) Step(t);
  }

  // Frames each end put on the wire, with the `now` of the step that wrote them.
  WireObserver WrittenBy(const PortTap& tap, const std::vector<uint64_t>& times) const {
    WireObserver w;
    for (size_t i = 0; i < tap.m_Writes.size(); ++i) w.Feed(tap.m_Writes[i].data(), tap.m_Writes[i].size(), times[i]);
    return w;
  }
};

// Records the `now` of every write of a tap (the tap itself has no clock).
struct TimedTap {
  PortTap* m_Tap;
  std::vector<uint64_t> m_Times;
  size_t m_Seen = 0;
  void Mark(uint64_t now) {
    while (m_Seen < m_Tap->m_Writes.size()) {
      m_Times.push_back(now);
      ++m_Seen;
    }
  }
};

class PtyLineEnds : public Line {
 public:
  dide_test::PtyLine m_Pty;
  bool Setup(uint64_t now) override {
    if (!m_Pty.Open()) return false;
    dIdeLink_Internal_InitializeSerial(&m_A, &m_Pty.m_Serial, now);
    m_TapA.Install(&m_A);
    m_UpA.Bind(&m_A);
    InitB(now);
    dIdeLink_Work(&m_A, now);  // opens the serial port
    return m_A.m_Connected == 1;
  }
  void InitB(uint64_t now) {
    dIdeLink_Internal_Initialize(&m_B, &m_Pty.m_MasterPort, nullptr, dide_test::FdPort_Read,
                                 dide_test::FdPort_Write, nullptr, now);
    m_TapB = PortTap{};
    m_TapB.Install(&m_B);
    m_UpB.Bind(&m_B);
  }
  int FdA() override { return m_Pty.m_Serial.m_Descriptor; }
  int FdB() override { return m_Pty.m_Master; }
  // The pty stream survives A's reconnect, but B's own silence time-out has run out while
  // it was not stepped: start B afresh on the same stream.
  bool RenewB(uint64_t now) override {
    InitB(now);
    return true;
  }
  bool InjectTowardsA(const Bytes& bytes) override { return dide_test::FdPort_WriteAll(&m_Pty.m_MasterPort, bytes); }
};

class TcpLineEnds : public Line {
 public:
  dide_test::TcpListener m_Listener;
  TCPClient* m_PortA = nullptr;
  TCPClient* m_PortB = nullptr;
  ~TcpLineEnds() override {
    if (m_PortA) TCPClient_DisposePtr(m_PortA);
    if (m_PortB) TCPClient_DisposePtr(m_PortB);
  }
  bool Setup(uint64_t now) override {
    if (!m_Listener.Open()) return false;
    if (TCPClient_InitializePtr("127.0.0.1", m_Listener.m_Port, &m_PortA) != 0) return false;
    dIdeLink_Internal_Initialize(&m_A, m_PortA, TCPClient_PortConnect, TCPClient_PortRead, TCPClient_PortWrite,
                                 TCPClient_PortDisconnect, now);
    m_TapA.Install(&m_A);
    m_UpA.Bind(&m_A);
    // Bring A up at `now` (a loopback connect may need a second poll).
    for (int i = 0; i < 200 && !m_A.m_Connected; ++i) {
      dIdeLink_Work(&m_A, now);
      if (!m_A.m_Connected) poll(nullptr, 0, 1);
    }
    if (!m_A.m_Connected) return false;
    return AcceptB(now);
  }
  bool AcceptB(uint64_t now) {
    int fd = m_Listener.Accept(1000);
    if (fd < 0) return false;
    if (m_PortB) TCPClient_DisposePtr(m_PortB);
    m_PortB = nullptr;
    if (TCPClient_InitializePtr("127.0.0.1", 0, &m_PortB) != 0 || TCPClient_Attach(m_PortB, fd) != 0) {
      close(fd);
      return false;
    }
    dIdeLink_Internal_Initialize(&m_B, m_PortB, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr, now);
    m_TapB = PortTap{};
    m_TapB.Install(&m_B);
    m_UpB.Bind(&m_B);
    return true;
  }
  int FdA() override { return m_PortA && m_PortA->m_Socket ? m_PortA->m_Socket->m_Fd : -1; }
  int FdB() override { return (m_PortB && m_PortB->m_Socket ? m_PortB->m_Socket->m_Fd : -1); }
  bool RenewB(uint64_t now) override { return AcceptB(now); }
  bool InjectTowardsA(const Bytes& bytes) override {
    return write((m_PortB && m_PortB->m_Socket ? m_PortB->m_Socket->m_Fd : -1), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
};

enum class Kind { Pty, Tcp };

std::unique_ptr<Line> MakeLine(Kind k) {
  if (k == Kind::Pty) return std::make_unique<PtyLineEnds>();
  return std::make_unique<TcpLineEnds>();
}

class dIdeLinkLine : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    m_Line = MakeLine(GetParam());
    ASSERT_TRUE(m_Line->Setup(0)) << "stream could not be set up";
  }
  std::unique_ptr<Line> m_Line;
};

TEST_P(dIdeLinkLine, DataBothWaysInOrder) {
  Line& l = *m_Line;
  std::vector<Bytes> toB, toA;
  for (int i = 0; i < 12; ++i) {
    size_t n = i == 0 ? 0 : (i == 1 ? 500 : static_cast<size_t>(i * 37));
    toB.push_back(Body(n, static_cast<uint8_t>(i)));
    toA.push_back(Body(500 - n, static_cast<uint8_t>(100 + i)));
  }
  for (const Bytes& b : toB) l.m_UpA.m_Outgoing.push_back(b);
  for (const Bytes& b : toA) l.m_UpB.m_Outgoing.push_back(b);
  for (uint64_t t = 10; t < 3000 && (l.m_UpB.m_Received.size() < toB.size() || l.m_UpA.m_Received.size() < toA.size());
       t += 10) {
    l.Step(t);
  }
  EXPECT_EQ(l.m_UpB.m_Received, toB);
  EXPECT_EQ(l.m_UpA.m_Received, toA);
  EXPECT_EQ(l.m_A.m_RxStats.m_Errors + l.m_A.m_RxLastSecond.m_Errors, 0u);
  EXPECT_EQ(l.m_B.m_RxStats.m_Errors + l.m_B.m_RxLastSecond.m_Errors, 0u);
}

TEST_P(dIdeLinkLine, KeepAliveEverySecondWhenIdleAndAfterData) {
  Line& l = *m_Line;
  TimedTap ta{&l.m_TapA, {}, 0};
  ta.Mark(0);  // writes made while setting up happened at now = 0
  for (uint64_t t = 50; t <= 5000; t += 50) {
    if (t == 2300) l.m_UpA.m_Outgoing.push_back(FromHex("01 02 03"));
    l.Step(t);
    ta.Mark(t);
  }
  WireObserver w = l.WrittenBy(l.m_TapA, ta.m_Times);
  std::vector<uint64_t> keepAlives, data;
  for (const dide_test::WireFrame& f : w.m_Frames) {
    if (f.m_Type == 0xAA) keepAlives.push_back(f.m_Time);
    if (f.m_Type == 0xFF) data.push_back(f.m_Time);
  }
  // Idle: 0, 1000, 2000; the data frame at 2300 pushes the next keep-alive to 3300.
  EXPECT_EQ(keepAlives, (std::vector<uint64_t>{0, 1000, 2000, 3300, 4300}));
  EXPECT_EQ(data, (std::vector<uint64_t>{2300}));
  EXPECT_EQ(w.m_Junk, 0u);
  // B's keep-alives kept A's line up all along.
  EXPECT_EQ(l.m_TapA.m_Disconnects, 0);
  EXPECT_EQ(l.m_A.m_Connected, 1);
}

TEST_P(dIdeLinkLine, KeepAlivesAloneKeepTheLineUp) {
  Line& l = *m_Line;
  l.Run(100, 20000, 100);
  EXPECT_EQ(l.m_TapA.m_Disconnects, 0);
  EXPECT_EQ(l.m_A.m_Connected, 1);
  EXPECT_EQ(l.m_B.m_Connected, 1);
}

TEST_P(dIdeLinkLine, SilenceDisconnectsAndReconnectsInTheSameStep) {
  Line& l = *m_Line;
  l.Quiesce(0);
  int connectsBefore = l.m_TapA.m_Connects;
  l.m_RunB = false;  // the far end falls silent; its last frame reached A at 0
  for (uint64_t t = 100; t < 6000; t += 100) l.Step(t);
  EXPECT_EQ(l.m_TapA.m_Disconnects, 0);
  EXPECT_EQ(l.m_A.m_Connected, 1);
  l.Step(6000);
  EXPECT_EQ(l.m_TapA.m_Disconnects, 1);
  EXPECT_EQ(l.m_TapA.m_Connects, connectsBefore + 1);  // reconnect attempted in that step
  // A TCP connect may complete on a later poll.
  for (uint64_t t = 6001; t < 6050 && !l.m_A.m_Connected; ++t) {
    l.Step(t);
    poll(nullptr, 0, 1);
  }
  ASSERT_EQ(l.m_A.m_Connected, 1);
  ASSERT_TRUE(l.RenewB(6050));
  l.m_RunB = true;
  l.m_UpA.m_Outgoing.push_back(FromHex("aa bb cc"));
  l.m_UpB.m_Outgoing.push_back(FromHex("dd ee"));
  for (uint64_t t = 6100; t < 7000 && (l.m_UpB.m_Received.empty() || l.m_UpA.m_Received.empty()); t += 10) l.Step(t);
  EXPECT_EQ(l.m_UpB.m_Received, std::vector<Bytes>{FromHex("aa bb cc")});
  EXPECT_EQ(l.m_UpA.m_Received, std::vector<Bytes>{FromHex("dd ee")});
}

TEST_P(dIdeLinkLine, ReconnectDropsHalfReceivedFrame) {
  Line& l = *m_Line;
  l.Quiesce(0);
  l.m_RunB = false;
  // The first four bytes of a frame, then nothing: A is left inside a header.
  ASSERT_TRUE(l.Inject(FromHex("ff 00 03 32")));
  l.Step(100);
  ASSERT_EQ(l.m_A.m_RxState, dIdeLink_Rx_Header);
  l.Step(6000);
  ASSERT_EQ(l.m_TapA.m_Disconnects, 1);
  for (uint64_t t = 6001; t < 6050 && !l.m_A.m_Connected; ++t) {
    l.Step(t);
    poll(nullptr, 0, 1);
  }
  ASSERT_EQ(l.m_A.m_Connected, 1);
  EXPECT_NE(l.m_A.m_RxState, dIdeLink_Rx_Header);
  ASSERT_TRUE(l.RenewB(6050));
  // A whole frame on the new connection arrives intact (the stale header would have
  // swallowed its first bytes).
  ASSERT_TRUE(l.Inject(FromHex("ff 00 03 32 a4 61 62 63 9e 25")));
  l.Step(6100);
  EXPECT_EQ(l.m_UpA.m_Received, std::vector<Bytes>{FromHex("61 62 63")});
}

TEST_P(dIdeLinkLine, ReconnectDropsHalfSentFrame) {
  Line& l = *m_Line;
  l.Quiesce(0);
  l.m_RunB = false;
  l.m_UpA.m_Outgoing.push_back(Body(200, 3));
  l.m_TapA.m_Budget = 3;  // three bytes of the data frame go out, then the port is stuck
  l.Step(100);
  l.Step(200);
  ASSERT_EQ(l.m_A.m_Tx.m_Pending, 1);
  ASSERT_EQ(l.m_A.m_Tx.m_SendPos, 3);
  l.Step(6000);
  ASSERT_EQ(l.m_TapA.m_Disconnects, 1);
  for (uint64_t t = 6001; t < 6050 && !l.m_A.m_Connected; ++t) {
    l.Step(t);
    poll(nullptr, 0, 1);
  }
  ASSERT_EQ(l.m_A.m_Connected, 1);
  size_t firstNew = l.m_TapA.m_Writes.size();
  l.m_TapA.m_Budget = -1;
  l.Step(6100);
  ASSERT_GT(l.m_TapA.m_Writes.size(), firstNew);
  // The first bytes written on the new connection start a frame (the keep-alive due by
  // then), not the rest of the old data frame.
  const Bytes& w = l.m_TapA.m_Writes[firstNew];
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 5), FromHex("aa 00 00 ba 61"));
}

TEST_P(dIdeLinkLine, PartialWritesAcrossStepsCompleteTheFrame) {
  Line& l = *m_Line;
  std::vector<Bytes> sent = {Body(120, 1), Body(1, 2), Body(499, 3)};
  for (const Bytes& b : sent) l.m_UpA.m_Outgoing.push_back(b);
  int steps = 0;
  for (uint64_t t = 1; t < 5000 && l.m_UpB.m_Received.size() < sent.size(); ++t, ++steps) {
    l.m_TapA.m_Budget = 7;  // the port takes 7 bytes per step
    l.Step(t);
  }
  EXPECT_EQ(l.m_UpB.m_Received, sent);
  EXPECT_GE(steps, (127 + 8 + 506) / 7);  // 641 frame bytes at 7 bytes a step
  for (const Bytes& w : l.m_TapA.m_Writes) EXPECT_LE(w.size(), 7u);
  WireObserver w;
  for (const Bytes& x : l.m_TapA.m_Writes) w.Feed(x.data(), x.size(), 0);
  EXPECT_EQ(w.Count(0xFF), 3u);
  EXPECT_EQ(w.m_Junk, 0u);
}

// Handshake against a raw peer on B's stream: the peer's own frames are injected and
// what A writes is decoded independently.
TEST_P(dIdeLinkLine, GrantHandshakeAfterFirstRequest) {
  Line& l = *m_Line;
  l.Step(0);
  l.m_RunB = false;  // B's end is now driven by hand
  TimedTap ta{&l.m_TapA, {}, 0};
  ta.Mark(0);
  const Bytes request = FromHex("ab 00 00 e0 bd");
  const Bytes grant = FromHex("ac 00 00 6c b8");
  auto stepA = [&](uint64_t t) {
    dIdeLink_Work(&l.m_A, t);
    ta.Mark(t);
  };
  auto framesFrom = [&](size_t from) {
    WireObserver w = l.WrittenBy(l.m_TapA, ta.m_Times);
    return std::vector<dide_test::WireFrame>(w.m_Frames.begin() + static_cast<long>(from), w.m_Frames.end());
  };
  size_t base = l.WrittenBy(l.m_TapA, ta.m_Times).m_Frames.size();

  // The peer asks for a grant: A enters handshake mode and answers with a grant.
  ASSERT_TRUE(l.Inject(request));
  stepA(100);
  EXPECT_EQ(l.m_A.m_HandshakeMode, 1);
  auto f = framesFrom(base);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].m_Type, 0xAC);

  // A has data: it asks first and sends nothing else while it waits.
  l.m_UpA.m_Outgoing.push_back(FromHex("11 22 33"));
  for (uint64_t t = 150; t <= 600; t += 50) stepA(t);
  f = framesFrom(base);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].m_Type, 0xAB);
  EXPECT_EQ(f[1].m_Time, 150u);

  // The grant arrives within 1000 ms: the data frame goes out in that step.
  ASSERT_TRUE(l.Inject(grant));
  stepA(700);
  f = framesFrom(base);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[2].m_Type, 0xFF);
  EXPECT_EQ(f[2].m_Body, FromHex("11 22 33"));
  EXPECT_EQ(f[2].m_Time, 700u);

  // Next message, no grant this time: A asks again, and never sends data unanswered.
  l.m_UpA.m_Outgoing.push_back(FromHex("44"));
  for (uint64_t t = 750; t <= 4000; t += 50) {
    stepA(t);
    // Keep A's line alive with keep-alives only.
    if (t % 1000 == 0) l.Inject(FromHex("aa 00 00 ba 61"));
  }
  f = framesFrom(base);
  for (size_t i = 3; i < f.size(); ++i) EXPECT_NE(f[i].m_Type, 0xFF) << "data sent without a grant at " << f[i].m_Time;
  size_t requests = 0;
  for (size_t i = 3; i < f.size(); ++i) requests += f[i].m_Type == 0xAB;
  EXPECT_GE(requests, 2u);  // it keeps asking
  EXPECT_EQ(l.m_UpA.m_Outgoing.size(), 1u);
}

TEST_P(dIdeLinkLine, LapsedGrantIsNotUsed) {
  Line& l = *m_Line;
  l.Step(0);
  l.m_RunB = false;
  TimedTap ta{&l.m_TapA, {}, 0};
  ta.Mark(0);
  auto stepA = [&](uint64_t t) {
    dIdeLink_Work(&l.m_A, t);
    ta.Mark(t);
  };
  auto lastFrame = [&]() { return l.WrittenBy(l.m_TapA, ta.m_Times).m_Frames.back(); };
  const Bytes request = FromHex("ab 00 00 e0 bd");
  const Bytes grant = FromHex("ac 00 00 6c b8");
  ASSERT_TRUE(l.Inject(request));
  stepA(100);  // grant for the peer
  EXPECT_EQ(lastFrame().m_Type, 0xAC);
  stepA(150);  // A asks for its own grant
  EXPECT_EQ(lastFrame().m_Type, 0xAB);
  ASSERT_TRUE(l.Inject(grant));
  stepA(200);  // granted until 1200, but nothing to send
  EXPECT_EQ(l.m_A.m_GrantReceived, 1);
  ASSERT_TRUE(l.Inject(request));
  stepA(300);  // answering the peer moves A's own keep-alive time to 1300
  EXPECT_EQ(lastFrame().m_Type, 0xAC);

  l.m_UpA.m_Outgoing.push_back(FromHex("55"));
  size_t before = l.WrittenBy(l.m_TapA, ta.m_Times).m_Frames.size();
  stepA(1250);  // the grant lapsed at 1200: no data on it
  WireObserver w = l.WrittenBy(l.m_TapA, ta.m_Times);
  EXPECT_EQ(w.m_Frames.size(), before);
  EXPECT_EQ(l.m_A.m_GrantReceived, 0);
  EXPECT_EQ(l.m_UpA.m_Outgoing.size(), 1u);
  stepA(1260);  // and asks again
  EXPECT_EQ(lastFrame().m_Type, 0xAB);
  EXPECT_EQ(l.m_UpA.m_Outgoing.size(), 1u);
}

TEST_P(dIdeLinkLine, TwoLinksInHandshakeModeExchangeData) {
  Line& l = *m_Line;
  // One request-to-send put on the line towards A starts the handshake; A's own requests
  // then put B into handshake mode as well.
  ASSERT_TRUE(l.Inject(FromHex("ab 00 00 e0 bd")));
  std::vector<Bytes> toB = {Body(10, 1), Body(200, 2), Body(3, 3)};
  std::vector<Bytes> toA = {Body(20, 4), Body(100, 5)};
  for (const Bytes& b : toB) l.m_UpA.m_Outgoing.push_back(b);
  for (const Bytes& b : toA) l.m_UpB.m_Outgoing.push_back(b);
  for (uint64_t t = 10; t < 20000 && (l.m_UpB.m_Received.size() < toB.size() || l.m_UpA.m_Received.size() < toA.size());
       t += 10) {
    l.Step(t);
  }
  EXPECT_EQ(l.m_A.m_HandshakeMode, 1);
  EXPECT_EQ(l.m_B.m_HandshakeMode, 1);
  EXPECT_EQ(l.m_UpB.m_Received, toB);
  EXPECT_EQ(l.m_UpA.m_Received, toA);
}

INSTANTIATE_TEST_SUITE_P(Streams, dIdeLinkLine, testing::Values(Kind::Pty, Kind::Tcp),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param == Kind::Pty ? "Pty" : "Tcp"; });

// ---- Real time, short run over a pty ----------------------------------------------------

TEST(dIdeLinkRealTime, PtyPairExchangesTrafficOnTheRealClock) {
  PtyLineEnds l;
  uint64_t start = SystemMonotonicMS(nullptr);
  ASSERT_TRUE(l.Setup(start));
  std::vector<Bytes> toB, toA;
  for (int i = 0; i < 40; ++i) {
    toB.push_back(Body(static_cast<size_t>(i * 11 % 400), static_cast<uint8_t>(i)));
    toA.push_back(Body(static_cast<size_t>(i * 13 % 400), static_cast<uint8_t>(i + 50)));
  }
  uint64_t now = start;
  int sent = 0;
  while (now - start < 2500) {
    // A message each way every 25 ms for the first second, then idle.
    if (sent < 40 && now - start >= static_cast<uint64_t>(sent) * 25) {
      l.m_UpA.m_Outgoing.push_back(toB[static_cast<size_t>(sent)]);
      l.m_UpB.m_Outgoing.push_back(toA[static_cast<size_t>(sent)]);
      ++sent;
    }
    dIdeLink_Work(&l.m_A, now);
    dIdeLink_Work(&l.m_B, now);
    poll(nullptr, 0, 1);
    now = SystemMonotonicMS(nullptr);
  }
  EXPECT_EQ(l.m_UpB.m_Received, toB);
  EXPECT_EQ(l.m_UpA.m_Received, toA);
  WireObserver wa;
  for (const Bytes& w : l.m_TapA.m_Writes) wa.Feed(w.data(), w.size(), 0);
  EXPECT_GE(wa.Count(0xAA), 1u);  // idle for 1.5 s: at least one keep-alive
  EXPECT_EQ(wa.m_Junk, 0u);
  EXPECT_EQ(l.m_A.m_Connected, 1);
  EXPECT_EQ(l.m_TapA.m_Disconnects, 0);
}

}  // namespace
