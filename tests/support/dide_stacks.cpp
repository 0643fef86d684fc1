#include "tests/support/dide_stacks.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "dide/serial_link.hpp"

namespace dide_test {

namespace {

int FilterNext(void* c, ComMessage* m, uint64_t now) {
  return dIdeTransport_NextMessage(&static_cast<Stack*>(c)->m_Transport, m, now);
}

// The arrival is logged before the filter runs, so m_Arrivals also holds dropped messages, with
// the values they had before the filter altered them. A drop returns 1 without calling the
// transport.
int FilterReceived(void* c, ComMessage* m, uint64_t now) {
  auto* s = static_cast<Stack*>(c);
  s->m_Arrivals.push_back(Arrival{m->type, m->segment.address, m->segment.size,
                                  m->body.m_Buffer != nullptr ? m->body.m_BytesLeft : 0, now, m->dst});
  if (s->m_Filter && s->m_Filter(m, now)) return 1;
  return dIdeTransport_MessageReceived(&s->m_Transport, m, now);
}

void WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  poll(&p, 1, ms);
}

}  // namespace

void Stack::Build(const ComValue& network, const ComValue& id) {
  dIdeTransport_Initialize(&m_Transport);
  dIdeNetwork_Initialize(&m_Network);
  m_Network.m_RequestState = 0;  // no identifier dialogue between two test stacks
  ComMessage_FuncOut_Bind(&m_Network.m_FuncOut, this, FilterNext, FilterReceived);
  ComMessage_FuncIn_Bind(&m_Network.m_FuncIn, &m_Link, dIdeLink_GetMaxSize);
  ComMessage_FuncIn_Bind(&m_Transport.m_FuncIn, &m_Network, dIdeNetwork_GetMaxSize);
  dIdeTransport_SetNow(&m_Transport, 0);
  dIdeTransport_CreateDevice(&m_Transport, &network, &id, &m_Device);
}

void Stack::BindLink() {
  dIdeNetwork_BindLink(&m_Network, &m_Link);
}

void Stack::Dispose() {
  dIdeTransport_Dispose(&m_Transport);
  dIdeNetwork_Dispose(&m_Network);
}

const char* LineKindName(LineKind kind) { return kind == LineKind::Pty ? "Pty" : "Tcp"; }

StackPair::StackPair(LineKind kind, const ComValue& network, const ComValue& idA, const ComValue& idB)
    : m_Kind(kind) {
  m_A.Build(network, idA);
  m_B.Build(network, idB);
  if (kind == LineKind::Pty) {
    m_Pty = std::make_unique<PtyLine>();
    if (!m_Pty->Open()) return;
    dIdeLink_Internal_InitializeSerial(&m_A.m_Link, &m_Pty->m_Serial, 0);
    dIdeLink_Internal_Initialize(&m_B.m_Link, &m_Pty->m_MasterPort, nullptr, FdPort_Read, FdPort_Write, nullptr, 0);
    m_A.BindLink();
    m_B.BindLink();
    dIdeLink_Work(&m_A.m_Link, 0);  // opens the serial port
    m_Ready = m_A.m_Link.m_Connected == 1;
    return;
  }
  m_Listener = std::make_unique<TcpListener>();
  if (!m_Listener->Open()) return;
  if (TCPClient_InitializePtr("127.0.0.1", m_Listener->m_Port, &m_PortA) != 0) return;
  dIdeLink_Internal_Initialize(&m_A.m_Link, m_PortA, TCPClient_PortConnect, TCPClient_PortRead, TCPClient_PortWrite,
                               TCPClient_PortDisconnect, 0);
  m_A.BindLink();
  for (int i = 0; i < 200 && !m_A.m_Link.m_Connected; ++i) {
    dIdeLink_Work(&m_A.m_Link, 0);
    if (!m_A.m_Link.m_Connected) poll(nullptr, 0, 1);
  }
  if (!m_A.m_Link.m_Connected) return;
  int fd = m_Listener->Accept(1000);
  if (fd < 0) return;
  // The accepting side is a TCP client too (it sets TCP_NODELAY on the accepted socket).
  if (TCPClient_InitializePtr("127.0.0.1", 0, &m_PortB) != 0 || TCPClient_Attach(m_PortB, fd) != 0) {
    close(fd);
    return;
  }
  dIdeLink_Internal_Initialize(&m_B.m_Link, m_PortB, nullptr, TCPClient_PortRead, TCPClient_PortWrite, nullptr, 0);
  m_B.BindLink();
  m_Ready = true;
}

StackPair::~StackPair() {
  m_A.Dispose();
  m_B.Dispose();
  if (m_PortA) TCPClient_DisposePtr(m_PortA);
  if (m_PortB) TCPClient_DisposePtr(m_PortB);
}

int StackPair::FdA() const {
  return m_Kind == LineKind::Pty ? m_Pty->m_Serial.m_Descriptor : (m_PortA && m_PortA->m_Socket ? m_PortA->m_Socket->m_Fd : -1);
}

int StackPair::FdB() const { return m_Kind == LineKind::Pty ? m_Pty->m_Master : (m_PortB && m_PortB->m_Socket ? m_PortB->m_Socket->m_Fd : -1); }

void StackPair::Step(uint64_t now) {
  for (int i = 0; i < 4; ++i) {
    dIdeLink_Work(&m_A.m_Link, now);
    dIdeLink_Work(&m_B.m_Link, now);
  }
  dIdeTransport_Work(&m_A.m_Transport, now);
  dIdeTransport_Work(&m_B.m_Transport, now);
  // What one end wrote is read by the other before time moves on.
  for (int i = 0; i < 200; ++i) {
    // Byte totals show who lags: if B has sent 120 bytes and A has counted 100, A waits and reads
    // until the other 20 are in. Working a link may also write, so both flags are taken afresh
    // each round. The limit of 200 rounds, with at most 50 ms per lagging end, keeps missing bytes
    // from hanging the test.
    bool aBehind = m_A.m_Link.m_RxStats.m_Bytes < m_B.m_Link.m_TxStats.m_Bytes;
    bool bBehind = m_B.m_Link.m_RxStats.m_Bytes < m_A.m_Link.m_TxStats.m_Bytes;
    if (!aBehind && !bBehind) break;
    if (aBehind) {
      WaitReadable(FdA(), 50);
      dIdeLink_Work(&m_A.m_Link, now);
    }
    if (bBehind) {
      WaitReadable(FdB(), 50);
      dIdeLink_Work(&m_B.m_Link, now);
    }
  }
}

void StackPair::Run(uint64_t from, uint64_t until, uint64_t step) {
  for (uint64_t t = from; t <= until; t += step) Step(t);
}

// The condition is asked only after a step. On a timeout the result lies past the limit: from 0
// with limit 12 and step 5, steps run at 0, 5 and 10, and 15 is returned.
uint64_t StackPair::RunUntil(uint64_t from, uint64_t limit, const std::function<bool()>& done, uint64_t step) {
  uint64_t t = from;
  for (; t <= limit; t += step) {
    Step(t);
    if (done()) break;
  }
  return t;
}

}  // namespace dide_test
