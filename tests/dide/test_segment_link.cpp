// Segmented transfer over the real lower layers: link → network → transport on each end
// of a pseudo-terminal pair and of a loopback TCP connection. A 50 KB body crosses in
// both directions with one transfer step lost on the way; the protocol runs on explicit
// time, the kernel only carries the bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/link.hpp"
#include "dide/network.hpp"
#include "dide/serial_link.hpp"
#include "net/tcpclient.hpp"
#include "dide/transport.hpp"
#include "tests/support/dide_lines.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives two protocol stacks against each other over a real byte stream. A Line owns both ends and
// opens the stream in Setup; only then does Stack put network and transport on each link, storing
// the End's address as callback context, so an End must never move. The fixture holds the single
// clock both ends run on, and Step advances it while RunUntil repeats Step until a condition
// holds. Incoming messages pass through EndReceived, where a test's filter can swallow one, and
// end up in the receiving End's m_Got.
struct End;
using Drop = std::function<bool(End&, const ComMessage&)>;

// One end: a link on its stream, a network layer, a transport with one device.
struct End {
  dIdeLink m_Link{};
  dIdeNetwork m_Network{};
  dIdeTransport m_Transport{};
  dIdeDevice* m_Device = nullptr;
  std::vector<Bytes> m_Got;
  std::vector<uint32_t> m_TransferAddresses;  // transfer steps that reached the network layer
  Drop m_Drop;
};

int EndReceived(void* c, ComMessage* m, uint64_t now) {
  auto* e = static_cast<End*>(c);
  // Recorded before the filter runs, so a swallowed step is counted too. Address 0 is left out,
  // which lets the test use 0 for "nothing lost yet".
  if (m->type == ComMessage_Type_SegmentRequest && m->segment.size == 0 && m->segment.address > 0)
    e->m_TransferAddresses.push_back(m->segment.address);
  // Returning 1 without calling the transport makes the message vanish above the link, after its
  // bytes arrived intact.
  if (e->m_Drop && e->m_Drop(*e, *m)) return 1;
  return dIdeTransport_MessageReceived(&e->m_Transport, m, now);
}
int EndNext(void* c, ComMessage* m, uint64_t now) {
  return dIdeTransport_NextMessage(&static_cast<End*>(c)->m_Transport, m, now);
}
int EndDeviceReceived(void* c, ComMessage* m, uint64_t) {
  // Copies the unread part of the body, from the read pointer over the bytes left.
  static_cast<End*>(c)->m_Got.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
  return 1;
}

// Binds network and transport above an initialised link.
void Stack(End& e, uint32_t id, const ComValue& network, uint64_t now) {
  dIdeNetwork_Initialize(&e.m_Network);
  e.m_Network.m_RequestState = 0;
  dIdeNetwork_BindLink(&e.m_Network, &e.m_Link);
  ComMessage_FuncOut_Bind(&e.m_Network.m_FuncOut, &e, EndNext, EndReceived);
  dIdeTransport_Initialize(&e.m_Transport);
  ComMessage_FuncIn_Bind(&e.m_Transport.m_FuncIn, &e.m_Network, dIdeNetwork_GetMaxSize);
  ComValue v{};
  ComValue_SetUInt32(&v, id);
  dIdeTransport_CreateDevice(&e.m_Transport, &network, &v, &e.m_Device);
  // Has to follow CreateDevice, which fills in m_Device.
  ComMessage_FuncOut_Bind(&e.m_Device->m_FuncOut, &e, nullptr, EndDeviceReceived);
  dIdeTransport_SetNow(&e.m_Transport, now);
}

class Line {
 public:
  // Also runs when Setup failed and Stack was never called, so both dispose calls must cope with
  // value-initialised layers. The derived part is already destroyed by now, so the stream can no
  // longer be used here.
  virtual ~Line() {
    for (End* e : {&a, &b}) {
      // Transport goes first because its m_FuncIn is bound to the network layer.
      dIdeTransport_Dispose(&e->m_Transport);
      dIdeNetwork_Dispose(&e->m_Network);
    }
  }
  virtual bool Setup(uint64_t now) = 0;
  virtual int FdA() = 0;  // the descriptor A reads
  virtual int FdB() = 0;
  End a, b;
};

class PtyEnds : public Line {
 public:
  dide_test::PtyLine m_Pty;
  bool Setup(uint64_t now) override {
    if (!m_Pty.Open()) return false;
    dIdeLink_Internal_InitializeSerial(&a.m_Link, &m_Pty.m_Serial, now);
    // B has no connect or disconnect function: the master side is already open after m_Pty.Open().
    dIdeLink_Internal_Initialize(&b.m_Link, &m_Pty.m_MasterPort, nullptr, dide_test::FdPort_Read,
                                 dide_test::FdPort_Write, nullptr, now);
    dIdeLink_Work(&a.m_Link, now);  // opens the serial port
    return a.m_Link.m_Connected == 1;
  }
  int FdA() override { return m_Pty.m_Serial.m_Descriptor; }
  int FdB() override { return m_Pty.m_Master; }
};

class TcpEnds : public Line {
 public:
  dide_test::TcpListener m_Listener;
  TCPClient* m_PortA = nullptr;
  TCPClient* m_PortB = nullptr;
  ~TcpEnds() override {
    if (m_PortA) TCPClient_DisposePtr(m_PortA);
    if (m_PortB) TCPClient_DisposePtr(m_PortB);
  }
  bool Setup(uint64_t now) override {
    if (!m_Listener.Open()) return false;
    if (TCPClient_InitializePtr("127.0.0.1", m_Listener.m_Port, &m_PortA) != 0) return false;
    dIdeLink_Internal_Initialize(&a.m_Link, m_PortA, TCPClient_PortConnect, TCPClient_PortRead, TCPClient_PortWrite,
                                 TCPClient_PortDisconnect, now);
    // Up to 200 tries with a 1 ms real sleep between them; stack time stands still meanwhile. The
    // connection can complete before Accept, since the kernel finishes it in the listener's
    // backlog.
    for (int i = 0; i < 200 && !a.m_Link.m_Connected; ++i) {
      dIdeLink_Work(&a.m_Link, now);
      if (!a.m_Link.m_Connected) poll(nullptr, 0, 1);
    }
    if (!a.m_Link.m_Connected) return false;
    int fd = m_Listener.Accept(1000);
    if (fd < 0) return false;
    // Port 0 is never dialled, as B takes over the accepted descriptor. If either call fails, the
    // descriptor is still ours to close.
    if (TCPClient_InitializePtr("127.0.0.1", 0, &m_PortB) != 0 || TCPClient_Attach(m_PortB, fd) != 0) {
      close(fd);
      return false;
    }
    dIdeLink_Internal_Initialize(&b.m_Link, m_PortB, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr, now);
    return true;
  }
  // With -1, poll ignores the entry and merely waits out its timeout.
  int FdA() override { return m_PortA && m_PortA->m_Socket ? m_PortA->m_Socket->m_Fd : -1; }
  int FdB() override { return (m_PortB && m_PortB->m_Socket ? m_PortB->m_Socket->m_Fd : -1); }
};

enum class Kind { Pty, Tcp };

class SegmentOverLine : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Pty) {
      line = std::make_unique<PtyEnds>();
    } else {
      line = std::make_unique<TcpEnds>();
    }
    if (!line->Setup(now)) GTEST_SKIP() << "no stream of this kind available here";
    uint8_t u[16];
    for (uint8_t& x : u) x = 0x66;
    ComValue network{};
    ComValue_SetUUID(&network, u);
    // Both ends share one network value and differ only in device id.
    Stack(line->a, 0xA, network, now);
    Stack(line->b, 0xB, network, now);
  }

  // One step of 5 ms for both ends. Whatever an end wrote is waited for at the other end
  // before the clock moves on, so that the stack's time-outs see a line without delay
  // (the kernel's delivery, TCP's coalescing included, takes real time, not stack time).
  void Step() {
    now += 5;
    // A works first, so B can read A's bytes within the same step, while A sees B's reply in the
    // next one.
    for (End* e : {&line->a, &line->b}) {
      uint32_t before = e->m_Link.m_TxStats.m_Bytes;
      dIdeTransport_Work(&e->m_Transport, now);
      dIdeLink_Work(&e->m_Link, now);
      // The counters restart every second, at the start of a work call.
      uint32_t after = e->m_Link.m_TxStats.m_Bytes;
      // If the counter restarted, the new value itself is the amount: 900 before and 40 after
      // gives 40, where subtracting would wrap. Only zero or non-zero matters below.
      uint32_t written = after >= before ? after - before : after;
      if (written > 0) {
        // Polls the opposite end's descriptor; this waits up to 500 ms of real time and consumes
        // no bytes.
        pollfd p{e == &line->a ? line->FdB() : line->FdA(), POLLIN, 0};
        poll(&p, 1, 500);
      }
    }
  }

  // The limit is stack time: 60000 ms means at most 12000 steps. The condition is evaluated
  // repeatedly, once more after the last step, so it must have no side effects.
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
    uint64_t end = now + limitMs;
    while (now < end && !done()) Step();
    return done();
  }

  std::unique_ptr<Line> line;
  uint64_t now = 100000;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  // The i / 251 term keeps the bytes from repeating every 256: index 0 gives 0, but index 256
  // gives 0 + 1 = 1. A segment stored 256 bytes off would therefore fail the comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131u + i / 251u) & 0xFF);
  return b;
}

TEST_P(SegmentOverLine, FiftyKilobytesBothWaysWithOneLostChunk) {
  for (bool aToB : {true, false}) {
    SCOPED_TRACE(aToB ? "A to B" : "B to A");
    End& from = aToB ? line->a : line->b;
    End& to = aToB ? line->b : line->a;
    to.m_Got.clear();
    to.m_TransferAddresses.clear();
    int transfers = 0;
    uint32_t lost = 0;
    to.m_Drop = [&](End&, const ComMessage& m) {
      // The increment comes last, so only transfer steps count. Just the fifth is dropped; its
      // resend raises the count further and passes.
      if (m.type == ComMessage_Type_SegmentRequest && m.segment.size == 0 && m.segment.address > 0 && ++transfers == 5) {
        lost = m.segment.address;
        return true;
      }
      return false;
    };
    Bytes body = Pattern(50 * 1024);
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeTransport_CreateMessage(&from.m_Transport, ComMessage_Type_Ack, -1, &m), 0);
    m->dst = to.m_Device->id;
    m->network = from.m_Device->network;
    Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size()));
    dIdeTransport_SetNow(&from.m_Transport, now);
    ASSERT_EQ(dIdeDevice_SendMessage(from.m_Device, m, 1000, 0), 0);
    ASSERT_TRUE(RunUntil([&] { return !to.m_Got.empty(); }, 60000));
    ASSERT_EQ(to.m_Got.size(), 1u);
    EXPECT_TRUE(to.m_Got[0] == body);
    ASSERT_NE(lost, 0u);
    // Two arrivals of that address: the swallowed one and its repetition.
    EXPECT_EQ(std::count(to.m_TransferAddresses.begin(), to.m_TransferAddresses.end(), lost), 2);
    EXPECT_EQ(from.m_Link.m_RxStats.m_Errors + to.m_Link.m_RxStats.m_Errors, 0u);
    // The filter refers to locals of this loop pass, so it must go before they do.
    to.m_Drop = nullptr;
    ASSERT_TRUE(RunUntil(
        [&] {
          // Waits until both queues and the segment senders are empty, so the other direction
          // starts without leftovers.
          return from.m_Transport.m_Queue.m_Count == 0 && to.m_Transport.m_Queue.m_Count == 0 &&
                 from.m_Device->m_SegmentSenders.m_Count == 0;
        },
        10000));
  }
}

// The lambda supplies the test name's suffix, giving names that end in /Pty and /Tcp.
INSTANTIATE_TEST_SUITE_P(Streams, SegmentOverLine, testing::Values(Kind::Pty, Kind::Tcp),
                         [](const testing::TestParamInfo<Kind>& i) { return i.param == Kind::Pty ? "Pty" : "Tcp"; });

}  // namespace
