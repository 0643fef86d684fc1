// The Modbus RTU link against independent Modbus implementations on a socat pty pair:
// a libmodbus RTU slave answering our requests, and mbpoll polling our link as master.
// Real time here (the peers have their own timing); every wait is bounded.

#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "fieldbus/modbusrtu.hpp"
#include "fieldbus_fixture.hpp"
#include "tests/support/modbus_peers.hpp"
#include "foundation/clock.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace {

uint64_t NowMs() { return SystemMonotonicMS(nullptr); }

class ModbusPeers : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.Create("/tmp/kivo-modbus-"));
    m_Pair = std::make_unique<SocatPair>(m_Dir.Path());
    ASSERT_TRUE(m_Pair->ok()) << "socat did not make the pty pair";
  }
  void TearDown() override { m_Dir.Remove(); }

  void StartLink(const std::string& path) {
    m_Carrier = std::make_unique<SerialCarrierFixture>(path, GetParam());
    ModbusRTU_Initialize(&m_Link, nullptr);
    m_Link.m_Carrier = m_Carrier->m_Line;
    m_Link.m_Upper = m_Upper.Binding();
  }
  // Steps the link until `done` holds or `ms` pass; each pass may run the test's upper layer.
  bool StepUntil(const std::function<bool()>& done, uint64_t ms, const std::function<void()>& each = {}) {
    const uint64_t end = NowMs() + ms;
    while (NowMs() < end) {
      ModbusRTU_Step(&m_Link, NowMs());
      if (each) each();
      if (done()) return true;
      usleep(100);
    }
    return false;
  }
  // Sends one request and waits for its Response (or the time-out). The response or null.
  const RecordedMessage* Transact(uint8_t slave, uint8_t function, const Bytes& body, uint64_t timeout = 500) {
    const size_t before = m_Upper.CountOf(ComMessage_Type_Response);
    m_Upper.Request(slave, function, body, ++m_Id, timeout);
    bool got = StepUntil([&] { return m_Upper.CountOf(ComMessage_Type_Response) > before; }, timeout + 300);
    if (!got) return nullptr;
    for (auto it = m_Upper.m_Received.rbegin(); it != m_Upper.m_Received.rend(); ++it)
      if (it->type == ComMessage_Type_Response) return &*it;
    return nullptr;
  }

  TestTempDir m_Dir;
  std::unique_ptr<SocatPair> m_Pair;
  std::unique_ptr<SerialCarrierFixture> m_Carrier;
  ModbusRTU m_Link{};
  TestUpper m_Upper;
  uint16_t m_Id = 0;
};

TEST_P(ModbusPeers, OurLinkAsMasterOfALibmodbusSlave) {
  LibmodbusSlave slave(m_Pair->m_A, GetParam());
  ASSERT_TRUE(slave.ok());
  StartLink(m_Pair->m_B);

  // Read holding registers 2..4.
  const RecordedMessage* r = Transact(1, 0x03, {0x00, 0x02, 0x00, 0x03});
  ASSERT_TRUE(r) << "no answer to read holding registers";
  EXPECT_EQ(r->src.m_Value.ui8, 1);
  EXPECT_EQ(r->method.m_Value.ui8, 0x03);
  EXPECT_EQ(r->body, (Bytes{0x06, 0x10, 0x02, 0x10, 0x03, 0x10, 0x04}));
  EXPECT_EQ(r->id.m_Value.ui16, m_Id);

  // Read coils 0..7: 1 0 0 1 0 0 1 0 -> 0b01001001.
  r = Transact(1, 0x01, {0x00, 0x00, 0x00, 0x08});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, (Bytes{0x01, 0x49}));

  // Write single register 5 = 0xBEEF; the slave's table holds it and echoes the request.
  r = Transact(1, 0x06, {0x00, 0x05, 0xBE, 0xEF});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, (Bytes{0x00, 0x05, 0xBE, 0xEF}));
  EXPECT_EQ(slave.Register(5), 0xBEEF);

  // Write multiple registers 10..11.
  r = Transact(1, 0x10, {0x00, 0x0A, 0x00, 0x02, 0x04, 0x00, 0x2A, 0xFF, 0xFE});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, (Bytes{0x00, 0x0A, 0x00, 0x02}));
  EXPECT_EQ(slave.Register(10), 0x002A);
  EXPECT_EQ(slave.Register(11), 0xFFFE);

  // An address past the table: exception 2 (illegal data address) with the function's high bit.
  r = Transact(1, 0x03, {0x00, 0x40, 0x00, 0x01});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method.m_Value.ui8, 0x83);
  EXPECT_EQ(r->body, (Bytes{0x02}));

  // An absent slave: no answer within the time-out, and the next requests still go out.
  // A libmodbus slave on a shared line takes the frame after a request for another slave
  // as that slave's reply and ignores it, so the first request after the time-out goes out
  // unanswered; the one after it is served.
  EXPECT_EQ(Transact(9, 0x03, {0x00, 0x00, 0x00, 0x01}, 300), nullptr);
  EXPECT_EQ(Transact(1, 0x03, {0x00, 0x00, 0x00, 0x01}, 300), nullptr);
  EXPECT_EQ(m_Link.m_PendingId, 0) << "the unanswered request was given up";
  r = Transact(1, 0x03, {0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(r) << "the request after the time-outs";
  EXPECT_EQ(r->body, (Bytes{0x02, 0x10, 0x00}));
}

// mbpoll polls our link; our upper layer answers the requests the link hands up.
TEST_P(ModbusPeers, MbpollPollsOurLinkAsSlave) {
  StartLink(m_Pair->m_B);
  const std::string out = m_Dir.Path() + "/mbpoll.txt";
  const std::string baud = std::to_string(GetParam());
  const char* argv[] = {"mbpoll", "-m", "rtu", "-b", baud.c_str(), "-P", "none", "-a", "7", "-t", "4",
                        "-r", "3", "-c", "2", "-1", "-o", "2", m_Pair->m_A.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "mbpoll", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  size_t answered = 0;
  int status = -1;
  bool ended = StepUntil(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, 8000,
      [&] {
        for (; answered < m_Upper.m_Received.size(); ++answered) {
          const RecordedMessage& q = m_Upper.m_Received[answered];
          if (q.type != ComMessage_Type_Request) continue;
          // The frame came up with its destination and function.
          EXPECT_EQ(q.dst.m_Value.ui8, 7);
          EXPECT_EQ(q.method.m_Value.ui8, 3);
          EXPECT_EQ(q.body, (Bytes{0x00, 0x02, 0x00, 0x02}));  // reference 3 is address 2
          m_Upper.m_Queue.push_back({ComMessage_Type_Response, TestUpper::UI8(7), TestUpper::UI8(3), q.id, 0,
                                     Bytes{0x04, 0x12, 0x34, 0xFF, 0x9C}});
        }
      });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  ASSERT_TRUE(ended) << text.str();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_NE(text.str().find("[3]: \t4660"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[4]: \t65436 (-100)"), std::string::npos) << text.str();
}

INSTANTIATE_TEST_SUITE_P(Baud, ModbusPeers, ::testing::Values(9600, 115200));

}  // namespace
