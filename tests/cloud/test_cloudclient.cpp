// The cloud client against a central-service stack of our own over loopback TCP, with
// simulated time: the heartbeat schedule (10 s after the first run, then every 60 s, the
// information's MD5 in each), and which heartbeat answers make it send "Data".
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloudclient.hpp"
#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/session.hpp"
#include "net/tcpclient.hpp"
#include "foundation/clock.hpp"
#include "foundation/md5.hpp"
#include "foundation/uuid.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/dide_lines.hpp"
#include "tests/support/dide_stacks.hpp"

namespace {

constexpr const char kController[] = "50469327-0000-0000-0000-020000000001";

// One received message, copied so that it outlives the ComMessage it came from. The time is the
// simulated one passed to the session, and the method text is empty when the method is not a
// string.
struct Seen {
  uint64_t m_Time;
  std::string m_Method;
  std::vector<uint8_t> m_Body;
};

// The central service's side: a stack whose device is the service's, and a session
// "Central" that records what it gets and answers each heartbeat with the next body of
// a script.
struct Central {
  dide_test::Stack m_Stack;
  TCPClient* m_Port = nullptr;
  dIdeSession* m_Session = nullptr;
  std::vector<Seen> m_Seen;
  std::vector<std::vector<uint8_t>> m_Answers;  // by heartbeat number; the last repeats
  size_t m_Heartbeats = 0;
  uint64_t m_Now = 0;

  // Static because it is bound as a plain callback; `context` brings the Central back. The message
  // is recorded before the answer is made, so a heartbeat is counted even when no response could
  // be created.
  static int Received(void* context, ComMessage* m, uint64_t now) {
    auto* self = static_cast<Central*>(context);
    Seen s{now, m->method.m_Type == ComValue_Type_STRING ? m->method.m_Value.string : "", {}};
    s.m_Body.assign(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
    self->m_Seen.push_back(s);
    if (s.m_Method == "Heartbeat" && !self->m_Answers.empty()) {
      // Heartbeat n takes answer n and the index stops at the last one: with four answers the
      // fifth heartbeat gets the fourth again. The empty() test before it keeps size() - 1 from
      // wrapping around.
      const auto& a = self->m_Answers[std::min(self->m_Heartbeats, self->m_Answers.size() - 1)];
      self->m_Heartbeats++;
      ComMessage* r = nullptr;
      if (dIdeSession_CreateResponseMessage(self->m_Session, -1, m, &r) == 0 && r != nullptr) {
        Buffer_AddBuffer(&r->body, a.data(), static_cast<uint32_t>(a.size()));
        dIdeSession_SendMessage(self->m_Session, r, 2000, 1, nullptr, nullptr);
      }
    }
    return 1;
  }

  size_t Count(const char* method) const {
    size_t n = 0;
    for (const Seen& s : m_Seen) n += s.m_Method == method;
    return n;
  }
};

class CloudClientTest : public testing::Test {
 protected:
  // The listener opens first because its port is handed to the client. The service's side can only
  // be built once the client has connected, since its port object takes over the accepted socket.
  void SetUp() override {
    ASSERT_TRUE(m_Listener.Open());
    StateMachineWorker_Reset();
    ASSERT_EQ(wBusHandler_InitializeGlobal(), 0);
    ASSERT_EQ(CloudClient_InitializeGlobal(kController, "127.0.0.1", m_Listener.m_Port), 0);
    m_Client = g_CloudClient;
    m_Info = json_pack("{s:i, s:s}", "version", 1, "name", "DUC01");
    ASSERT_EQ(CloudClient_SetInformation(m_Client, m_Info), 0);
    // The real clock is read once. Later times are this base plus a simulated offset, so how long
    // the test really takes does not move the schedule.
    SystemMonotonicMS(&m_Base);
    // The first run connects; the service accepts.
    for (int i = 0; i < 50 && m_Fd < 0; ++i) {
      // Each try passes the same base time, so waiting for the connection uses up no simulated
      // time.
      CloudClient_Work(m_Client, m_Base);
      m_Fd = m_Listener.Accept(20);
    }
    ASSERT_GE(m_Fd, 0);
    ComValue net{}, id{};
    ComValue_Parse("UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)", &net);
    ComValue_Parse("UUID(c513baf4-063a-4786-b5d7-63859641fc44)", &id);
    m_Central.m_Stack.Build(net, id);
    ComValue_Clear(&m_Central.m_Stack.m_Device->network);
    // The port is created without a connection of its own and then attached to the accepted
    // descriptor; the link below reads and writes through it.
    ASSERT_EQ(TCPClient_InitializePtr("127.0.0.1", 0, &m_Central.m_Port), 0);
    ASSERT_EQ(TCPClient_Attach(m_Central.m_Port, m_Fd), 0);
    dIdeLink_Internal_Initialize(&m_Central.m_Stack.m_Link, m_Central.m_Port, nullptr, TCPClient_PortRead,
                                 TCPClient_PortWrite, nullptr, m_Base);
    m_Central.m_Stack.BindLink();
    ComValue f{};
    ComValue_SetString(&f, "Central", 0);
    ASSERT_EQ(dIdeDevice_CreateSession(m_Central.m_Stack.m_Device, nullptr, &f, nullptr, nullptr, &m_Central.m_Session), 0);
    ComMessage_FuncOut_Bind(&m_Central.m_Session->m_FuncOut, &m_Central, nullptr, Central::Received);
  }

  // Taken down from the top: the session, the stack with its link, then the port that the link
  // reads and writes through. The client and the globals it runs on follow.
  void TearDown() override {
    if (m_Central.m_Session) dIdeSession_Dispose(m_Central.m_Session);
    m_Central.m_Stack.Dispose();
    if (m_Central.m_Port) TCPClient_DisposePtr(m_Central.m_Port);
    m_Central.m_Port = nullptr;
    CloudClient_DisposeGlobal();
    wBusHandler_DisposeGlobal();
    StateMachineWorker_Dispose();
    json_decref(m_Info);
  }

  // Simulated time from the start: both ends run at `t`, and the bytes one end wrote are
  // read by the other before time moves on.
  void Step(uint64_t t) {
    const uint64_t now = m_Base + t;
    dide_test::Stack& s = m_Central.m_Stack;
    // Several rounds at one simulated time let a message, its answer and whatever the answer sets
    // off pass between the ends before the clock moves.
    for (int round = 0; round < 3; ++round) {
      CloudClient_Work(m_Client, now);
      wBusHandler_Work(g_BusHandler, now);
      CloudClient_Work(m_Client, now);
      dIdeLink_Work(&s.m_Link, now);
      dIdeTransport_Work(&s.m_Transport, now);
      dIdeLink_Work(&s.m_Link, now);
      for (int i = 0; i < 50; ++i) {
        // Bytes are still under way while one end has read fewer than the other has written. Each
        // pass sleeps a real millisecond (poll without descriptors) and works both ends again;
        // after 50 passes it goes on regardless, so a dead connection cannot hang the test.
        bool centralBehind = s.m_Link.m_RxStats.m_Bytes < m_Client->m_Link.m_TxStats.m_Bytes;
        bool clientBehind = m_Client->m_Link.m_RxStats.m_Bytes < s.m_Link.m_TxStats.m_Bytes;
        if (!centralBehind && !clientBehind) break;
        poll(nullptr, 0, 1);
        dIdeLink_Work(&s.m_Link, now);
        CloudClient_Work(m_Client, now);
      }
    }
  }
  // Both ends of the range are run: 0 to 131000 in steps of 50 makes 2621 calls of Step.
  void Run(uint64_t from, uint64_t until, uint64_t step = 50) {
    for (uint64_t t = from; t <= until; t += step) Step(t);
  }

  // Arrival times relative to m_Base, so they compare directly with the offsets given to Run.
  std::vector<uint64_t> Times(const char* method) const {
    std::vector<uint64_t> out;
    for (const Seen& s : m_Central.m_Seen)
      if (s.m_Method == method) out.push_back(s.m_Time - m_Base);
    return out;
  }

  dide_test::TcpListener m_Listener;
  CloudClient* m_Client = nullptr;
  json_t* m_Info = nullptr;
  int m_Fd = -1;
  uint64_t m_Base = 0;
  Central m_Central;
};

TEST_F(CloudClientTest, HeartbeatsAfterTenSecondsThenEveryMinuteWithTheSameDigest) {
  m_Central.m_Answers = {{1, 0, 0}};
  // Beats are due near 10, 70 and 130 s. The latest the checks below allow for the third is 10.3 +
  // 60.2 + 60.2 = 130.7 s, and a fourth would be due only near 190 s.
  Run(0, 131000);
  const std::vector<uint64_t> beats = Times("Heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  // First one 10 s after the first run (plus the 100 ms bookkeeping grid), then 60 s apart.
  EXPECT_GE(beats[0], 10000u);
  EXPECT_LE(beats[0], 10300u);
  EXPECT_GE(beats[1] - beats[0], 59900u);
  EXPECT_LE(beats[1] - beats[0], 60200u);
  EXPECT_GE(beats[2] - beats[1], 59900u);
  EXPECT_LE(beats[2] - beats[1], 60200u);

  char* text = json_dumps(m_Info, JSON_COMPACT);
  uint8_t md5[16];
  // The digest covers the compact text without its NUL, so the expected heartbeat is 18 bytes: 1,
  // 1 and the 16 digest bytes.
  MD5_Hash(text, strlen(text), md5);
  free(text);
  std::vector<uint8_t> expected = {1, 1};
  expected.insert(expected.end(), md5, md5 + 16);
  for (const Seen& s : m_Central.m_Seen) {
    if (s.m_Method == "Heartbeat") {
      EXPECT_EQ(s.m_Body, expected);
    }
  }
  EXPECT_EQ(m_Central.Count("Data"), 0u) << "1, 0, 0 does not ask for the document";
}

TEST_F(CloudClientTest, OnlyAnAnswerOneAnyOneBringsTheDocumentOnce) {
  // Heartbeat 1: two bytes only; 2: 1, 7, 1 (wants it); 3: 1, 0, 0; 4: 1, 0, 1 again.
  m_Central.m_Answers = {{1, 0}, {1, 7, 1}, {1, 0, 0}, {1, 0, 1}};
  // Ends half a second after the second beat is due near 70 s, which leaves room for the document
  // that its answer asks for.
  Run(0, 70500);
  EXPECT_EQ(m_Central.Count("Heartbeat"), 2u);
  const std::vector<uint64_t> data = Times("Data");
  ASSERT_EQ(data.size(), 1u) << "the two-byte answer changes nothing, 1, 7, 1 sends it once";
  const std::vector<uint64_t> beats = Times("Heartbeat");
  EXPECT_LE(data[0] - beats[1], 300u) << "sent on the next bookkeeping run";
  // Goes on one step after the first run ended, so time never steps back. It covers beats three
  // and four, near 130 and 190 s; only the fourth answer asks for the document, which makes two
  // "Data" in total.
  Run(70550, 190500);
  EXPECT_EQ(m_Central.Count("Heartbeat"), 4u);
  EXPECT_EQ(m_Central.Count("Data"), 2u);

  // The document: byte 1, the compact text, its NUL.
  const Seen* d = nullptr;
  // Keeps the last match. The pointer into m_Seen stays valid because nothing runs afterwards that
  // could add to the vector.
  for (const Seen& s : m_Central.m_Seen)
    if (s.m_Method == "Data") d = &s;
  ASSERT_NE(d, nullptr);
  char* text = json_dumps(m_Info, JSON_COMPACT);
  std::vector<uint8_t> expected = {1};
  // The + 1 takes the NUL along, unlike the digest in the heartbeat, which leaves it out.
  expected.insert(expected.end(), text, text + strlen(text) + 1);
  free(text);
  EXPECT_EQ(d->m_Body, expected);
}

TEST_F(CloudClientTest, NetworksAndSessionsOpenAndCloseOnTheBusTransport) {
  ComValue id{};
  ComValue_Parse("UUID(11111111-2222-4333-8444-555555555555)", &id);
  CloudClientNetwork* n = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &id, &n), 0);
  ASSERT_NE(n->m_Device, nullptr);
  EXPECT_EQ(ComValue_Compare(&n->m_Device->id, &id), 0);
  EXPECT_EQ(ComValue_Compare(&n->m_Device->network, &m_Client->m_ControllerId), 0);
  ComValue f{}, c{};
  ComValue_SetString(&f, "Services", 0);
  ComValue_SetUInt8(&c, 0);
  CloudClientSession* s = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenServiceSession(n, "d811ca06-3763-471f-8145-76581cae2e25", &f, &c, nullptr, nullptr, &s), 0);
  EXPECT_EQ(dIdeDevice_FindSession(n->m_Device, &f, &c, nullptr), s->m_Session);
  EXPECT_EQ(n->m_Device->m_SignPolicy, CloudClient_SignPolicy);

  // Kept aside because the network is removed on the next line. No step runs after that, so the
  // transport has not yet deleted the device and its fields can still be read.
  dIdeDevice* device = n->m_Device;
  CloudClient_RemoveNetwork(n);
  EXPECT_EQ(device->m_Remove, 1) << "the transport deletes the device";
  EXPECT_EQ(device->m_Sessions.m_Count, 0u);
}

TEST(CloudClientSign, OnlyTheCentralServiceOverAnEncryptedSessionMaySign) {
  struct Case {
    const char* m_Src;
    uint8_t m_Aes, m_Rsa;
    int m_Allowed;
  };
  // The sender's id, its value type and the AES flag must all fit. The last row has the right id
  // text over AES but as a STRING, and is refused for the type alone.
  const Case cases[] = {
      {"UUID(c513baf4-063a-4786-b5d7-63859641fc44)", 1, 0, 1},
      {"UUID(c513baf4-063a-4786-b5d7-63859641fc44)", 0, 1, 0},  // RSA alone proves no sender
      {"UUID(c513baf4-063a-4786-b5d7-63859641fc44)", 0, 0, 0},  // in clear
      {"UUID(53455256-0000-0000-0000-ff2a05746b16)", 1, 0, 0},  // another service
      {"STRING(c513baf4-063a-4786-b5d7-63859641fc44)", 1, 0, 0},
  };
  for (const Case& c : cases) {
    ComMessage m{};
    ASSERT_GT(ComValue_Parse(c.m_Src, &m.src), 0);
    m.cryptography.AES_Decrypted = c.m_Aes;
    m.cryptography.RSA_Decrypted = c.m_Rsa;
    EXPECT_EQ(CloudClient_SignPolicy(nullptr, nullptr, &m), c.m_Allowed) << c.m_Src << " " << int(c.m_Aes) << int(c.m_Rsa);
  }
  // Without a message there is no sender to check, and the answer is a refusal.
  EXPECT_EQ(CloudClient_SignPolicy(nullptr, nullptr, nullptr), 0);
}

}  // namespace
