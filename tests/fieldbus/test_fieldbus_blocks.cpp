// The field-bus blocks inside an application: a serial carrier feeding a Modbus RTU link
// and a dIde data link with the network block on top, each on a real pseudo-terminal, and
// the ASCII link's gathering as the block gives it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "dide/link.hpp"
#include "dide/network.hpp"
#include "fieldbus/asciidatalink.hpp"
#include "fieldbus/didedatalink.hpp"
#include "fieldbus/didenetworkblock.hpp"
#include "fieldbus/library.hpp"
#include "fieldbus/modbus_crc.hpp"
#include "fieldbus/modbusrtu.hpp"
#include "fieldbus/serialcarrier.hpp"
#include "fieldbus_fixture.hpp"
#include "foundation/clock.hpp"
#include "foundation/comid.hpp"
#include "logic/engine/factory.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/blocks_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using blocks_test::BlockRig;
using blocks_test::TempBase;

// Builds the application document: block 1 is the serial carrier at 9600 baud and block 2 the link
// under test, with its "Carrier" input tied to block 1. Further blocks go into `extra`, which has
// to begin with a comma because it is pasted in straight after block 2.
std::string CarrierAndLink(const std::string& port, uint32_t linkType, const std::string& linkConstants,
                           const std::string& extra = "") {
  return "[{\"id\":1,\"type\":1101,\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000001\",\"constant\":{\"Port\":\"" +
         port + "\",\"Baud\":9600}},{\"id\":2,\"type\":" + std::to_string(linkType) +
         ",\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000002\",\"constant\":" + linkConstants +
         ",\"input\":[{\"type\":\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":1}]}" + extra +
         "]";
}

// The cast is unchecked, so T has to be the instance type of the block with this id. A missing
// block gives null, which the tests assert on before they use the pointer.
template <class T>
T* Instance(const BlockRig& rig, uint32_t id) {
  LogicsBlock* b = rig.block(id);
  return b ? static_cast<T*>(b->m_Instance) : nullptr;
}

class FieldbusBlocks : public ::testing::Test {
 protected:
  // The block types have to be registered before a rig loads a document that names them by number.
  void SetUp() override { LogicsFieldbus_Register(); }
  TempBase m_Base;
};

TEST_F(FieldbusBlocks, TheFactoryKnowsThemWithTheirLines) {
  const uint32_t types[] = {1101, 1102, 1111, 1112, 1113, 1114, 1115, 1121, 9001};
  for (uint32_t t : types) EXPECT_TRUE(LogicsFactory_Find(t)) << t;
  // An empty "Port" does not keep the carrier from loading; it shows only when the port is opened.
  BlockRig rig(m_Base, CarrierAndLink("", 1115, "{}").c_str());
  ASSERT_TRUE(rig.loaded(1) && rig.loaded(2));
  EXPECT_TRUE(rig.HasOutput("CARRIER_LINE", "Carrier", 1));
  EXPECT_FALSE(rig.HasOutput("NETWORK_LINE", "Carrier", 1));  // kind and name must both match
  EXPECT_TRUE(rig.HasOutput("NETWORK_LINE", "Network", 2));
  EXPECT_TRUE(rig.HasOutput("BOOL", "Error", 2));
}

TEST_F(FieldbusBlocks, ModbusChannelConstant) {
  struct Case {
    const char* channel;
    const char* logged;
    uint8_t type;
  };
  const Case cases[] = {
      {"\"UI16(7)\"", "Modbus: Logics_ModbusRTU/ChannelID: UI16(7)", ComValue_Type_UI16},
      {"\"bogus\"", "Modbus: Logics_ModbusRTU: ComValue_Parse Channel (bogus) failed! Errorcode: -2",
       ComValue_Type_UI8},
      {"\"NONE()\"", "Modbus: Logics_ModbusRTU/ChannelID: NONE()", ComValue_Type_UI8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    LogCapture_Start();
    BlockRig rig(m_Base, CarrierAndLink("", 1115, std::string("{\"Channel\":") + c.channel + "}").c_str());
    std::string out = LogCapture_Stop();
    ASSERT_TRUE(rig.loaded(2));
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_NE(out.find("ModbusRTU_Initialize: "), std::string::npos);
    EXPECT_EQ(Instance<LogicsModbusRTU>(rig, 2)->m_Link.m_Channel.m_Type, c.type);
  }
}

TEST_F(FieldbusBlocks, ACarrierWithoutPortFailsItsFirstOpen) {
  BlockRig rig(m_Base, CarrierAndLink("", 1115, "{}").c_str());
  auto* link = Instance<LogicsModbusRTU>(rig, 2);
  ASSERT_TRUE(link);
  rig.Work(1.0);
  ASSERT_TRUE(link->m_Task) << "the first cycle with a carrier starts the link's task";
  LogCapture_Start();
  for (uint64_t now = 0; now < 20; ++now) ModbusRTU_Step(&link->m_Link, now);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("Opening of the serialport \"\" failed!"), std::string::npos) << out;
  EXPECT_EQ(link->m_Link.m_TaskState, 1);
}

TEST_F(FieldbusBlocks, ModbusRequestThroughTheBlocksOnAPty) {
  PtyPair pty;
  ASSERT_FALSE(pty.path().empty());
  auto owned = std::make_unique<BlockRig>(m_Base, CarrierAndLink(pty.path(), 1115, "{}").c_str());
  BlockRig& rig = *owned;
  auto* link = Instance<LogicsModbusRTU>(rig, 2);
  ASSERT_TRUE(link);
  // An upper layer attached to the "Network" line is picked up at the next cycle, and the
  // link publishes itself and its size on the line.
  auto* line = static_cast<LogicsNetworkLine*>(nullptr);
  void* out = nullptr;
  LogicsBlock* b = rig.block(2);
  ASSERT_EQ(b->m_GetOutputPtr(b->m_Instance, "NETWORK_LINE", "Network", &out), 1);
  line = static_cast<LogicsNetworkLine*>(out);
  TestUpper upper;
  line->m_Upper = upper.Binding();
  rig.Work(1.0);
  ASSERT_EQ(line->m_Lower.GetMaxSize(line->m_Lower.m_Context, nullptr), 255);
  upper.Request(0x02, 0x04, {0x00, 0x10, 0x00, 0x01}, 5, 200);
  uint64_t now = 1000;
  for (int i = 0; i < 100; ++i, ++now) ModbusRTU_Step(&link->m_Link, now);
  Bytes expected = {0x02, 0x04, 0x00, 0x10, 0x00, 0x01};
  uint16_t crc = ModbusRTU_CRC(expected.data(), expected.size());
  expected.push_back(static_cast<uint8_t>(crc & 0xFF));
  expected.push_back(static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(pty.Take(), expected);
  Bytes answer = {0x02, 0x04, 0x02, 0x01, 0x02};
  crc = ModbusRTU_CRC(answer.data(), answer.size());
  answer.push_back(static_cast<uint8_t>(crc & 0xFF));
  answer.push_back(static_cast<uint8_t>(crc >> 8));
  pty.Send(answer);
  for (int i = 0; i < 100; ++i, ++now) ModbusRTU_Step(&link->m_Link, now);
  ASSERT_EQ(upper.CountOf(ComMessage_Type_Response), 1u);
  // Disposing the application marks the link's task for removal.
  StateMachineTask* task = link->m_Task;
  LogCapture_Start();
  owned.reset();
  std::string log = LogCapture_Stop();
  EXPECT_EQ(task->m_Dispose, 1);
  EXPECT_NE(log.find("ModbusRTU_Dispose: "), std::string::npos);
}

// Our SerialCarrier -> dIdeDataLink -> dIdeNetwork blocks against a second stack (link and
// network layer) on the other end of the pty: the identifier dialogue runs both ways.
// Runs our blocks (2 = dIdeDataLink, 3 = dIdeNetwork) against a far station, a link and a
// network layer with identifiers of its own, on the far end `farFd` of the carrier's
// stream, until the network block has taken the far side's identifiers (at most 5 s).
void ExpectIdentifierDialogue(BlockRig& rig, int farFd) {
  auto* dl = Instance<LogicsdIdeDataLink>(rig, 2);
  auto* nb = Instance<LogicsdIdeNetworkBlock>(rig, 3);
  ASSERT_TRUE(dl && nb && nb->m_Net);
  struct Far {
    int fd;
    static int Read(void* c, uint8_t* b, int n) {
      ssize_t r = read(static_cast<Far*>(c)->fd, b, static_cast<size_t>(n));
      return r < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(r);
    }
    static int Write(void* c, const uint8_t* b, int n) {
      ssize_t r = write(static_cast<Far*>(c)->fd, b, static_cast<size_t>(n));
      return r < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(r);
    }
  } far{farFd};
  ComValue farNetwork{};
  ComID farDevice{};
  ASSERT_GT(ComValue_Parse("UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)", &farNetwork), 0);
  ASSERT_EQ(ComID_Parse("50469327-0001-0203-0004-0a0b0c0d0e0f", &farDevice), 1);
  dIdeNetwork_SetDeviceIdentity(&farNetwork, &farDevice);
  LogCapture_Start();
  dIdeNetwork farNet{};
  dIdeNetwork_Initialize(&farNet);
  farNet.m_RequestState = 0;  // the far side only answers
  dIdeLink farLink{};
  const uint64_t start = SystemMonotonicMS(nullptr);
  dIdeLink_Internal_Initialize(&farLink, &far, nullptr, Far::Read, Far::Write, nullptr, start);
  dIdeNetwork_BindLink(&farNet, &farLink);

  // Both stacks on the monotonic clock (the block's link took its start from it), for at
  // most 5 s: the blocks' cycle binds the layers, the link task and the far link move frames.
  bool learned = false;
  for (uint64_t now = start; now < start + 5000 && !learned; now = SystemMonotonicMS(nullptr)) {
    rig.Work(static_cast<double>(now) / 1000.0);
    dIdeLink_Work(&dl->m_Link, now);
    dIdeLink_Work(&farLink, now);
    learned = ComValue_Compare(&nb->m_Net->m_Network, &farNetwork) == 0;
    usleep(500);
  }
  std::string log = LogCapture_Stop();
  EXPECT_TRUE(learned) << "the network block never took the far side's network identifier\n" << log;
  EXPECT_NE(log.find("dIdeNetwork_NextMessage: Requesting network ID from service."), std::string::npos);
  EXPECT_NE(log.find("dIdeNetwork_NextMessage: Sending network ID: UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)"),
            std::string::npos);
  EXPECT_STREQ(ComID_ToString(&nb->m_Net->m_DeviceId), "50469327-0001-0203-0004-0a0b0c0d0e0f");
  EXPECT_FALSE(dl->m_Error);
  EXPECT_EQ(nb->m_Network.m_Lower.m_Context, nb->m_Net);

  dIdeNetwork_Dispose(&farNet);
}

TEST_F(FieldbusBlocks, dIdeDataLinkAndNetworkBlockTalkToASecondStack) {
  PtyPair pty;
  ASSERT_FALSE(pty.path().empty());
  const ComValue none{};
  const ComID noId{};
  dIdeNetwork_SetDeviceIdentity(&none, &noId);  // this side starts without identifiers
  const std::string network =
      ",{\"id\":3,\"type\":1121,\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000003\",\"input\":[{\"type\":"
      "\"NETWORK_LINE\",\"name\":\"Network\",\"output\":\"Network\",\"block\":2}]}";
  LogCapture_Start();
  BlockRig rig(m_Base, CarrierAndLink(pty.path(), 1112, "{}", network).c_str());
  LogCapture_Stop();
  auto* dl = Instance<LogicsdIdeDataLink>(rig, 2);
  ASSERT_TRUE(dl);
  ExpectIdentifierDialogue(rig, pty.master());
  if (HasFatalFailure()) return;

  // Both directions disabled: the data link lets go of its carrier.
  const ComValue noneAgain{};
  dIdeNetwork_SetDeviceIdentity(&noneAgain, &noId);
  rig.SetBool("DisableRX", 1, 2);
  rig.SetBool("DisableTX", 1, 2);
  LogCapture_Start();
  for (uint64_t now = SystemMonotonicMS(nullptr), end = now + 200; now < end; now = SystemMonotonicMS(nullptr)) {
    rig.Work(static_cast<double>(now) / 1000.0);
    dIdeLink_Work(&dl->m_Link, now);
    usleep(500);
  }
  LogCapture_Stop();
  EXPECT_EQ(dl->m_Link.m_RxEnabled, 0);
  EXPECT_EQ(dl->m_Link.m_TxEnabled, 0);
  EXPECT_EQ(dl->m_Link.m_Connected, 0);
}

// The same dialogue over a TCP carrier: our blocks connect to a listening socket on
// loopback, and the far station runs on the accepted connection.
TEST_F(FieldbusBlocks, dIdeDataLinkOverATcpCarrier) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const ComValue none{};
  const ComID noId{};
  dIdeNetwork_SetDeviceIdentity(&none, &noId);
  const std::string doc =
      "[{\"id\":1,\"type\":1102,\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000011\",\"constant\":{\"Address\":"
      "\"127.0.0.1\",\"Port\":" + std::to_string(ntohs(addr.sin_port)) +
      "}},{\"id\":2,\"type\":1112,\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000012\",\"input\":[{\"type\":"
      "\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":1}]},{\"id\":3,\"type\":1121,"
      "\"uuid\":\"6a1e0b3c-0000-4000-8000-000000000013\",\"input\":[{\"type\":\"NETWORK_LINE\",\"name\":"
      "\"Network\",\"output\":\"Network\",\"block\":2}]}]";
  LogCapture_Start();
  BlockRig rig(m_Base, doc.c_str());
  auto* dl = Instance<LogicsdIdeDataLink>(rig, 2);
  int farFd = -1;
  for (uint64_t now = SystemMonotonicMS(nullptr), end = now + 3000; now < end && farFd < 0;
       now = SystemMonotonicMS(nullptr)) {
    rig.Work(static_cast<double>(now) / 1000.0);
    if (dl) dIdeLink_Work(&dl->m_Link, now);
    farFd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    usleep(1000);
  }
  LogCapture_Stop();
  close(listener);
  ASSERT_TRUE(dl);
  ASSERT_GE(farFd, 0) << "the TCP carrier never connected";
  ExpectIdentifierDialogue(rig, farFd);
  close(farFd);
}

TEST_F(FieldbusBlocks, AsciiLinkGathersSevenCharactersAndEndsAtASpace) {
  PtyPair pty;
  ASSERT_FALSE(pty.path().empty());
  BlockRig rig(m_Base, CarrierAndLink(pty.path(), 1113, "{\"Termination\":\"\\r\\n\",\"MaxMessageSize\":64}").c_str());
  auto* b = Instance<LogicsASCIIDataLink>(rig, 2);
  ASSERT_TRUE(b);
  LogCapture_Start();
  double t = 1.0;
  for (int i = 0; i < 8; ++i, t += 0.01) rig.Work(t);
  EXPECT_EQ(pty.Take(), (Bytes{' '})) << "the termination text is written once on connect";
  pty.Send({'a', 'b', ' ', 'c'});
  for (int i = 0; i < 4; ++i, t += 0.01) rig.Work(t);
  pty.Send({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  for (int i = 0; i < 6; ++i, t += 0.01) rig.Work(t);
  std::string out = LogCapture_Stop();
  EXPECT_NE(out.find("ASCIICom_STATE_CONNECT\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ASCIICom_STATE_WORKING\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Message: \"ab\"\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Warning! ASCIICom buffer full!\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("restart_read\r\n"), std::string::npos) << out;
  // State names are logged on entry, not on every step.
  size_t connected = 0;
  for (size_t at = out.find("ASCIICom_STATE_CONNECTED"); at != std::string::npos;
       at = out.find("ASCIICom_STATE_CONNECTED", at + 1))
    ++connected;
  EXPECT_EQ(connected, 1u) << out;
}

}  // namespace
