// Message bus: distribution between interfaces, the hop filter, the bounded queue of an
// interface without an upper layer, per-interface numbering of pulled messages, the size
// budget, and the handler set up as the start-up builds it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dide/bus.hpp"
#include "dide/device.hpp"
#include "dide/network.hpp"
#include "dide/session.hpp"
#include "dide/transport.hpp"
#include "runtime/scheduler.hpp"
#include "tests/support/dide_sessions.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// Resumes the search one character after each match, so overlapping matches count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Fills the sixteen bytes with consecutive values from the seed: Uuid(0x10) holds 0x10 to 0x1F and
// Uuid(0x40) holds 0x40 to 0x4F. The seeds used here lie far enough apart that no two ids share a
// byte.
ComValue Uuid(uint8_t seed) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed + i);
  ComValue v{};
  ComValue_SetUUID(&v, b);
  return v;
}

// What the device on the bus's transport is handed (messages no session takes).
struct DeviceInbox {
  // The two vectors grow together: the same index in both describes the same message.
  std::vector<uint8_t> m_Hops;
  std::vector<std::vector<uint8_t>> m_Bodies;
};

// Copies only the unread part of the body, from the read pointer for m_BytesLeft bytes, so the
// record stays valid after the message is disposed. The 1 it returns is the result the hop test
// expects back from the interface for a delivered message.
int InboxReceived(void* c, ComMessage* m, uint64_t) {
  auto* inbox = static_cast<DeviceInbox*>(c);
  inbox->m_Hops.push_back(m->hops);
  inbox->m_Bodies.emplace_back(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft);
  return 1;
}

// The context is an int owned by the test, so a row can change the reported size without another
// function.
int FixedMaxSize(void* c, ComMessage*) { return *static_cast<int*>(c); }

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wBus_Initialize(&m_Bus, nullptr), 0);
    ASSERT_NE(m_Bus.m_Transport, nullptr);
    ASSERT_EQ(wBus_CreateInterface(&m_Bus, "Cloud", wBusInterface_Mode_Remote, &m_Cloud), 0);
    m_Network = Uuid(0x10);
    m_Id = Uuid(0x40);
    ASSERT_EQ(dIdeTransport_CreateDevice(m_Bus.m_Transport, &m_Network, &m_Id, &m_Device), 0);
    ComMessage_FuncOut_Bind(&m_Device->m_FuncOut, &m_Inbox, nullptr, InboxReceived);
  }
  void TearDown() override {
    wBus_DestroyInterface(&m_Bus, m_Cloud);
    wBus_Dispose(&m_Bus);
  }

  // A message as the cloud network layer would hand it up.
  void Incoming(ComMessage* m, uint8_t hops, const std::vector<uint8_t>& body) {
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on
    // with a half-built message.
    ASSERT_EQ(ComMessage_Initialize(m, ComMessage_Type_UnAck, -1), 0);
    m->proto = ComMessage_ProtoType_DIDE;
    m->network = m_Network;
    m->dst = m_Id;
    m->src = Uuid(0x70);
    ComValue_SetUInt16(&m->id, 7);
    m->hops = hops;
    if (!body.empty()) {
      ASSERT_EQ(Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size())), 0);
    }
  }

  wBus m_Bus{};
  wBusInterface* m_Cloud = nullptr;
  dIdeDevice* m_Device = nullptr;
  ComValue m_Network{};
  ComValue m_Id{};
  DeviceInbox m_Inbox;
};

TEST_F(BusTest, HopLimitOnTheWayIn) {
  struct Row {
    uint8_t hops;
    int result;
    bool delivered;
  };
  const Row rows[] = {{0, 1, true}, {3, 1, true}, {4, 0, false}, {255, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hops);
    m_Inbox = DeviceInbox{};
    ComMessage m{};
    Incoming(&m, r.hops, {1, 2, 3});
    LogCapture_Start();
    int rc = wBusInterface_MessageReceived(m_Cloud, &m, 5);
    std::string log = LogCapture_Stop();
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(m_Inbox.m_Bodies.size(), r.delivered ? 1u : 0u);
    EXPECT_EQ(Count(log, "wBusInterface \"Cloud\" message ignored! Hops: " + std::to_string(r.hops)),
              r.delivered ? 0 : 1);
    if (r.delivered) {
      EXPECT_EQ(m_Inbox.m_Bodies[0], (std::vector<uint8_t>{1, 2, 3}));
      EXPECT_EQ(m_Inbox.m_Hops[0], r.hops);
    }
    // Nothing comes back to the interface the message arrived on.
    EXPECT_EQ(m_Cloud->m_QueueCount, 0u);
    ComMessage_Dispose(&m);
  }
}

TEST_F(BusTest, DisabledInterfaceTakesNothingAndGivesNothing) {
  m_Cloud->m_Enabled = 0;
  ComMessage m{};
  Incoming(&m, 0, {9});
  EXPECT_EQ(wBusInterface_MessageReceived(m_Cloud, &m, 5), 0);
  EXPECT_TRUE(m_Inbox.m_Bodies.empty());
  // From the other side: a disabled interface is skipped, nothing is queued for it.
  EXPECT_EQ(wBus_MessageReceived(&m_Bus, m_Bus.m_Interface, &m, 5), 1);
  // The call above still returned 1 although no interface queued the message, so that result does
  // not prove that anybody took it.
  EXPECT_EQ(m_Cloud->m_QueueCount, 0u);
  ComMessage out{};
  ASSERT_EQ(ComMessage_Initialize(&out, ComMessage_Type_NONE, -1), 0);
  EXPECT_EQ(wBusInterface_NextMessage(m_Cloud, &out, 5), 0);
  ComMessage_Dispose(&out);
  ComMessage_Dispose(&m);
}

TEST_F(BusTest, AddressingDecidesDistribution) {
  struct Row {
    bool network;
    bool dst;
    int result;
  };
  // Either a network or a destination is enough for distribution; only a message with neither is
  // refused with 0.
  const Row rows[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.network) + "/" + std::to_string(r.dst));
    // Without this, the message queued by the previous row would still be counted.
    wBusInterface_ClearQueue(m_Cloud);
    ComMessage m{};
    Incoming(&m, 0, {4, 5});
    if (!r.network) ComValue_Clear(&m.network);
    if (!r.dst) ComValue_Clear(&m.dst);
    EXPECT_EQ(wBus_MessageReceived(&m_Bus, m_Bus.m_Interface, &m, 5), r.result);
    EXPECT_EQ(m_Cloud->m_QueueCount, r.result == 1 ? 1u : 0u);
    // The body is read again by every interface: its read position is back where it was.
    EXPECT_EQ(m.body.m_BytesLeft, 2u);
    ComMessage_Dispose(&m);
  }
}

TEST_F(BusTest, FullQueueIsClearedAndTakesTheNewMessage) {
  for (uint32_t i = 0; i < wBusInterface_QueueLimit; ++i) {
    ComMessage m{};
    Incoming(&m, 0, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    ComValue_SetUInt16(&m.id, static_cast<uint16_t>(i));
    ASSERT_EQ(wBus_MessageReceived(&m_Bus, m_Bus.m_Interface, &m, 5), 1);
    ComMessage_Dispose(&m);
  }
  EXPECT_EQ(m_Cloud->m_QueueCount, 512u);

  ComMessage m{};
  Incoming(&m, 0, {0xEE});
  ComValue_SetUInt16(&m.id, 513);
  LogCapture_Start();
  EXPECT_EQ(wBus_MessageReceived(&m_Bus, m_Bus.m_Interface, &m, 5), 1);
  std::string log = LogCapture_Stop();
  ComMessage_Dispose(&m);
  EXPECT_EQ(Count(log, "wBusInterface \"Cloud\" message lost! Queue buffer full! (512 >= 512). Clearing queue..."), 1);
  ASSERT_EQ(m_Cloud->m_QueueCount, 1u);

  ComMessage out{};
  ASSERT_EQ(ComMessage_Initialize(&out, ComMessage_Type_NONE, -1), 0);
  ASSERT_EQ(wBusInterface_NextMessage(m_Cloud, &out, 6), 1);
  EXPECT_EQ(out.id.m_Type, ComValue_Type_UI16);
  EXPECT_EQ(out.id.m_Value.ui16, 513);
  ASSERT_EQ(out.body.m_DataSize, 1u);
  EXPECT_EQ(out.body.m_Buffer[0], 0xEE);
  EXPECT_EQ(out.type, static_cast<uint32_t>(ComMessage_Type_UnAck));
  EXPECT_EQ(m_Cloud->m_QueueCount, 0u);
  EXPECT_EQ(wBusInterface_NextMessage(m_Cloud, &out, 6), 0);
  ComMessage_Dispose(&out);
}

TEST_F(BusTest, QueuedCopyHoldsOnlyTheUnreadBody) {
  ComMessage m{};
  Incoming(&m, 2, {1, 2, 3, 4, 5});
  uint8_t skip[2];
  // Reading two of the five bytes moves the read position, which leaves 3, 4 and 5 unread. The
  // queue has to copy from there and not from the start of the buffer.
  ASSERT_EQ(Buffer_Read(&m.body, skip, 2), 0);
  ASSERT_EQ(wBus_MessageReceived(&m_Bus, m_Bus.m_Interface, &m, 5), 1);
  // The original is disposed before the pull, so the queue must hold bytes of its own.
  ComMessage_Dispose(&m);
  ComMessage out{};
  ASSERT_EQ(ComMessage_Initialize(&out, ComMessage_Type_NONE, -1), 0);
  ASSERT_EQ(wBusInterface_NextMessage(m_Cloud, &out, 6), 1);
  EXPECT_EQ(std::vector<uint8_t>(out.body.m_Buffer, out.body.m_Buffer + out.body.m_DataSize),
            (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(out.hops, 2);
  EXPECT_EQ(ComValue_Compare(&out.dst, &m_Id), 0);
  ComMessage_Dispose(&out);
}

TEST_F(BusTest, PulledMessagesAreNumberedPerInterface) {
  // Three messages queued in the transport; each handler run pulls one onto the bus.
  for (int i = 0; i < 3; ++i) {
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeTransport_CreateMessage(m_Bus.m_Transport, ComMessage_Type_UnAck, 1, &m), 0);
    m->dst = Uuid(0x70);
    m->network = m_Network;
    // The bodies 0xA0, 0xA1 and 0xA2 let the check below see that the order was kept.
    ASSERT_EQ(Buffer_AddUInt8(&m->body, static_cast<uint8_t>(0xA0 + i)), 0);
    ASSERT_EQ(dIdeDevice_SendMessage(m_Device, m, 1000, 0), 0);
  }
  // This handler is put together by hand, with a bus list and no task, so a pass happens only when
  // the test calls for one.
  wBusHandler handler{};
  LinkedList_Initialize(&handler.m_Buses);
  ASSERT_EQ(LinkedList_AddLast(&handler.m_Buses, &m_Bus), 0);
  // Five passes for three messages give queue counts of 1, 2, 3, 3 and 3: one message a pass, and
  // a pass with nothing to pull adds nothing.
  for (int run = 0; run < 5; ++run) {
    wBusHandler_Work(&handler, 10 + run);
    EXPECT_EQ(m_Cloud->m_QueueCount, static_cast<uint32_t>(run < 3 ? run + 1 : 3)) << run;
  }
  // Only the list is released here. The bus belongs to the fixture and is still used below.
  LinkedList_Dispose(&handler.m_Buses);

  ComMessage out{};
  ASSERT_EQ(ComMessage_Initialize(&out, ComMessage_Type_NONE, -1), 0);
  for (uint64_t i = 0; i < 3; ++i) {
    // The same message is reused for each pull, so its body is emptied first and the size of 1
    // below counts one message alone.
    Buffer_Clear(&out.body);
    ASSERT_EQ(wBusInterface_NextMessage(m_Cloud, &out, 20), 1);
    EXPECT_EQ(out.sequence.m_Type, ComValue_Type_UI64);
    // Numbering starts at zero and follows the pull order.
    EXPECT_EQ(out.sequence.m_Value.ui64, i);
    ASSERT_EQ(out.body.m_DataSize, 1u);
    EXPECT_EQ(out.body.m_Buffer[0], 0xA0 + i);
    // The test set only the destination and the network; the source id was filled in on the way
    // out of the device.
    EXPECT_EQ(ComValue_Compare(&out.src, &m_Id), 0);
  }
  ComMessage_Dispose(&out);
  // The "BUS" interface numbered them; the cloud interface's own counter has not moved.
  EXPECT_EQ(m_Bus.m_Interface->m_Sequence.m_Value.ui64, 3u);
  EXPECT_EQ(m_Cloud->m_Sequence.m_Value.ui64, 0u);
}

// The transport gives the bus one message it cannot distribute (an answer to a request
// that had neither network nor sender) between two that it can: the one refused takes no
// sequence number, so the queued ones stay consecutive.
TEST_F(BusTest, AMessageTheBusRefusesTakesNoSequence) {
  for (int i = 0; i < 3; ++i) {
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeTransport_CreateMessage(m_Bus.m_Transport, ComMessage_Type_UnAck, 1, &m), 0);
    if (i != 1) {
      m->dst = Uuid(0x70);
      m->network = m_Network;
    }
    ASSERT_EQ(Buffer_AddUInt8(&m->body, static_cast<uint8_t>(0xA0 + i)), 0);
    ASSERT_EQ(dIdeDevice_SendMessage(m_Device, m, 1000, 0), 0);
  }
  wBusHandler handler{};
  LinkedList_Initialize(&handler.m_Buses);
  ASSERT_EQ(LinkedList_AddLast(&handler.m_Buses, &m_Bus), 0);
  for (int run = 0; run < 4; ++run) wBusHandler_Work(&handler, 10 + run);
  LinkedList_Dispose(&handler.m_Buses);
  ASSERT_EQ(m_Cloud->m_QueueCount, 2u);
  ComMessage out{};
  ASSERT_EQ(ComMessage_Initialize(&out, ComMessage_Type_NONE, -1), 0);
  for (uint64_t i = 0; i < 2; ++i) {
    Buffer_Clear(&out.body);
    ASSERT_EQ(wBusInterface_NextMessage(m_Cloud, &out, 20), 1);
    EXPECT_EQ(out.sequence.m_Value.ui64, i);
    EXPECT_EQ(out.body.m_Buffer[0], i == 0 ? 0xA0 : 0xA2);
  }
  ComMessage_Dispose(&out);
  EXPECT_EQ(m_Bus.m_Interface->m_Sequence.m_Value.ui64, 2u);
}

TEST_F(BusTest, MaxSizeIsTheSmallestBelow) {
  struct Row {
    int cloud;    // -1: no lower layer
    int second;   // -1: no second interface
    int expected;
  };
  const Row rows[] = {{-1, -1, 500}, {200, -1, 200}, {800, -1, 500}, {300, 120, 120}, {-5, -1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.cloud) + "/" + std::to_string(r.second));
    int cloud = r.cloud, second = r.second;
    m_Cloud->m_FuncIn = ComMessage_FuncIn{};
    if (r.cloud != -1) {
      ComMessage_FuncIn_Bind(&m_Cloud->m_FuncIn, &cloud, FixedMaxSize);
    }
    wBusInterface* extra = nullptr;
    if (r.second != -1) {
      ASSERT_EQ(wBus_CreateInterface(&m_Bus, "Extra", wBusInterface_Mode_Remote, &extra), 0);
      ComMessage_FuncIn_Bind(&extra->m_FuncIn, &second, FixedMaxSize);
    }
    ComMessage m{};
    EXPECT_EQ(wBus_GetMaxSize(&m_Bus, &m), r.expected);
    // The transport above asks the bus.
    EXPECT_EQ(dIdeTransport_GetMaxSize(m_Bus.m_Transport, &m), r.expected);
    if (extra != nullptr) wBus_DestroyInterface(&m_Bus, extra);
  }
}

// A JSON command from a remote stack, end to end: its network layer's frames reach the
// bus through the "Cloud" interface's network layer, the bus hands them to the shared
// transport, the device and the session answer, and the answer goes back through the
// "Cloud" queue.
TEST_F(BusTest, JsonCommandThroughTheBus) {
  // The cloud side as the cloud client builds it: a network layer below "Cloud".
  wBus_DestroyInterface(&m_Bus, m_Cloud);
  dIdeNetwork cloudNet{};
  dIdeNetwork_Initialize(&cloudNet);
  cloudNet.m_RequestState = 0;
  ASSERT_EQ(wBus_CreateNetworkInterface(&m_Bus, "Cloud", &cloudNet, &m_Cloud), 0);
  EXPECT_EQ(cloudNet.m_FuncOut.m_Context, m_Cloud);
  EXPECT_EQ(m_Cloud->m_FuncIn.m_Context, &cloudNet);
  EXPECT_EQ(m_Cloud->m_Mode, wBusInterface_Mode_Remote);

  // The far end: its own transport and device on the same network.
  dIdeTransport far{};
  dIdeTransport_Initialize(&far);
  dIdeNetwork farNet{};
  dIdeNetwork_Initialize(&farNet);
  farNet.m_RequestState = 0;
  dIdeTransport_BindNetwork(&far, &farNet);
  ComValue farId = Uuid(0x70);
  dIdeDevice* farDevice = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&far, &m_Network, &farId, &farDevice), 0);
  dIdeTransport_SetNow(&far, 1000);
  dIdeTransport_SetNow(m_Bus.m_Transport, 1000);

  ComValue fn = dide_test::StrValue("WLOG"), ch = dide_test::StrValue("HNDL");
  dIdeSession* client = nullptr;
  dIdeSession* service = nullptr;
  ASSERT_EQ(dIdeDevice_CreateSession(farDevice, nullptr, &fn, &ch, &m_Id, &client), 0);
  ASSERT_EQ(dIdeDevice_CreateSession(m_Device, nullptr, &fn, &ch, nullptr, &service), 0);
  dide_test::SessionOwner owner;
  owner.Bind(service);
  owner.m_Code = 6;
  dide_test::SessionAnswers answers;
  ComMessage* m = nullptr;
  ASSERT_EQ(dIdeSession_CreateMessage(client, nullptr, ComMessage_Type_Request, "GetFileData", -1, &m), 0);
  m->content = ComMessage_Content_JSON;
  const std::vector<uint8_t> body = dide_test::JsonText("{\"f\":1}");
  ASSERT_EQ(Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size())), 0);
  ASSERT_EQ(dIdeSession_SendMessage(client, m, 2000, 1, dide_test::SessionAnswers::Callback, &answers), 0);

  wBusHandler handler{};
  LinkedList_Initialize(&handler.m_Buses);
  ASSERT_EQ(LinkedList_AddLast(&handler.m_Buses, &m_Bus), 0);
  int framesToBus = 0, framesFromBus = 0;
  for (uint64_t now = 1000; now < 3000; now += 10) {
    dIdeTransport_Work(&far, now);
    wBusHandler_Work(&handler, now);
    for (int i = 0; i < 20; ++i) {
      uint8_t frame[500];
      ComMessage link{};
      Buffer_Attach(&link.body, frame, sizeof(frame), 0);
      bool moved = false;
      if (dIdeNetwork_NextMessage(&farNet, &link, now) == 1) {
        ComMessage in{};
        Buffer_Attach(&in.body, frame, link.body.m_DataSize, link.body.m_DataSize);
        dIdeNetwork_MessageReceived(&cloudNet, &in, now);
        ++framesToBus;
        moved = true;
      }
      Buffer_Attach(&link.body, frame, sizeof(frame), 0);
      if (dIdeNetwork_NextMessage(&cloudNet, &link, now) == 1) {
        ComMessage in{};
        Buffer_Attach(&in.body, frame, link.body.m_DataSize, link.body.m_DataSize);
        dIdeNetwork_MessageReceived(&farNet, &in, now);
        ++framesFromBus;
        moved = true;
      }
      if (!moved) break;
    }
  }
  LinkedList_Dispose(&handler.m_Buses);
  EXPECT_EQ(owner.m_JsonCalls, 1);
  ASSERT_EQ(owner.m_Methods.size(), 1u);
  EXPECT_EQ(owner.m_Methods[0], "GetFileData");
  ASSERT_EQ(answers.m_Bodies.size(), 1u);
  EXPECT_EQ(answers.m_Bodies[0], dide_test::JsonText("{\"code\":6}"));
  EXPECT_GT(framesToBus, 0);
  EXPECT_GT(framesFromBus, 0);

  dIdeSession_Dispose(client);
  dIdeSession_Dispose(service);
  dIdeTransport_Dispose(&far);
  dIdeNetwork_Dispose(&farNet);
  dIdeNetwork_Dispose(&cloudNet);
}

// The bus destroys its own interface; an interface a stack added stays that stack's, off
// the bus and disabled, until its creator destroys it.
TEST(Bus, DisposeLeavesOtherInterfacesToTheirCreators) {
  wBus bus{};
  ASSERT_EQ(wBus_Initialize(&bus, nullptr), 0);
  wBusInterface* cloud = nullptr;
  ASSERT_EQ(wBus_CreateInterface(&bus, "Cloud", wBusInterface_Mode_Remote, &cloud), 0);
  LogCapture_Start();
  wBus_Dispose(&bus);
  LogCapture_Stop();
  EXPECT_EQ(bus.m_Interface, nullptr);
  EXPECT_EQ(bus.m_Transport, nullptr);
  EXPECT_EQ(cloud->m_Bus, nullptr);
  EXPECT_EQ(cloud->m_Enabled, 0);
  ComMessage m{};
  ComValue_SetUInt8(&m.dst, 1);
  EXPECT_EQ(wBusInterface_MessageReceived(cloud, &m, 1), 0);
  wBus_DestroyInterface(nullptr, cloud);
}

TEST(BusHandler, MainBusAsTheStartUpBuildsIt) {
  StateMachineWorker_Reset();
  LogCapture_Start();
  ASSERT_EQ(wBusHandler_InitializeGlobal(), 0);
  EXPECT_EQ(wBusHandler_InitializeGlobal(), 1);  // only once
  std::string log = LogCapture_Stop();
  EXPECT_EQ(Count(log, "wBusInterface \"BUS\" created on bus"), 1);
  ASSERT_NE(g_BusHandler, nullptr);
  EXPECT_EQ(g_BusHandler->m_Name.m_Type, ComValue_Type_STRING);
  EXPECT_STREQ(g_BusHandler->m_Name.m_Value.string, "MainBus");
  ASSERT_NE(g_BusHandler->m_Bus, nullptr);
  EXPECT_EQ(g_BusHandler->m_Buses.m_Count, 1);
  EXPECT_STREQ(g_BusHandler->m_Bus->m_Name.m_Value.string, "MainBus");
  wBusInterface* bus = g_BusHandler->m_Bus->m_Interface;
  ASSERT_NE(bus, nullptr);
  EXPECT_STREQ(bus->m_Name, "BUS");
  EXPECT_EQ(bus->m_Mode, wBusInterface_Mode_Bus);
  EXPECT_EQ(bus->m_QueueLimit, 512u);
  EXPECT_EQ(bus->m_FuncOut.m_Context, g_BusHandler->m_Bus->m_Transport);
  EXPECT_EQ(g_BusHandler->m_Bus->m_Transport->m_FuncIn.m_Context, g_BusHandler->m_Bus);

  ASSERT_NE(g_BusHandler->m_Task, nullptr);
  EXPECT_STREQ(g_BusHandler->m_Task->m_Name.m_Data, "wBusHandler");
  EXPECT_EQ(g_StateMachineWorker.m_Tasks.m_Count, 1);
  // The task runs the handler (one pass drives the transport without crashing on an empty bus).
  StateMachineWorker_Pass(1000, 1000);

  LogCapture_Start();
  wBusHandler_DisposeGlobal();
  log = LogCapture_Stop();
  EXPECT_EQ(Count(log, "wBus_Dispose: "), 1);
  EXPECT_EQ(g_BusHandler, nullptr);
  StateMachineWorker_Dispose();
}

}  // namespace
