/*
 * Lets a test run a link over a real pty or loopback socket and judge from outside what crosses
 * it. Frames are built and decoded here with a bitwise checksum, so the expected bytes do not come
 * from the code under test. A tap sits between the link and its port and forwards calls with the
 * port's saved context, while a recorder stands above the link as source and sink of bodies. Bytes
 * seen on the wire go into an observer, which finds the frames in them again.
 */
#include "tests/support/dide_lines.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace dide_test {

// Characters that are not hex digits are skipped wherever they stand, even between the two digits
// of a byte. An odd last digit is dropped: "aa 0" gives the single byte 0xAA.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The first digit is the high half: 'a' then 'b' gives 10 * 16 + 11 = 171, which is 0xAB.
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The longest piece is a space, two digits and the terminator, which just fills b.
    std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", bytes[i]);
    s += b;
  }
  return s;
}

// Works low bit first, so 0x8408 is the polynomial 0x1021 with its bits reversed. With n = 0 the
// start value and the final inversion cancel and the result is 0.
uint16_t ReferenceCrc(const uint8_t* data, size_t n) {
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
  }
  return static_cast<uint16_t>(c ^ 0xFFFF);
}

// Type, 16-bit length and header checksum go out high byte first. A 300-byte body has length bytes
// 01 2C and makes a frame of 5 + 300 + 2 = 307 bytes; an empty body has no second checksum, so its
// frame is 5 bytes. The body must not exceed 65535 bytes.
Bytes ReferenceFrame(uint8_t type, const Bytes& body) {
  Bytes f = {type, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size() & 0xFF)};
  uint16_t h = ReferenceCrc(f.data(), 3);
  f.push_back(static_cast<uint8_t>(h >> 8));
  f.push_back(static_cast<uint8_t>(h & 0xFF));
  if (!body.empty()) {
    f.insert(f.end(), body.begin(), body.end());
    uint16_t c = ReferenceCrc(body.data(), body.size());
    f.push_back(static_cast<uint8_t>(c >> 8));
    f.push_back(static_cast<uint8_t>(c & 0xFF));
  }
  return f;
}

// Input may be split anywhere: an incomplete tail stays in m_Pending and is tried again on the
// next call.
void WireObserver::Feed(const uint8_t* data, size_t n, uint64_t now) {
  m_Pending.insert(m_Pending.end(), data, data + n);
  size_t pos = 0;
  while (m_Pending.size() - pos >= 5) {
    const uint8_t* p = m_Pending.data() + pos;
    uint16_t len = static_cast<uint16_t>((p[1] << 8) | p[2]);
    bool typeOk = p[0] == 0xFF || p[0] == 0xAA || p[0] == 0xAB || p[0] == 0xAC;
    if (!typeOk || ReferenceCrc(p, 3) != ((p[3] << 8) | p[4])) {
      // Step on by a single byte, so that a frame starting right after stray bytes is still found.
      ++m_Junk;
      ++pos;
      continue;
    }
    size_t total = 5 + len + (len ? 2 : 0);
    if (m_Pending.size() - pos < total) break;
    if (len && ReferenceCrc(p + 5, len) != ((p[5 + len] << 8) | p[6 + len])) {
      // The length came from a frame that failed its check, so it is not used to skip ahead; a
      // good frame may begin inside these bytes.
      ++m_Junk;
      ++pos;
      continue;
    }
    // The time is that of the call that completed the frame, not of its first byte.
    m_Frames.push_back(WireFrame{p[0], Bytes(p + 5, p + 5 + len), now});
    pos += total;
  }
  m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<long>(pos));
}

size_t WireObserver::Count(uint8_t type) const {
  size_t n = 0;
  for (const WireFrame& f : m_Frames) n += f.m_Type == type;
  return n;
}

void Recorder::Bind(dIdeLink* link) {
  ComMessage_FuncOut_Bind(&link->m_FuncOut, this, Recorder_Next, Recorder_Received);
}

// Returns 1 with a body, 0 when the queue is empty and -1 when the body cannot be added. The entry
// is popped only after the add succeeded, so a failed one is offered again.
int Recorder_Next(void* context, ComMessage* message, uint64_t) {
  auto* r = static_cast<Recorder*>(context);
  r->m_NextCalls++;
  if (r->m_Outgoing.empty()) return 0;
  Bytes body = r->m_Outgoing.front();
  if (Buffer_AddBuffer(&message->body, body.data(), static_cast<uint32_t>(body.size())) != 0) return -1;
  r->m_Outgoing.pop_front();
  return 1;
}

int Recorder_Received(void* context, ComMessage* message, uint64_t now) {
  auto* r = static_cast<Recorder*>(context);
  const Buffer& b = message->body;
  r->m_Received.emplace_back(b.m_ReadPtr, b.m_ReadPtr + b.m_BytesLeft);
  r->m_ReceivedAt.push_back(now);
  // The test picks this value, to see how the link reacts to each answer from above.
  return r->m_ReceivedResult;
}

namespace {

int TapConnect(void* c) {
  auto* t = static_cast<PortTap*>(c);
  t->m_Connects++;
  return t->m_Connect ? t->m_Connect(t->m_Context) : 0;
}
int TapRead(void* c, uint8_t* b, int n) {
  auto* t = static_cast<PortTap*>(c);
  return t->m_Read(t->m_Context, b, n);
}
// Both limits apply, the smaller one winning: with n = 25, m_WriteLimit = 10 and m_Budget = 4 the
// port is offered 4 bytes. If it takes them the budget is 0, and later calls return 0 without
// reaching the port.
int TapWrite(void* c, const uint8_t* d, int n) {
  auto* t = static_cast<PortTap*>(c);
  if (t->m_Budget == 0) return 0;
  if (t->m_WriteLimit > 0 && n > t->m_WriteLimit) n = t->m_WriteLimit;
  if (t->m_Budget > 0 && n > t->m_Budget) n = t->m_Budget;
  int w = t->m_Write(t->m_Context, d, n);
  if (w > 0) {
    t->m_Writes.emplace_back(d, d + w);
    // Only a positive budget is used up; the default of -1 stays as it is and means no limit.
    if (t->m_Budget > 0) t->m_Budget -= w;
  }
  return w;
}
int TapDisconnect(void* c) {
  auto* t = static_cast<PortTap*>(c);
  t->m_Disconnects++;
  return t->m_Disconnect ? t->m_Disconnect(t->m_Context) : 0;
}

}  // namespace

// Call once per tap: a second call on the same link would save the tap's own functions and
// context, and each forwarded call would then recurse. The link keeps a pointer to the tap, so the
// tap must stay in place while the link is used.
void PortTap::Install(dIdeLink* link) {
  m_Context = link->m_PortContext;
  m_Connect = link->m_Connect;
  m_Read = link->m_Read;
  m_Write = link->m_Write;
  m_Disconnect = link->m_Disconnect;
  link->m_PortContext = this;
  // An absent connect or disconnect stays null, so the link still sees a port without one.
  if (link->m_Connect) link->m_Connect = TapConnect;
  link->m_Read = TapRead;
  link->m_Write = TapWrite;
  if (link->m_Disconnect) link->m_Disconnect = TapDisconnect;
}

int FdPort_Read(void* context, uint8_t* buffer, int capacity) {
  auto* p = static_cast<FdPort*>(context);
  ssize_t n = read(p->m_Fd, buffer, static_cast<size_t>(capacity));
  // EAGAIN and EINTR mean "nothing now" and become 0, which leaves -1 for real errors.
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  return static_cast<int>(n);
}

int FdPort_Write(void* context, const uint8_t* data, int length) {
  auto* p = static_cast<FdPort*>(context);
  ssize_t n = write(p->m_Fd, data, static_cast<size_t>(length));
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  return static_cast<int>(n);
}

// Waits up to 20 ms for the first bytes, then stops once the line has been quiet for 2 ms. New
// bytes are appended; what out already held is kept.
size_t FdPort_Drain(FdPort* port, Bytes* out) {
  size_t total = 0;
  uint8_t buf[512];
  // Give bytes already written by the other side a moment to cross the kernel.
  pollfd pfd{port->m_Fd, POLLIN, 0};
  if (poll(&pfd, 1, 20) <= 0) return 0;
  for (;;) {
    ssize_t n = read(port->m_Fd, buf, sizeof(buf));
    if (n <= 0) break;
    out->insert(out->end(), buf, buf + n);
    total += static_cast<size_t>(n);
    if (poll(&pfd, 1, 2) <= 0) break;
  }
  return total;
}

// Each try that writes nothing waits up to 5 ms for room, so 1000 tries end after about 5 seconds
// at worst. On false, part of the data may already be sent.
bool FdPort_WriteAll(FdPort* port, const Bytes& bytes) {
  size_t off = 0;
  for (int tries = 0; off < bytes.size() && tries < 1000; ++tries) {
    ssize_t n = write(port->m_Fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else {
      pollfd pfd{port->m_Fd, POLLOUT, 0};
      poll(&pfd, 1, 5);
    }
  }
  return off == bytes.size();
}

bool PtyLine::Open() {
  char name[256] = {};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  // Raw from the start, so nothing written before the SerialPort opens is echoed.
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // Stored before the serial port is set up, so the destructor closes both descriptors even if
  // that last step fails.
  m_Master = master;
  m_SlaveKeep = slave;
  m_SlavePath = name;
  m_MasterPort.m_Fd = master;
  return SerialPort_Initialize(&m_Serial, name, 115200, 'n', 8, 1) == 0;
}

PtyLine::~PtyLine() {
  SerialPort_Dispose(&m_Serial);
  if (m_SlaveKeep >= 0) close(m_SlaveKeep);
  if (m_Master >= 0) close(m_Master);
}

bool TcpListener::Open() {
  m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_Fd < 0) return false;
  int one = 1;
  setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free one; getsockname below reads back which.
  a.sin_port = 0;
  if (bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  if (listen(m_Fd, 4) != 0) return false;
  socklen_t len = sizeof(a);
  getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
  m_Port = ntohs(a.sin_port);
  return true;
}

int TcpListener::Accept(int waitMs) {
  pollfd pfd{m_Fd, POLLIN, 0};
  if (poll(&pfd, 1, waitMs) <= 0) return -1;
  // Linux does not pass the listener's flags on to accepted sockets, so they are requested here.
  // The caller owns the descriptor and closes it.
  return accept4(m_Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

TcpListener::~TcpListener() {
  if (m_Fd >= 0) close(m_Fd);
}

void SettleIo() {
  // Loopback and pty bytes cross the kernel asynchronously; a millisecond is plenty.
  poll(nullptr, 0, 2);
}

}  // namespace dide_test
