#pragma once
// Shared pieces of the field-bus tests: a pseudo-terminal pair whose one end is a
// SerialPort carrier and whose other end the test reads and writes as the far station,
// and an upper layer that records what the link hands up and offers queued messages.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dide/message.hpp"
#include "fieldbus/lines.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "foundation/buffer.hpp"
#include "foundation/serialport.hpp"

using Bytes = std::vector<uint8_t>;

// A pty pair: the slave end is the serial port under test, the master end the far side.
class PtyPair {
 public:
  PtyPair() {
    char name[128] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&m_Master, &m_Slave, name, &raw, nullptr) == 0) {
      m_Path = name;
      fcntl(m_Master, F_SETFL, fcntl(m_Master, F_GETFL) | O_NONBLOCK);
    }
  }
  ~PtyPair() {
    if (m_Master >= 0) close(m_Master);
    if (m_Slave >= 0) close(m_Slave);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return m_Path; }
  int master() const { return m_Master; }
  void Send(const Bytes& b) const { ASSERT_EQ(write(m_Master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Everything the port has written so far (waits up to `ms` for a first byte).
  Bytes Take(int ms = 200) const {
    Bytes out;
    pollfd p{m_Master, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return out;
    uint8_t buf[512];
    for (;;) {
      ssize_t n = read(m_Master, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      if (poll(&p, 1, 20) <= 0) break;
    }
    return out;
  }

 private:
  int m_Master = -1;
  int m_Slave = -1;  // held open so the slave end never sees a hang-up
  std::string m_Path;
};

// A serial carrier line over a SerialPort record (what SerialCarrier offers).
struct SerialCarrierFixture {
  SerialPort m_Port{};
  LogicsCarrierLine m_Line{};
  SerialCarrierFixture(const std::string& path, int baud) {
    SerialPort_Initialize(&m_Port, path.c_str(), baud, 'n', 8, 1);
    m_Line = SerialCarrier_Line(&m_Port);
  }
  ~SerialCarrierFixture() { SerialPort_Dispose(&m_Port); }
};

// What the layer above a link sees and sends.
struct RecordedMessage {
  uint32_t type;
  ComValue id, src, dst, method, channel;
  uint32_t proto;
  Bytes body;
};

struct TestUpper {
  std::vector<RecordedMessage> m_Received;
  struct Outgoing {
    uint32_t type;
    ComValue dst, method, id;
    uint64_t timeout;
    Bytes body;
    uint32_t proto = ComMessage_ProtoType_MODBUS;
  };
  std::deque<Outgoing> m_Queue;
  int m_NextCalls = 0;

  static int Next(void* context, ComMessage* m, uint64_t) {
    auto* u = static_cast<TestUpper*>(context);
    ++u->m_NextCalls;
    if (u->m_Queue.empty()) return 0;
    Outgoing o = u->m_Queue.front();
    u->m_Queue.pop_front();
    m->type = o.type;
    m->proto = o.proto;
    m->dst = o.dst;
    m->method = o.method;
    m->id = o.id;
    m->timeout = o.timeout;
    for (uint8_t b : o.body) Buffer_AddUInt8(&m->body, b);
    return 1;
  }
  static int Received(void* context, ComMessage* m, uint64_t) {
    auto* u = static_cast<TestUpper*>(context);
    RecordedMessage r{};
    r.type = m->type;
    r.id = m->id;
    r.src = m->src;
    r.dst = m->dst;
    r.method = m->method;
    r.channel = m->channel;
    r.proto = m->proto;
    r.body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
    u->m_Received.push_back(r);
    return 1;
  }
  ComMessage_FuncOut Binding() {
    ComMessage_FuncOut f{};
    ComMessage_FuncOut_Bind(&f, this, Next, Received);
    return f;
  }
  static ComValue UI8(uint8_t v) {
    ComValue c{};
    ComValue_SetUInt8(&c, v);
    return c;
  }
  static ComValue UI16(uint16_t v) {
    ComValue c{};
    ComValue_SetUInt16(&c, v);
    return c;
  }
  void Request(uint8_t slave, uint8_t function, const Bytes& body, uint16_t id, uint64_t timeout = 0) {
    m_Queue.push_back({ComMessage_Type_Request, UI8(slave), UI8(function), UI16(id), timeout, body});
  }
  size_t CountOf(uint32_t type) const {
    size_t n = 0;
    for (const auto& r : m_Received) n += r.type == type;
    return n;
  }
};
