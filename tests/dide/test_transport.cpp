// Transport: repetitions and time-outs on an injected clock, reply matching and automatic
// confirmations, repeated requests answered from the queued answer, the queue limit, the
// one-piece/segmented decision, routing to devices and the round-robin of producers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/segment.hpp"
#include "dide/transport.hpp"
#include "tests/support/dide_transport_pair.hpp"
#include "tests/support/log_capture.hpp"

using dide_test::Pair;
using dide_test::Seen;
using dide_test::PairSide;
using dide_test::Str;
using dide_test::U32;
using dide_test::Uuid;

namespace {

// One call of the callback. The time is the absolute clock, base included, and relatedType is 0
// when the event came without a related message.
struct Recorded {
  int event;
  uint64_t at;
  uint32_t relatedType;
};

struct Events {
  std::vector<Recorded> list;
  int result = 0;            // what the callback answers to RESPONSE / CONFIRMED
  int Count(int event) const {
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const Recorded& r) { return r.event == event; }));
  }
  // Time of the first such event. UINT64_MAX for an event that never came cannot equal an expected
  // time, so a missing event fails the comparison.
  uint64_t At(int event) const {
    for (const Recorded& r : list)
      if (r.event == event) return r.at;
    return UINT64_MAX;
  }
};

// Logs each event with its time and hands back e->result only for RESPONSE and CONFIRMED, 0 for
// the rest. The context is the Events object itself, so a test can change result between two
// deliveries while the message is still queued.
int Record(void* context, int event, ComMessage*, ComMessage* related, uint64_t now) {
  auto* e = static_cast<Events*>(context);
  e->list.push_back({event, now, related != nullptr ? related->type : 0u});
  return (event == ComMessage_Event_RESPONSE || event == ComMessage_Event_CONFIRMED) ? e->result : 0;
}

// One transport with one device (id 1) and nothing below it: the test pulls what it
// would send and hands it what it receives.
class LoneTransport : public testing::Test {
 protected:
  void SetUp() override {
    dIdeTransport_Initialize(&t);
    ComValue id = U32(1);
    ASSERT_EQ(dIdeTransport_CreateDevice(&t, &network, &id, &dev), 0);
    dIdeTransport_SetNow(&t, base);
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
  }
  void TearDown() override {
    ComMessage_Dispose(&out);
    dIdeTransport_Dispose(&t);
  }

  ComMessage* Make(uint32_t type, const ComValue* dst, uint32_t bodyBytes = 4) {
    ComMessage* m = nullptr;
    // The message sits in the transport's queue from its creation, so the transport owns it and
    // tests do not dispose it. The body holds 0, 1, 2 and so on modulo 256; a null dst leaves the
    // message a broadcast.
    EXPECT_EQ(dIdeTransport_CreateMessage(&t, type, bodyBytes > 0 ? static_cast<int32_t>(bodyBytes) : -1, &m), 0);
    if (dst != nullptr) m->dst = *dst;
    for (uint32_t i = 0; i < bodyBytes; ++i) Buffer_AddUInt8(&m->body, static_cast<uint8_t>(i));
    ComMessage_AddCallback(m, &events, Record);
    return m;
  }

  // Work and pull every `step` ms over [from, to]; the send times relative to base.
  std::vector<uint64_t> Drive(uint64_t from, uint64_t to, uint64_t step = 100) {
    // Work comes first in each step, so expired messages are ended before anything is pulled at
    // that time. The pulls go on until nothing is due: one step can add the same time twice, and
    // afterwards `out` holds only the last message pulled. Drive(0, 0) is a single step at base.
    std::vector<uint64_t> sends;
    for (uint64_t ms = from; ms <= to; ms += step) {
      dIdeTransport_Work(&t, base + ms);
      while (dIdeTransport_NextMessage(&t, &out, base + ms) == 1) sends.push_back(ms);
    }
    return sends;
  }

  // An incoming message as the network layer would hand it up.
  ComMessage Incoming(uint32_t type, const ComValue& src, const ComValue* dst, const ComValue& id) {
    // Belongs to the test, unlike a message from Make: the caller disposes it after its last
    // delivery. The id is an argument because an answer has to carry the id of the request it
    // belongs to.
    ComMessage m{};
    ComMessage_Initialize(&m, type, -1);
    m.proto = ComMessage_ProtoType_DIDE;
    m.state = ComMessage_State_RECEIVED;
    m.src = src;
    if (dst != nullptr) m.dst = *dst;
    m.id = id;
    m.network = network;
    return m;
  }

  int Deliver(ComMessage& m, uint64_t at) {
    int r = dIdeTransport_MessageReceived(&t, &m, base + at);
    return r;
  }

  dIdeTransport t{};
  dIdeDevice* dev = nullptr;
  ComValue network = Uuid(0x55);
  ComMessage out{};
  Events events;
  // Far from zero, so that a relative time used in place of an absolute one gives wrong send times
  // instead of passing unnoticed.
  const uint64_t base = 50000;
};

// One row of the table. Both sends and endAt count from base, and since Drive moves in steps of
// 100 ms they have to be multiples of 100 to be met exactly.
struct RetryCase {
  const char* name;
  uint32_t type;
  int retries;
  uint64_t timeout;
  std::vector<uint64_t> sends;
  int endEvent;      // TIMEOUT, DONE, or -1 for none
  uint64_t endAt;
};

TEST_F(LoneTransport, RepetitionsAndEndEventsFollowTimeoutAndRetries) {
  const ComValue peer = U32(2);
  // The gap between sends is timeout / retries: 4000 / 4 gives 0, 1000, 2000, 3000 and the end at
  // 4000, while 1000 / 2 gives 0 and 500. In these rows Request and Ack, which wait for a reply,
  // end in TIMEOUT. UnAck and Service end in DONE, except that an UnAck with 0 retries is sent
  // once and ends with neither event.
  const std::vector<RetryCase> cases = {
      {"Request r4 4000", ComMessage_Type_Request, 4, 4000, {0, 1000, 2000, 3000}, ComMessage_Event_TIMEOUT, 4000},
      {"Request r1 4000", ComMessage_Type_Request, 1, 4000, {0}, ComMessage_Event_TIMEOUT, 4000},
      {"UnAck r0", ComMessage_Type_UnAck, 0, 1000, {0}, -1, 0},
      {"UnAck r3 3000", ComMessage_Type_UnAck, 3, 3000, {0, 1000, 2000}, ComMessage_Event_DONE, 3000},
      {"Service r2 1000", ComMessage_Type_Service, 2, 1000, {0, 500}, ComMessage_Event_DONE, 1000},
      {"Ack r0 2000", ComMessage_Type_Ack, 0, 2000, {0}, ComMessage_Event_TIMEOUT, 2000},
      {"timeout raised to 100", ComMessage_Type_Request, 0, 10, {0}, ComMessage_Event_TIMEOUT, 100},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, because the callback context is the address of this object.
    events = Events{};
    ComMessage* m = Make(c.type, &peer);
    // The previous row drove the clock past its own time-out, so it is set back to base before the
    // message is sent and its times are counted.
    dIdeTransport_SetNow(&t, base);
    ASSERT_EQ(dIdeDevice_SendMessage(dev, m, c.timeout, c.retries), 0);
    EXPECT_EQ(m->state, ComMessage_State_ENQUEUED);
    // The 300 ms beyond the end let Work run a few more times, so a second end event or a late
    // repetition would show, and the finished message is gone before the queue is counted.
    std::vector<uint64_t> sends = Drive(0, std::max<uint64_t>(c.timeout, 100) + 300);
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(events.Count(ComMessage_Event_SENT), 1);
    EXPECT_EQ(events.Count(ComMessage_Event_RESENT), static_cast<int>(c.sends.size()) - 1);
    int timeouts = events.Count(ComMessage_Event_TIMEOUT), dones = events.Count(ComMessage_Event_DONE);
    if (c.endEvent == -1) {
      EXPECT_EQ(timeouts + dones, 0);
    } else {
      EXPECT_EQ(timeouts + dones, 1);  // reported once
      EXPECT_EQ(events.Count(c.endEvent), 1);
      EXPECT_EQ(events.At(c.endEvent), base + c.endAt);
    }
    // Every removal is announced once, and the queue is empty afterwards.
    EXPECT_EQ(events.Count(ComMessage_Event_REMOVED), 1);
    EXPECT_EQ(t.m_Queue.m_Count, 0);
  }
}

TEST_F(LoneTransport, ReplyIsMatchedByTypeIdAndPeerAndConfirmed) {
  const ComValue peer = U32(2), other = U32(3), self = U32(1);
  ComMessage* req = Make(ComMessage_Type_Request, &peer);
  ASSERT_EQ(dIdeDevice_SendMessage(dev, req, 4000, 4), 0);
  ASSERT_EQ(Drive(0, 0).size(), 1u);
  // Copied, because the request is dropped from the queue during this test and its id is needed
  // again for the late answer at the end.
  ComValue id = req->id;
  ComValue wrongId = U32(999);

  // Each of these three differs from the right answer in one point: the sender, the id or the
  // type. Each must return 0 and leave the request waiting.
  ComMessage fromOther = Incoming(ComMessage_Type_Response, other, &self, id);
  ComMessage wrongIdMsg = Incoming(ComMessage_Type_Response, peer, &self, wrongId);
  ComMessage wrongType = Incoming(ComMessage_Type_ConfirmResponse, peer, &self, id);
  EXPECT_EQ(Deliver(fromOther, 10), 0);
  EXPECT_EQ(Deliver(wrongIdMsg, 10), 0);
  EXPECT_EQ(events.Count(ComMessage_Event_RESPONSE), 0);
  // A ConfirmResponse is no answer to a Request.
  EXPECT_EQ(Deliver(wrongType, 10), 0);
  EXPECT_EQ(req->state, ComMessage_State_WAITING);

  ComMessage good = Incoming(ComMessage_Type_Response, peer, &self, id);
  EXPECT_EQ(Deliver(good, 20), 1);
  EXPECT_EQ(events.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(events.list.back().relatedType, ComMessage_Type_Response);
  // Read straight after the delivery, while the request is only marked. The next Work may take it
  // out of the queue, and from then on req must not be used.
  EXPECT_EQ(req->state, ComMessage_State_REMOVE);  // callback result 0 with a dst

  // The confirmation goes out once: same id, addressed back to the responder.
  EXPECT_EQ(Drive(100, 100).size(), 1u);
  EXPECT_EQ(out.type, ComMessage_Type_ConfirmResponse);
  EXPECT_EQ(ComValue_Compare(&out.id, &id), 0);
  EXPECT_EQ(ComValue_Compare(&out.dst, &peer), 0);
  EXPECT_EQ(ComValue_Compare(&out.src, &self), 0);
  EXPECT_EQ(out.proto, ComMessage_ProtoType_DIDE);
  // The request's own repetitions would have fallen at 1000, 2000 and 3000. None comes, and the
  // confirmation is not repeated either.
  EXPECT_TRUE(Drive(200, 3000).empty());

  // The request is gone: a late repeat of the answer finds nothing.
  ComMessage late = Incoming(ComMessage_Type_Response, peer, &self, id);
  EXPECT_EQ(Deliver(late, 3100), 0);
  EXPECT_EQ(events.Count(ComMessage_Event_RESPONSE), 1);
  for (ComMessage* m : {&fromOther, &wrongIdMsg, &wrongType, &good, &late}) ComMessage_Dispose(m);
}

TEST_F(LoneTransport, CallbackResultDecidesWhatHappensToTheRequest) {
  const ComValue peer = U32(2), self = U32(1);
  struct Case {
    int result;
    uint32_t state;
    bool repeatsLater;
  };
  // Result 1 finishes the request, 2 leaves it waiting with its repetitions going on, and 3 leaves
  // it waiting but silent until its time-out.
  for (Case c : {Case{1, ComMessage_State_REMOVE, false}, Case{2, ComMessage_State_WAITING, true},
                 Case{3, ComMessage_State_WAITING, false}}) {
    SCOPED_TRACE(c.result);
    events = Events{};
    events.result = c.result;
    ComMessage* req = Make(ComMessage_Type_Request, &peer);
    dIdeTransport_SetNow(&t, base);
    ASSERT_EQ(dIdeDevice_SendMessage(dev, req, 4000, 4), 0);
    ASSERT_EQ(Drive(0, 0).size(), 1u);
    ComMessage answer = Incoming(ComMessage_Type_Response, peer, &self, req->id);
    // A confirmation would be pulled at 100 and land in `later`, where it would upset both checks
    // on that list.
    answer.proto = ComMessage_ProtoType_MODBUS;  // no automatic confirmation
    EXPECT_EQ(Deliver(answer, 10), 1);
    EXPECT_EQ(req->state, c.state);
    // Stops short of the time-out at 4000, so `later` can hold only repetitions, which for result
    // 2 fall at 1000, 2000 and 3000. The Drive up to 4300 then lets the waiting requests expire
    // and leaves an empty queue for the next case.
    std::vector<uint64_t> later = Drive(100, 3900);
    EXPECT_EQ(!later.empty(), c.repeatsLater);
    for (uint64_t at : later) EXPECT_EQ(at % 1000, 0u);
    Drive(4000, 4300);
    EXPECT_EQ(t.m_Queue.m_Count, 0);
    ComMessage_Dispose(&answer);
  }
}

TEST_F(LoneTransport, BroadcastRequestCollectsAnswersUntilOneFinishes) {
  const ComValue self = U32(1);
  ComMessage* req = Make(ComMessage_Type_Request, nullptr);
  ASSERT_EQ(dIdeDevice_SendMessage(dev, req, 4000, 1), 0);
  ASSERT_EQ(Drive(0, 0).size(), 1u);
  std::vector<ComMessage> answers;
  for (uint32_t peer : {2u, 3u, 4u}) answers.push_back(Incoming(ComMessage_Type_Response, U32(peer), &self, req->id));
  // Result 0 ends a request that has a dst, but keeps a broadcast open because other devices may
  // still answer. Only the 1 given for the third answer finishes it, and all three answers reach
  // the callback.
  events.result = 0;
  EXPECT_EQ(Deliver(answers[0], 10), 1);
  events.result = 2;
  EXPECT_EQ(Deliver(answers[1], 20), 1);
  EXPECT_EQ(req->state, ComMessage_State_WAITING);
  events.result = 1;
  EXPECT_EQ(Deliver(answers[2], 30), 1);
  EXPECT_EQ(req->state, ComMessage_State_REMOVE);
  EXPECT_EQ(events.Count(ComMessage_Event_RESPONSE), 3);
  for (ComMessage& m : answers) ComMessage_Dispose(&m);
}

// A handler on device 2 that answers every Request with a Response of 3 bytes.
struct Handler {
  dIdeDevice* device = nullptr;
  int calls = 0;
  int bodyBytes = 3;
};

// Returns 0 for types it does not handle and 1 for each Request, even when no answer could be
// created. The answer is built from the request and so carries its id. It is sent once with a
// time-out of 2000 ms and stays queued meanwhile, which is what lets the transport serve a
// repeated request without calling this function again.
int HandlerReceived(void* context, ComMessage* m, uint64_t) {
  auto* h = static_cast<Handler*>(context);
  if (m->type != ComMessage_Type_Request) return 0;
  h->calls++;
  ComMessage* answer = nullptr;
  if (dIdeTransport_CreateReponseMessage(h->device->m_Transport, -1, m, &answer) != 0) return 1;
  for (int i = 0; i < h->bodyBytes; ++i) Buffer_AddUInt8(&answer->body, static_cast<uint8_t>(0xA0 + i % 16));
  dIdeDevice_SendMessage(h->device, answer, 2000, 1);
  return 1;
}

TEST_F(LoneTransport, RepeatedRequestIsAnsweredFromTheQueuedAnswer) {
  // This side (device 1) is the responder here.
  Handler h{dev};
  ComMessage_FuncOut_Bind(&dev->m_FuncOut, &h, nullptr, HandlerReceived);
  const ComValue asker = U32(7), self = U32(1), id = U32(41);

  ComMessage first = Incoming(ComMessage_Type_Request, asker, &self, id);
  EXPECT_EQ(Deliver(first, 0), 1);
  EXPECT_EQ(h.calls, 1);
  ASSERT_EQ(Drive(0, 0).size(), 1u);
  EXPECT_EQ(out.type, ComMessage_Type_Response);

  // The answer was lost; the asker repeats its request (same id).
  ComMessage again = Incoming(ComMessage_Type_Request, asker, &self, id);
  // Still within the 2000 ms of the first answer, so that answer is found in the queue by asker
  // and id and sent again. The result is 1, meaning taken, although the handler did not run.
  EXPECT_EQ(Deliver(again, 1000), 1);
  EXPECT_EQ(h.calls, 1);  // the handler does not run twice
  ASSERT_EQ(Drive(1000, 1000).size(), 1u);
  EXPECT_EQ(out.type, ComMessage_Type_Response);
  EXPECT_EQ(ComValue_Compare(&out.id, &id), 0);
  EXPECT_EQ(out.body.m_DataSize, 3u);

  // A different request id from the same asker is new.
  ComMessage other = Incoming(ComMessage_Type_Request, asker, &self, U32(42));
  EXPECT_EQ(Deliver(other, 1100), 1);
  EXPECT_EQ(h.calls, 2);

  // The confirmation ends the kept answer.
  ComMessage confirm = Incoming(ComMessage_Type_ConfirmResponse, asker, &self, id);
  // The result 1 shows that the confirmation found its answer: at 1200 the answer's 2000 ms are
  // not over, so it was still queued.
  EXPECT_EQ(Deliver(confirm, 1200), 1);
  for (ComMessage* m : {&first, &again, &other, &confirm}) ComMessage_Dispose(m);
}

TEST_F(LoneTransport, FullQueueRefusesNewMessagesAndAnswers) {
  std::vector<ComMessage*> made;
  // Creation alone fills the queue: none of these messages is sent, yet each one counts towards
  // the limit.
  for (int i = 0; i < dIdeTransport_QueueLimit; ++i) {
    ComMessage* m = nullptr;
    ASSERT_EQ(dIdeTransport_CreateMessage(&t, ComMessage_Type_UnAck, 8, &m), 0) << i;
    made.push_back(m);
  }
  ComMessage* extra = nullptr;
  EXPECT_EQ(dIdeTransport_CreateMessage(&t, ComMessage_Type_UnAck, 8, &extra), -1);
  ComMessage request = Incoming(ComMessage_Type_Request, U32(7), nullptr, U32(1));
  LogCapture_Start();
  // A full queue gives 1 here but -1 from the plain creation call. The -2 further down is kept for
  // message types that have no answer.
  EXPECT_EQ(dIdeTransport_CreateReponseMessage(&t, 8, &request, &extra), 1);
  EXPECT_NE(LogCapture_Stop().find("Transport queue is full!"), std::string::npos);
  EXPECT_EQ(t.m_Queue.m_Count, dIdeTransport_QueueLimit);
  // A request the device cannot answer costs nothing either.
  ComMessage ack = Incoming(ComMessage_Type_Ack, U32(7), nullptr, U32(2));
  // This handler takes the Ack, so the delivery succeeds, but its confirmation finds no room. The
  // count has to stay at the limit instead of growing past it.
  ComMessage_FuncOut_Bind(&dev->m_FuncOut, nullptr, nullptr, [](void*, ComMessage*, uint64_t) { return 1; });
  EXPECT_EQ(Deliver(ack, 0), 1);
  EXPECT_EQ(t.m_Queue.m_Count, dIdeTransport_QueueLimit);

  // Ids run on; a removed message makes room again.
  EXPECT_EQ(made[1]->id.m_Value.ui16, static_cast<uint16_t>(made[0]->id.m_Value.ui16 + 1));
  // Setting the state by hand plays the part of a finished message. The removal itself happens
  // while Drive runs, after which made[0] must not be used.
  made[0]->state = ComMessage_State_REMOVE;
  Drive(0, 0);
  EXPECT_EQ(dIdeTransport_CreateMessage(&t, ComMessage_Type_UnAck, 8, &extra), 0);
  // The answer type table: only requests have answers.
  ComMessage notRequest = Incoming(ComMessage_Type_Response, U32(7), nullptr, U32(1));
  EXPECT_EQ(dIdeTransport_CreateReponseMessage(&t, 8, &notRequest, &extra), -2);
  for (ComMessage* m : {&request, &ack, &notRequest}) ComMessage_Dispose(m);
}

TEST_F(LoneTransport, BodiesAboveTheLimitMinusTwelveAreSegmented) {
  const ComValue peer = U32(2);
  // 488 is 500 - 12, the largest body that still goes out in one piece. One byte more makes the
  // device start a segment sender.
  ComMessage* fits = Make(ComMessage_Type_UnAck, &peer, 488);
  EXPECT_EQ(dIdeDevice_SendMessage(dev, fits, 1000, 0), 0);
  EXPECT_EQ(fits->state, ComMessage_State_ENQUEUED);
  EXPECT_EQ(dev->m_SegmentSenders.m_Count, 0);

  ComMessage* large = Make(ComMessage_Type_UnAck, &peer, 489);
  EXPECT_EQ(dIdeDevice_SendMessage(dev, large, 1000, 0), 0);
  EXPECT_EQ(large->state, ComMessage_State_SEGMENTED);
  EXPECT_EQ(large->type, ComMessage_Type_Ack);  // segmented payloads are acknowledged
  EXPECT_EQ(dev->m_SegmentSenders.m_Count, 1);
  EXPECT_EQ(t.m_SegmentId.m_Value.ui16, 1);

  ComMessage* broadcast = Make(ComMessage_Type_UnAck, nullptr, 489);
  LogCapture_Start();
  // The refusals have separate codes: 3 for a large message without a destination, 2 for one whose
  // device has no id, and 1 for a message that has already left the INIT state.
  EXPECT_EQ(dIdeDevice_SendMessage(dev, broadcast, 1000, 0), 3);
  EXPECT_NE(LogCapture_Stop().find("No segmented broadcast!"), std::string::npos);

  dIdeDevice* anonymous = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &network, nullptr, &anonymous), 0);
  ComMessage* noId = Make(ComMessage_Type_UnAck, &peer, 489);
  EXPECT_EQ(dIdeDevice_SendMessage(anonymous, noId, 1000, 0), 2);
  // Only INIT messages are taken.
  EXPECT_EQ(dIdeDevice_SendMessage(dev, fits, 1000, 0), 1);
}

TEST_F(LoneTransport, UtcServiceMessageIsStored) {
  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_Service, -1);
  ComMessage_SetMethodString(&m, "UTC");
  // The body is one byte, the 8-byte value and a spare byte. Reading the value uses up 9 of the 10
  // bytes, so the one byte left shows that nothing beyond it was taken.
  Buffer_AddUInt8(&m.body, 1);
  Buffer_AddUInt64(&m.body, 0x0102030405060708ull);
  Buffer_AddUInt8(&m.body, 0xEE);
  std::vector<uint8_t> seen;
  ComMessage_FuncOut_Bind(&dev->m_FuncOut, &seen, nullptr, [](void* c, ComMessage* msg, uint64_t) {
    auto* v = static_cast<std::vector<uint8_t>*>(c);
    v->assign(msg->body.m_ReadPtr, msg->body.m_ReadPtr + msg->body.m_BytesLeft);
    return 1;
  });
  Deliver(m, 0);
  EXPECT_EQ(t.m_UTC, 0x0102030405060708ull);
  // Service messages are not for the device's own upper layer; the value is consumed.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(m.body.m_BytesLeft, 1u);

  ComMessage shortOne{};
  ComMessage_Initialize(&shortOne, ComMessage_Type_Service, -1);
  ComMessage_SetMethodString(&shortOne, "UTC");
  // Only 1 + 4 of the 9 bytes are there, so the value stored by the first message must stay as it
  // is.
  Buffer_AddUInt8(&shortOne.body, 1);
  Buffer_AddUInt32(&shortOne.body, 5);
  Deliver(shortOne, 0);
  EXPECT_EQ(t.m_UTC, 0x0102030405060708ull);
  ComMessage_Dispose(&m);
  ComMessage_Dispose(&shortOne);
}

struct Taker {
  int calls = 0;
  int result = 1;
  uint32_t seenBytes = 0;
};

// Notes how many bytes are left before it reads them all. Were the body not rewound between
// devices, a second taker would see 0 bytes instead of 4.
int TakerReceived(void* context, ComMessage* m, uint64_t) {
  auto* k = static_cast<Taker*>(context);
  k->calls++;
  k->seenBytes = m->body.m_BytesLeft;
  Buffer_Read(&m->body, nullptr, m->body.m_BytesLeft);  // consume: the transport restores it
  return k->result;
}

TEST(dIdeTransportRouting, MessagesReachTheDevicesTheyAddress) {
  dIdeTransport t{};
  dIdeTransport_Initialize(&t);
  ComValue n1 = Uuid(1), n2 = Uuid(2), one = U32(1), two = U32(2), nine = U32(9);
  dIdeDevice *d1 = nullptr, *d2 = nullptr, *d3 = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &n1, &one, &d1), 0);
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &n2, &two, &d2), 0);
  // Shares network 1 with the first device but has no id, so of the messages below only broadcasts
  // reach it, and it cannot recognise one as its own.
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &n1, nullptr, &d3), 0);
  Taker k1, k2, k3;
  for (auto [d, k] : {std::pair{d1, &k1}, std::pair{d2, &k2}, std::pair{d3, &k3}}) {
    ComMessage_FuncOut_Bind(&d->m_FuncOut, k, nullptr, TakerReceived);
  }
  struct Case {
    const char* name;
    const ComValue* network;
    const ComValue* src;
    const ComValue* dst;
    int e1, e2, e3;
  };
  // In these rows a device takes a message if the network is its own or missing and dst is its id
  // or missing, unless src is its own id. So in the fifth row device 1, the sender, stays out
  // while device 3 on the same network takes it. The three numbers are the expected calls per
  // device.
  const std::vector<Case> cases = {
      {"to device 1 on its network", &n1, &nine, &one, 1, 0, 0},
      {"broadcast on network 1", &n1, &nine, nullptr, 1, 0, 1},
      {"no network, to device 2", nullptr, &nine, &two, 0, 1, 0},
      {"broadcast without network", nullptr, &nine, nullptr, 1, 1, 1},
      {"own message is not taken back", &n1, &one, nullptr, 0, 0, 1},
      {"to device 2 on the wrong network", &n1, &nine, &two, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k1 = Taker{};
    k2 = Taker{};
    k3 = Taker{};
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
    Buffer_AddUInt32(&m.body, 0xCAFEBABE);
    if (c.network) m.network = *c.network;
    m.src = *c.src;
    if (c.dst) m.dst = *c.dst;
    int r = dIdeTransport_MessageReceived(&t, &m, 100);
    EXPECT_EQ(k1.calls, c.e1);
    EXPECT_EQ(k2.calls, c.e2);
    EXPECT_EQ(k3.calls, c.e3);
    // One taker is enough for 1; -3 means that no device took the message.
    EXPECT_EQ(r, (c.e1 + c.e2 + c.e3) > 0 ? 1 : -3);
    for (Taker* k : {&k1, &k2, &k3})
      if (k->calls) {
        EXPECT_EQ(k->seenBytes, 4u);  // each device saw the whole body
      }
    ComMessage_Dispose(&m);
  }
  // A delivered Ack is confirmed; an undelivered one is not.
  ComMessage ack{};
  ComMessage_Initialize(&ack, ComMessage_Type_Ack, 0);
  ack.src = nine;
  ack.dst = one;
  ack.id = U32(5);
  EXPECT_EQ(dIdeTransport_MessageReceived(&t, &ack, 100), 1);
  // Nothing is pulled from this transport here, so the ConfirmAck stays queued. The repeat at 150
  // depends on that, as it is recognised by the waiting confirmation.
  ASSERT_EQ(t.m_Queue.m_Count, 1);
  ComMessage* confirm = static_cast<ComMessage*>(t.m_Queue.m_First->m_Value);
  EXPECT_EQ(confirm->type, ComMessage_Type_ConfirmAck);
  EXPECT_EQ(ComValue_Compare(&confirm->dst, &nine), 0);
  // The same Ack again while its confirmation is queued: confirmed, not delivered twice.
  k1 = Taker{};
  EXPECT_EQ(dIdeTransport_MessageReceived(&t, &ack, 150), 1);
  EXPECT_EQ(k1.calls, 0);
  // Now the device is asked but declines: the call returns -3, and the queue still holds only the
  // confirmation for id 5, none for id 6.
  k1.result = 0;
  ack.id = U32(6);
  EXPECT_EQ(dIdeTransport_MessageReceived(&t, &ack, 200), -3);
  EXPECT_EQ(t.m_Queue.m_Count, 1);
  ComMessage_Dispose(&ack);
  dIdeTransport_Dispose(&t);
}

// Producers that always have something, tagged by the byte they write.
struct Producer {
  uint8_t tag;
};

// Returning 1 says that a message was produced. This producer never runs dry, so the order of the
// pulls depends on the turns alone.
int ProducerNext(void* context, ComMessage* m, uint64_t) {
  Buffer_AddUInt8(&m->body, static_cast<Producer*>(context)->tag);
  return 1;
}

// Minimal sessions for the device's session list.
struct FakeSession {
  uint8_t uuid[16];
  ComValue function, channel, dst;
  uint8_t tag;
  int produce = 1;
  int received = 0;
  int take = 1;
};

// Hands out pointers into the fake, not copies, so the fake has to live as long as the device
// keeps it in its list.
void FakeAddress(dIdeSession* s, dIdeDevice_SessionAddress* a) {
  auto* f = reinterpret_cast<FakeSession*>(s);
  a->function = &f->function;
  a->channel = &f->channel;
  a->dst = &f->dst;
  a->uuid = f->uuid;
}
int FakeReceived(dIdeSession* s, ComMessage* m, uint64_t) {
  auto* f = reinterpret_cast<FakeSession*>(s);
  f->received++;
  Buffer_Read(&m->body, nullptr, m->body.m_BytesLeft);  // consume: the device restores it
  return f->take;
}
// With produce at 0 it reports nothing to send and leaves the body untouched; otherwise its tag
// shows which session had the turn.
int FakeNext(dIdeSession* s, ComMessage* m, uint64_t) {
  auto* f = reinterpret_cast<FakeSession*>(s);
  if (!f->produce) return 0;
  Buffer_AddUInt8(&m->body, f->tag);
  return 1;
}
void FakeWork(dIdeSession*, uint64_t) {}
void FakeDetach(dIdeSession*) {}
const dIdeDevice_SessionOps g_FakeOps = {FakeAddress, FakeReceived, FakeNext, FakeWork, FakeDetach};

dIdeSession* AsSession(FakeSession* f) { return reinterpret_cast<dIdeSession*>(f); }

TEST(dIdeTransportNext, ProducersTakeTurns) {
  dIdeTransport t{};
  dIdeTransport_Initialize(&t);
  ComValue n = Uuid(3), one = U32(1), two = U32(2);
  dIdeDevice *d1 = nullptr, *d2 = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &n, &one, &d1), 0);
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &n, &two, &d2), 0);
  Producer own{'T'}, p1{'1'}, p2{'2'};
  ComMessage_FuncOut_Bind(&t.m_FuncOut, &own, ProducerNext, nullptr);
  ComMessage_FuncOut_Bind(&d1->m_FuncOut, &p1, ProducerNext, nullptr);
  ComMessage_FuncOut_Bind(&d2->m_FuncOut, &p2, ProducerNext, nullptr);
  // Only sb gets a destination, so the check on its messages can tell that dst was filled in from
  // the session.
  FakeSession sa{{}, Str("A"), U32(0), ComValue{}, 'a'}, sb{{}, Str("B"), U32(0), U32(7), 'b'};
  ASSERT_EQ(dIdeDevice_AddSession(d1, AsSession(&sa), &g_FakeOps), 0);
  ASSERT_EQ(dIdeDevice_AddSession(d1, AsSession(&sb), &g_FakeOps), 0);

  ComMessage out{};
  ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
  std::string order;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(dIdeTransport_NextMessage(&t, &out, 10), 1);
    // The first byte names the producer, which holds only because each pull starts with an emptied
    // body.
    order += static_cast<char>(out.body.m_Buffer[0]);
    if (out.body.m_Buffer[0] == 'b') {
      // From a session: addressed as the session, sent by its device.
      EXPECT_EQ(ComValue_Compare(&out.function, &sb.function), 0);
      EXPECT_EQ(ComValue_Compare(&out.dst, &sb.dst), 0);
      EXPECT_EQ(ComValue_Compare(&out.src, &one), 0);
      EXPECT_EQ(ComValue_Compare(&out.network, &n), 0);
    }
  }
  // A round: the transport's own producer, then each device once; device 1 goes through
  // its own slot and its sessions in turn.
  EXPECT_EQ(order, "T12Ta2Tb2T12");
  // Queued messages always go before producers.
  ComMessage* q = nullptr;
  // After four full rounds the transport's own producer would be next, yet the queued message has
  // to come out first.
  ASSERT_EQ(dIdeTransport_CreateMessage(&t, ComMessage_Type_UnAck, 1, &q), 0);
  Buffer_AddUInt8(&q->body, 'Q');
  dIdeDevice_SendMessage(d2, q, 1000, 0);
  ASSERT_EQ(dIdeTransport_NextMessage(&t, &out, 10), 1);
  EXPECT_EQ(out.body.m_Buffer[0], 'Q');
  ComMessage_Dispose(&out);
  dIdeTransport_Dispose(&t);
}

TEST(dIdeTransportNext, RemovedDeviceIsDroppedByWork) {
  dIdeTransport t{};
  dIdeTransport_Initialize(&t);
  ComValue n = Uuid(3), one = U32(1);
  dIdeDevice* d = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &n, &one, &d), 0);
  FakeSession s{{}, Str("A"), U32(0), ComValue{}, 'a'};
  ASSERT_EQ(dIdeDevice_AddSession(d, AsSession(&s), &g_FakeOps), 0);
  // The flag only asks for the removal and Work carries it out. A session is still attached at
  // that point and must not keep the device in the list.
  d->m_Remove = 1;
  dIdeTransport_Work(&t, 10);
  EXPECT_EQ(t.m_Devices.m_Count, 0);
  dIdeTransport_Dispose(&t);
}

}  // namespace

namespace {

// Over real network layers: the first Response is lost on its way back, the Request is
// repeated, and the responder answers from its queued Response.
TEST(dIdeTransportPair, LostResponseIsRepeatedWithoutRunningTheHandlerAgain) {
  Pair pair;
  Handler h{pair.b.m_Device};
  ComMessage_FuncOut_Bind(&pair.b.m_Device->m_FuncOut, &h, nullptr, HandlerReceived);
  int responsesDropped = 0;
  pair.a.m_Drop = [&](PairSide&, const ComMessage& m) {
    // The type is tested first, so the counter rises for Responses only, and just the first of
    // them returns true. It counts the Responses seen: one dropped and one let through make the 2
    // expected below.
    return m.type == ComMessage_Type_Response && responsesDropped++ == 0;
  };
  Events events;
  ComMessage* req = nullptr;
  ASSERT_EQ(dIdeTransport_CreateMessage(&pair.a.m_Transport, ComMessage_Type_Request, -1, &req), 0);
  req->dst = pair.b.m_Device->id;
  Buffer_AddUInt8(&req->body, 0x42);
  ComMessage_AddCallback(req, &events, Record);
  // The send call takes no time argument, so the transport's clock is first brought to the pair's
  // time; repetitions and time-out are counted from it.
  dIdeTransport_SetNow(&pair.a.m_Transport, pair.now);
  const uint64_t start = pair.now;
  // 3000 / 3 puts the first repetition 1000 ms after the start, hence the minimum of 1000 ms for
  // the answer and the two requests seen at B.
  ASSERT_EQ(dIdeDevice_SendMessage(pair.a.m_Device, req, 3000, 3), 0);
  ASSERT_TRUE(pair.RunUntil([&] { return events.Count(ComMessage_Event_RESPONSE) == 1; }, 3000));
  EXPECT_EQ(h.calls, 1);
  EXPECT_EQ(responsesDropped, 2);  // the repeated answer came through
  EXPECT_GE(pair.now - start, 1000u);
  std::vector<Seen> requests;
  for (const Seen& s : pair.b.m_Seen)
    if (s.type == ComMessage_Type_Request) requests.push_back(s);
  ASSERT_EQ(requests.size(), 2u);
  // The repeat must carry the same id, since that is how the responder finds the answer it has
  // already queued.
  EXPECT_EQ(ComValue_Compare(&requests[0].id, &requests[1].id), 0);
  // Both queues drain: the Response is confirmed, nothing times out.
  ASSERT_TRUE(pair.RunUntil(
      [&] { return pair.a.m_Transport.m_Queue.m_Count == 0 && pair.b.m_Transport.m_Queue.m_Count == 0; }, 5000));
  // Checked once more after both queues have drained, because a late time-out or a second delivery
  // of the answer would show only by then.
  EXPECT_EQ(events.Count(ComMessage_Event_TIMEOUT), 0);
  EXPECT_EQ(events.Count(ComMessage_Event_RESPONSE), 1);
}

}  // namespace
