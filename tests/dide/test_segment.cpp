// Segmented transfer between two transports on real network layers (frames carried in
// process): bodies in both directions, lost steps and lost answers, a refused request,
// a segmented Request waiting for its Response; and the receiver against hostile steps.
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
using dide_test::PairSide;
using dide_test::Seen;
using dide_test::Str;
using dide_test::U32;
using dide_test::Uuid;

namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable filler: the same n and seed give the same bytes, so a test can regenerate the
// expected body instead of keeping it. A shorter body is a prefix of a longer one with the same
// seed, so use different seeds where two bodies must not be confused.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps.
    // The unsigned overflow in the line above is wanted and well defined.
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// One message as the upper layer saw it. The body is copied into a vector, so it can be compared
// after the message itself is gone.
struct Got {
  uint32_t type;
  ComValue id;
  ComValue function;
  uint32_t content;
  Bytes body;
};

// A device's own upper layer: records what arrives; answers Requests when asked to.
struct Upper {
  std::vector<Got> got;
  dIdeDevice* device = nullptr;
  size_t answerBytes = 0;  // 0: Requests are not answered here
  int handlerCalls = 0;
  // Copy of the latest Request, kept so that a test can build the answer long after the callback
  // has returned.
  ComMessage lastRequest{};
};

// Bound as the device's outgoing function in SetUp. Each message is recorded first, and only a
// Request goes on to be counted and perhaps answered. The answer is sent from inside this
// callback.
int UpperReceived(void* context, ComMessage* m, uint64_t) {
  auto* u = static_cast<Upper*>(context);
  // Copies from the read pointer over the bytes left, so only the unread part of the body counts
  // as received.
  u->got.push_back({m->type, m->id, m->function, m->content, Bytes(m->body.m_ReadPtr, m->body.m_ReadPtr + m->body.m_BytesLeft)});
  if (m->type == ComMessage_Type_Request) {
    u->handlerCalls++;
    ComMessage_Set(&u->lastRequest, m);
    if (u->answerBytes > 0) {
      ComMessage* answer = nullptr;
      if (dIdeTransport_CreateReponseMessage(u->device->m_Transport, -1, m, &answer) == 0) {
        // Seed 99 is a contract with LargeRequestGetsLargeResponse, which builds its expected
        // response from the same size and seed.
        Bytes b = Pattern(u->answerBytes, 99);
        Buffer_AddBuffer(&answer->body, b.data(), static_cast<uint32_t>(b.size()));
        dIdeDevice_SendMessage(u->device, answer, 4000, 1);
      }
    }
  }
  return 1;
}

// Event log of one sent message: each entry pairs the event number with the time passed to the
// callback. It must outlive the message it is attached to, since Record writes to it through a
// bare pointer.
struct Events {
  std::vector<std::pair<int, uint64_t>> list;
  Bytes responseBody;
  int Count(int e) const {
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](auto& p) { return p.first == e; }));
  }
};

// Callback that Send attaches to a message. For a RESPONSE the related message is the answer, and
// its unread body is copied during the call; a second RESPONSE would overwrite the first body.
int Record(void* context, int event, ComMessage*, ComMessage* related, uint64_t now) {
  auto* e = static_cast<Events*>(context);
  e->list.push_back({event, now});
  if (event == ComMessage_Event_RESPONSE && related != nullptr) {
    e->responseBody.assign(related->body.m_ReadPtr, related->body.m_ReadPtr + related->body.m_BytesLeft);
  }
  return 0;
}

class SegmentPair : public testing::Test {
 protected:
  // Gives each side its own Upper, so a test can tell what reached A from what reached B. The
  // device pointer is set before binding because UpperReceived needs it to answer.
  void SetUp() override {
    for (auto [side, upper] : {std::pair{&pair.a, &upperA}, std::pair{&pair.b, &upperB}}) {
      upper->device = side->m_Device;
      ComMessage_FuncOut_Bind(&side->m_Device->m_FuncOut, upper, nullptr, UpperReceived);
    }
  }

  // Builds a message with fixed function, channel and content and sends it. The returned pointer
  // serves to read the id or state while the message is still alive; after its REMOVED event it
  // should not be relied on.
  ComMessage* Send(PairSide& from, PairSide& to, uint32_t type, const Bytes& body, uint64_t timeout, int retries,
                   Events* events = nullptr) {
    ComMessage* m = nullptr;
    EXPECT_EQ(dIdeTransport_CreateMessage(&from.m_Transport, type, -1, &m), 0);
    m->dst = to.m_Device->id;
    m->function = Str("Files");
    m->channel = U32(3);
    m->content = ComMessage_Content_JSON;
    Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size()));
    // Attached before the send, so that events raised during the send itself are recorded too.
    if (events != nullptr) ComMessage_AddCallback(m, events, Record);
    // Brings the transport's clock level with the pair's. UnansweredTransferTimesOutOnce measures
    // the deadline from pair.now, so both must start from the same time.
    dIdeTransport_SetNow(&from.m_Transport, pair.now);
    EXPECT_EQ(dIdeDevice_SendMessage(from.m_Device, m, timeout, retries), 0);
    return m;
  }

  // Filters what arrived at a side, in order of arrival. Messages discarded by m_Drop are in
  // m_Seen as well: the time-out test drops each SegmentRequest and still counts at least four of
  // them here.
  static std::vector<Seen> Steps(const PairSide& side, uint32_t type) {
    std::vector<Seen> v;
    for (const Seen& s : side.m_Seen)
      if (s.type == type) v.push_back(s);
    return v;
  }

  // True when neither side has a segment sender or a queued message left. It says nothing about
  // receivers, which may stay listed after their transfer.
  bool Idle() {
    return pair.a.m_Device->m_SegmentSenders.m_Count == 0 && pair.b.m_Device->m_SegmentSenders.m_Count == 0 &&
           pair.a.m_Transport.m_Queue.m_Count == 0 && pair.b.m_Transport.m_Queue.m_Count == 0;
  }

  Pair pair;
  Upper upperA, upperB;
};

TEST_F(SegmentPair, BodiesArriveWholeInBothDirections) {
  struct Case {
    size_t size;
    bool aToB;
  };
  // Both sizes exceed the 500-byte frame limit checked below, so each case has to be segmented.
  // The cases share one pair, hence the clearing of the receiver's records at the start of each.
  for (Case c : {Case{1200, true}, Case{1200, false}, Case{50 * 1024, true}, Case{50 * 1024, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.aToB ? " A->B" : " B->A"));
    PairSide& from = c.aToB ? pair.a : pair.b;
    PairSide& to = c.aToB ? pair.b : pair.a;
    Upper& receiver = c.aToB ? upperB : upperA;
    receiver.got.clear();
    to.m_Seen.clear();
    Bytes body = Pattern(c.size, static_cast<uint32_t>(c.size));
    Events ev;
    ComMessage* m = Send(from, to, ComMessage_Type_UnAck, body, 2000, 0, &ev);
    // Copied before the run, because the message is removed at the sender once the transfer has
    // been acknowledged.
    ComValue id = m->id;
    ASSERT_TRUE(pair.RunUntil([&] { return !receiver.got.empty(); }, 120000));
    ASSERT_EQ(receiver.got.size(), 1u);
    const Got& g = receiver.got[0];
    EXPECT_EQ(g.type, ComMessage_Type_Ack);  // an UnAck that needs segments is acknowledged
    EXPECT_EQ(ComValue_Compare(&g.id, &id), 0);
    ComValue files = Str("Files");
    EXPECT_EQ(ComValue_Compare(&g.function, &files), 0);
    EXPECT_EQ(g.content, ComMessage_Content_JSON);
    EXPECT_TRUE(g.body == body);

    // One request, transfers in order (each at the offset reached + 1), one confirm.
    std::vector<Seen> steps = Steps(to, ComMessage_Type_SegmentRequest);
    ASSERT_GE(steps.size(), 3u);
    // Address and size together tell the steps apart: the request has address 0 and the total
    // size, a transfer has its offset and size 0, and the confirm has address 1 and the total
    // size. The first transfer also has address 1, so the address alone is not enough.
    EXPECT_EQ(steps.front().address, 0u);
    EXPECT_EQ(steps.front().size, c.size);
    EXPECT_EQ(steps.back().address, 1u);
    EXPECT_EQ(steps.back().size, c.size);
    // Offsets count from 1. The first byte of a step's body is the version, so a body of 401 bytes
    // at address 1 carries 400 and the next address must be 401. After all 1200 bytes the expected
    // address is 1201, which is size + 1.
    uint32_t expected = 1;
    for (size_t i = 1; i + 1 < steps.size(); ++i) {
      EXPECT_EQ(steps[i].address, expected) << i;
      EXPECT_EQ(steps[i].size, 0u);
      expected += steps[i].bodyLength - 1;
    }
    EXPECT_EQ(expected, c.size + 1);
    EXPECT_LE(from.m_LargestFrame, 500u);
    // The acknowledgement ends the payload at the sender: no time-out afterwards.
    ASSERT_TRUE(pair.RunUntil([&] { return Idle(); }, 10000));
    EXPECT_EQ(ev.Count(ComMessage_Event_TIMEOUT), 0);
    EXPECT_EQ(ev.Count(ComMessage_Event_ERROR), 0);
    EXPECT_EQ(ev.Count(ComMessage_Event_REMOVED), 1);
    EXPECT_GE(ev.Count(ComMessage_Event_TRANSFERING), 2);
  }
}

TEST_F(SegmentPair, LostChunkOrLostAnswerIsResentAtTheSameOffset) {
  struct Case {
    const char* name;
    bool dropAnswer;  // else the transfer step itself
    int retries;
  };
  // Each kind of loss is tried with and without message repetitions, so recovery may not depend on
  // the retry count: with 0 retries the sender has to issue the step anew.
  for (Case c : {Case{"step lost, no repetitions", false, 0}, Case{"step lost, repetitions", false, 3},
                 Case{"answer lost, no repetitions", true, 0}, Case{"answer lost, repetitions", true, 3}}) {
    SCOPED_TRACE(c.name);
    upperB.got.clear();
    pair.a.m_Seen.clear();
    pair.b.m_Seen.clear();
    int transfersSeen = 0;
    bool dropped = false;
    uint32_t droppedAddress = 0;
    ComValue droppedStepId{};
    // Loses exactly one message per case. The counter stands last in each condition, so it moves
    // only for messages of the wanted kind. For lost steps it picks the third transfer; 3000 bytes
    // in frames of at most 500 need at least six, so transfers are sure to follow it.
    auto drop = [&](PairSide& to, const ComMessage& m) {
      if (dropped) return false;
      if (!c.dropAnswer && &to == &pair.b && m.type == ComMessage_Type_SegmentRequest && m.segment.address > 0 &&
          m.segment.size == 0 && ++transfersSeen == 3) {
        droppedAddress = m.segment.address;
        return dropped = true;
      }
      // The first answer belongs to the request step, so the fourth one belongs to the third
      // transfer.
      if (c.dropAnswer && &to == &pair.a && m.type == ComMessage_Type_SegmentResponse && ++transfersSeen == 4) {
        droppedStepId = m.id;
        return dropped = true;
      }
      return false;
    };
    // Both sides get a copy of the same lambda, but it captures by reference, so they share one
    // counter and one dropped flag.
    pair.a.m_Drop = drop;
    pair.b.m_Drop = drop;
    Bytes body = Pattern(3000, 7);
    Send(pair.a, pair.b, ComMessage_Type_Ack, body, 3000, c.retries);
    ASSERT_TRUE(pair.RunUntil([&] { return !upperB.got.empty(); }, 60000));
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(upperB.got[0].body == body);
    ASSERT_EQ(upperB.got.size(), 1u);

    std::vector<Seen> steps = Steps(pair.b, ComMessage_Type_SegmentRequest);
    std::vector<uint32_t> addresses;
    // Keeps transfers only. The request drops out by its address 0, and the confirm by its address
    // 1 with a size other than 0.
    for (const Seen& s : steps)
      if (s.address > 1 || (s.address == 1 && s.size == 0)) addresses.push_back(s.address);
    if (!c.dropAnswer) {
      // Two sightings: the dropped one, which is recorded all the same, and the one sent again.
      EXPECT_EQ(std::count(addresses.begin(), addresses.end(), droppedAddress), 2);
    } else {
      // The answered step (whose answer was lost) reaches the receiver a second time, at
      // its offset: as a repetition of the same step or as a new step.
      bool repeated = false;
      for (size_t i = 1; i < addresses.size(); ++i) repeated = repeated || addresses[i] == addresses[i - 1];
      EXPECT_TRUE(repeated);
    }
    // The lambda refers to locals of this loop pass, so it is detached before they go out of
    // scope.
    pair.a.m_Drop = nullptr;
    pair.b.m_Drop = nullptr;
    ASSERT_TRUE(pair.RunUntil([&] { return Idle(); }, 20000));
  }
}

TEST_F(SegmentPair, UnansweredTransferTimesOutOnce) {
  // B never sees a step: the sender gives up at its deadline (2000 + 2 x time-out after
  // the start) and the payload hears TIMEOUT once.
  pair.b.m_Drop = [](PairSide&, const ComMessage& m) { return m.type == ComMessage_Type_SegmentRequest; };
  Events ev;
  const uint64_t start = pair.now;
  ComMessage* m = Send(pair.a, pair.b, ComMessage_Type_Request, Pattern(1200, 1), 1500, 3, &ev);
  (void)m;
  ASSERT_TRUE(pair.RunUntil([&] { return Idle(); }, 20000));
  EXPECT_EQ(ev.Count(ComMessage_Event_TIMEOUT), 1);
  EXPECT_EQ(ev.Count(ComMessage_Event_REMOVED), 1);
  EXPECT_EQ(ev.Count(ComMessage_Event_RESPONSE), 0);
  // Stays 0 if no TIMEOUT was recorded, and the lower bound below then fails.
  uint64_t at = 0;
  for (auto& e : ev.list)
    if (e.first == ComMessage_Event_TIMEOUT) at = e.second;
  EXPECT_GE(at, start + 2000 + 2 * 1500);
  // With a time-out of 1500 the deadline is 2000 + 3000 = 5000 after the start, and it may be
  // noticed up to 50 later.
  EXPECT_LE(at, start + 2000 + 2 * 1500 + 50);
  // The request step was repeated within its own time-out, then asked again each second.
  std::vector<Seen> requests = Steps(pair.b, ComMessage_Type_SegmentRequest);
  EXPECT_GE(requests.size(), 4u);
  for (const Seen& r : requests) EXPECT_EQ(r.address, 0u);
  EXPECT_TRUE(upperB.got.empty());
}

// A SegmentRequest from a foreign sender straight into side B's transport.
ComMessage HostileStep(Pair& pair, uint16_t segment, uint32_t address, uint32_t size, const Bytes& body,
                       uint32_t srcId = 0xC) {
  // The caller owns the returned message and has to dispose of it. Address, size and body are
  // taken as given, with no check, so that malformed steps can be built.
  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1);
  m.proto = ComMessage_ProtoType_DIDE;
  m.state = ComMessage_State_RECEIVED;
  m.src = U32(srcId);
  m.dst = pair.b.m_Device->id;
  m.network = pair.network;
  // Shared by all calls, so each step gets a message id of its own. B then meets it as a new step
  // rather than a repetition, and Exchange can find the answer by that id.
  static uint16_t id = 1000;
  ComValue_SetUInt16(&m.id, id++);
  ComValue_SetUInt16(&m.segment.id, segment);
  m.segment.address = address;
  m.segment.size = size;
  Buffer_AddBuffer(&m.body, body.data(), static_cast<uint32_t>(body.size()));
  return m;
}

// Body of a request step: version 1, the payload's type, the payload's id as a ComValue, then the
// time-out. Tests pass bad types or time-outs here on purpose. The bytes are copied out before the
// buffer is disposed of.
Bytes Announce(uint32_t type, uint16_t payloadId, uint32_t timeout) {
  Buffer b{};
  Buffer_Initialize(&b, -1);
  Buffer_AddUInt8(&b, 1);
  Buffer_AddUInt8(&b, static_cast<uint8_t>(type));
  ComValue id{};
  ComValue_SetUInt16(&id, payloadId);
  Buffer_AddComValue(&b, &id);
  Buffer_AddUInt32(&b, timeout);
  Bytes out(b.m_Buffer, b.m_Buffer + b.m_DataSize);
  Buffer_Dispose(&b);
  return out;
}

TEST_F(SegmentPair, RefusedRequestIsRetriedAfterOneSecond) {
  // Two other senders hold all 16 receiver slots of B for 3 s.
  for (uint16_t i = 0; i < dIdeSegment_MaxReceivers; ++i) {
    ComMessage m = HostileStep(pair, static_cast<uint16_t>(500 + i), 0, 5000, Announce(ComMessage_Type_Ack, i, 3000),
                               i < dIdeSegment_MaxReceiversPerSender ? 0xC : 0xD);
    dIdeTransport_MessageReceived(&pair.b.m_Transport, &m, pair.now);
    ComMessage_Dispose(&m);
  }
  ASSERT_EQ(pair.b.m_Device->m_SegmentReceivers.m_Count, dIdeSegment_MaxReceivers);
  const uint64_t start = pair.now;
  Events ev;
  Bytes body = Pattern(1200, 3);
  Send(pair.a, pair.b, ComMessage_Type_Ack, body, 4000, 0, &ev);
  ASSERT_TRUE(pair.RunUntil([&] { return !upperB.got.empty(); }, 20000));
  EXPECT_TRUE(upperB.got[0].body == body);

  std::vector<Seen> requests;
  // Keeps only the request steps, so the gaps measured below are those between successive
  // attempts.
  for (const Seen& s : Steps(pair.b, ComMessage_Type_SegmentRequest))
    if (s.address == 0) requests.push_back(s);
  ASSERT_GE(requests.size(), 2u);
  for (size_t i = 1; i < requests.size(); ++i) {
    uint64_t gap = requests[i].at - requests[i - 1].at;
    EXPECT_GE(gap, 1000u);
    EXPECT_LE(gap, 1100u);
  }
  // Every refusal was an ERROR for the payload; the last request was accepted.
  EXPECT_EQ(ev.Count(ComMessage_Event_ERROR), static_cast<int>(requests.size()) - 1);
  // Accepted only once the other sender's receivers had timed out.
  EXPECT_GE(requests.back().at, start + 3000);
}

// A sender on a new connection counts its segment ids from 1 again: the receiver that
// delivered the last transfer under that id gives way to the next one at once.
TEST_F(SegmentPair, DeliveredReceiverGivesWayToANewTransferUnderItsId) {
  Send(pair.a, pair.b, ComMessage_Type_Request, Pattern(3000, 1), 20000, 0);
  ASSERT_TRUE(pair.RunUntil([&] { return upperB.got.size() == 1; }, 5000));
  // Rewinds A's counter so that the next transfer takes the same segment id as the first one.
  ComValue_SetUInt16(&pair.a.m_Transport.m_SegmentId, 0);
  Send(pair.a, pair.b, ComMessage_Type_Request, Pattern(5000, 2), 20000, 0);
  // The limit of 5000 lies well below the time-out of 20000, so the second transfer cannot have
  // succeeded by waiting that time-out out.
  ASSERT_TRUE(pair.RunUntil([&] { return upperB.got.size() == 2; }, 5000));
  EXPECT_TRUE(upperB.got[1].body == Pattern(5000, 2));
}

TEST_F(SegmentPair, SegmentedRequestWaitsForItsResponse) {
  Events ev;
  Bytes body = Pattern(4000, 11);
  ComMessage* req = Send(pair.a, pair.b, ComMessage_Type_Request, body, 1000, 0, &ev);
  ASSERT_TRUE(pair.RunUntil([&] { return upperB.handlerCalls == 1 && pair.a.m_Device->m_SegmentSenders.m_Count == 0; },
                            30000));
  // The transfer took longer than the request's own time-out; the request still waits.
  EXPECT_EQ(req->state, ComMessage_State_WAITING);
  // The condition is never true, so this just lets 500 pass; the result is meant to be ignored.
  pair.RunUntil([] { return false; }, 500);
  EXPECT_EQ(req->state, ComMessage_State_WAITING);
  EXPECT_EQ(ev.Count(ComMessage_Event_TIMEOUT), 0);

  // The answer comes later, and is matched.
  ComMessage* answer = nullptr;
  // Built from the copy that UpperReceived kept, since the received message itself belongs to a
  // callback that has long returned.
  ASSERT_EQ(dIdeTransport_CreateReponseMessage(&pair.b.m_Transport, 8, &upperB.lastRequest, &answer), 0);
  Buffer_AddUInt32(&answer->body, 0x600DF00D);
  ASSERT_EQ(dIdeDevice_SendMessage(pair.b.m_Device, answer, 2000, 1), 0);
  ASSERT_TRUE(pair.RunUntil([&] { return ev.Count(ComMessage_Event_RESPONSE) == 1; }, 1000));
  // The 32-bit value travels with its highest byte first, so 0x600DF00D arrives as 60 0D F0 0D.
  EXPECT_EQ(ev.responseBody, (Bytes{0x60, 0x0D, 0xF0, 0x0D}));
  ASSERT_TRUE(pair.RunUntil([&] { return Idle(); }, 5000));
  EXPECT_EQ(ev.Count(ComMessage_Event_TIMEOUT), 0);
  EXPECT_EQ(upperB.handlerCalls, 1);
}

TEST_F(SegmentPair, LargeRequestGetsLargeResponse) {
  // A value above 0 makes UpperReceived answer the Request itself, here with a body that needs
  // segments on the way back.
  upperB.answerBytes = 50 * 1024;
  Events ev;
  Bytes body = Pattern(1200, 5);
  Send(pair.a, pair.b, ComMessage_Type_Request, body, 2000, 0, &ev);
  ASSERT_TRUE(pair.RunUntil([&] { return ev.Count(ComMessage_Event_RESPONSE) == 1; }, 120000));
  EXPECT_TRUE(ev.responseBody == Pattern(50 * 1024, 99));
  EXPECT_GE(ev.Count(ComMessage_Event_SEGMENTEDRESPONSE), 2);
  ASSERT_TRUE(pair.RunUntil([&] { return Idle(); }, 10000));
  EXPECT_EQ(ev.Count(ComMessage_Event_TIMEOUT), 0);
  EXPECT_EQ(upperB.handlerCalls, 1);
}

// ---- Hostile senders ---------------------------------------------------------------------

class SegmentReceiverHostile : public SegmentPair {
 protected:
  // Delivers a step into B and returns B's answer body (empty when none was queued).
  Bytes Exchange(const ComMessage& stepIn) {
    // MessageReceived takes a pointer it may write through, so it gets a copy of the const step.
    // The copy is not disposed of here; Step disposes of the message it built.
    ComMessage step = stepIn;
    dIdeTransport_MessageReceived(&pair.b.m_Transport, &step, pair.now);
    Bytes answer;
    ComMessage out{};
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
    // Empties B's whole queue, so nothing is left over for the next exchange. Only the answer
    // whose id matches this step is kept; other messages are discarded.
    while (dIdeTransport_NextMessage(&pair.b.m_Transport, &out, pair.now) == 1) {
      if (out.type == ComMessage_Type_SegmentResponse && ComValue_Compare(&out.id, &step.id) == 0)
        answer.assign(out.body.m_Buffer, out.body.m_Buffer + out.body.m_DataSize);
    }
    ComMessage_Dispose(&out);
    return answer;
  }
  // Runs one step from building to disposal. Without a source given, the sender is 0xC, so
  // successive calls count against the same sender's share of slots.
  Bytes Step(uint16_t segment, uint32_t address, uint32_t size, const Bytes& body, uint32_t src = 0xC) {
    ComMessage m = HostileStep(pair, segment, address, size, body, src);
    Bytes answer = Exchange(m);
    ComMessage_Dispose(&m);
    return answer;
  }
};

TEST_F(SegmentReceiverHostile, StepsAreRefusedWithTheirStatus) {
  const uint32_t big = dIdeSegment_MaxSize;
  LogCapture_Start();
  struct Case {
    const char* name;
    uint16_t segment;
    uint32_t address, size;
    Bytes body;
    Bytes answer;
  };
  Bytes chunk(100, 0x5A);
  // The version byte has to come first; the 100 data bytes follow it.
  Bytes chunkStep = {1};
  chunkStep.insert(chunkStep.end(), chunk.begin(), chunk.end());
  // The order matters, as rows with the same segment id build on each other. Answers start with a
  // status; an accepted chunk adds its length in four bytes. Segment 5 announces 150 bytes: the
  // chunk at 1 fills 1 to 100, another 100 at 101 would end at 200 and is refused, and 140 leaves
  // a gap after 100. The chunk at 51 overlaps and ends exactly at 150, so the confirm then
  // succeeds.
  const std::vector<Case> cases = {
      {"empty announcement", 1, 0, 100, {}, {2}},
      {"announcement without version 1", 1, 0, 100, {2, 8}, {3}},
      {"announced type above 13", 1, 0, 100, Announce(14, 1, 2000), {4}},
      {"announced size above the bound", 1, 0, big + 1, Announce(8, 1, 2000), {5}},
      {"transfer without request", 2, 1, 0, chunkStep, {1}},
      {"confirm without request", 3, 1, 100, {1}, {1}},
      {"announcement at the bound", 4, 0, big, Announce(8, 1, 2000), {0, 0}},
      {"same id, another announcement", 4, 0, 100, Announce(9, 1, 2000), {1}},
      {"chunk past the announced end", 5, 0, 150, Announce(6, 2, 2000), {0, 0}},
      {"  first 100 bytes", 5, 1, 0, chunkStep, {0, 0, 0, 0, 100}},
      {"  100 more would pass the end", 5, 101, 0, chunkStep, {5}},
      {"  a chunk beyond a gap", 5, 140, 0, {1, 9}, {5}},
      {"  the confirm before the end", 5, 1, 150, {1}, {1}},
      {"  empty chunk", 5, 101, 0, {1}, {5}},
      {"  the same chunk again is written again", 5, 1, 0, chunkStep, {0, 0, 0, 0, 100}},
      {"  a chunk over the written end reaches the end", 5, 51, 0, chunkStep, {0, 0, 0, 0, 100}},
      {"  the confirm of the complete body", 5, 1, 150, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Step(c.segment, c.address, c.size, c.body), c.answer);
  }
  std::string log = LogCapture_Stop();
  EXPECT_NE(log.find("Warning! SegmentReceiver received transfer segment before request message!"), std::string::npos);
  // Only the one complete transfer reached B's upper layer.
  ASSERT_EQ(upperB.got.size(), 1u);
  EXPECT_EQ(upperB.got[0].type, 6u);
  // The overlapping chunks leave 150 bytes, not the 300 that were accepted in total, so a chunk is
  // written at its offset and not appended.
  EXPECT_EQ(upperB.got[0].body, Bytes(150, 0x5A));
  // The 10 MiB announcement reserved no 10 MiB.
  for (LinkedList_Node* n = pair.b.m_Device->m_SegmentReceivers.m_First; n != nullptr; n = n->m_Next) {
    auto* r = static_cast<dIdeSegmentReceiver*>(n->m_Value);
    // Not every listed receiver need hold a message; those without one have no buffer to measure.
    if (r->m_Message != nullptr) {
      EXPECT_LT(r->m_Message->body.m_BufferSize, 64u * 1024u);
    }
  }
}

TEST_F(SegmentReceiverHostile, SeventeenthReceiverIsRefusedAndMemoryStaysBounded) {
  // One version byte and 400 data bytes. The length in the answer has its highest byte first: 1
  // and 144 stand for 256 + 144 = 400.
  Bytes chunkStep(1 + 400, 0x33);
  chunkStep[0] = 1;
  // Two senders, each with its share of the slots.
  for (uint16_t i = 0; i < dIdeSegment_MaxReceivers; ++i) {
    const uint32_t src = i < dIdeSegment_MaxReceiversPerSender ? 0xC : 0xD;
    EXPECT_EQ(Step(static_cast<uint16_t>(10 + i), 0, dIdeSegment_MaxSize, Announce(8, i, 4000), src), (Bytes{0, 0}));
    EXPECT_EQ(Step(static_cast<uint16_t>(10 + i), 1, 0, chunkStep, src), (Bytes{0, 0, 0, 1, 144}));
  }
  // The 17th concurrent transfer, from a third sender: allowed no, reason "busy"; the
  // sender may ask again.
  EXPECT_EQ(Step(99, 0, 1000, Announce(8, 99, 4000), 0xE), (Bytes{0, 1, dIdeSegment_Reason_Busy}));
  EXPECT_EQ(pair.b.m_Device->m_SegmentReceivers.m_Count, dIdeSegment_MaxReceivers);
  uint64_t held = 0;
  for (LinkedList_Node* n = pair.b.m_Device->m_SegmentReceivers.m_First; n != nullptr; n = n->m_Next)
    held += static_cast<dIdeSegmentReceiver*>(n->m_Value)->m_Message->body.m_BufferSize;
  // What a receiver holds follows what it was sent, not what was announced.
  EXPECT_LE(held, 16u * 8u * 1024u);

  // A chunk renews the deadline: one receiver kept alive outlives the others.
  for (int i = 0; i < 7; ++i) {
    pair.now += 1000;
    dIdeTransport_Work(&pair.b.m_Transport, pair.now);
    Bytes next(1 + 10, 0x44);
    next[0] = 1;
    EXPECT_EQ(Step(10, 401 + 10 * i, 0, next), (Bytes{0, 0, 0, 0, 10})) << i;
  }
  for (int i = 0; i < 5; ++i) dIdeTransport_Work(&pair.b.m_Transport, pair.now + i);
  EXPECT_EQ(pair.b.m_Device->m_SegmentReceivers.m_Count, 1);
  // Now segment 10 gets nothing for 5000, more than its 4000, so it has to go as well.
  pair.now += 5000;
  for (int i = 0; i < 5; ++i) dIdeTransport_Work(&pair.b.m_Transport, pair.now + i);
  EXPECT_EQ(pair.b.m_Device->m_SegmentReceivers.m_Count, 0);
  // No transfer was confirmed, so an expired receiver must discard its partial body rather than
  // deliver it.
  EXPECT_TRUE(upperB.got.empty());
}

// A sender that announces transfers with a 49-day time-out and never sends a chunk: it
// gets half of the slots, others still get in, and its receivers go after a minute.
TEST_F(SegmentReceiverHostile, AnnouncedTimeOutIsClampedAndOneSenderHoldsHalfTheSlots) {
  for (uint16_t i = 0; i < dIdeSegment_MaxReceivers; ++i) {
    const Bytes expected = i < dIdeSegment_MaxReceiversPerSender ? Bytes{0, 0} : Bytes{0, 1, dIdeSegment_Reason_Busy};
    EXPECT_EQ(Step(static_cast<uint16_t>(200 + i), 0, 1000, Announce(8, i, 0xFFFFFFFFu), 0xC), expected) << i;
  }
  EXPECT_EQ(Step(300, 0, 1000, Announce(8, 1, 4000), 0xD), (Bytes{0, 0}));
  // Stops 10 short of the upper limit. The receiver from 0xD announced only 4000 and is gone by
  // now, which is why the count is one sender's share and not one more.
  pair.now += dIdeSegment_MaxReceiverTimeout - 10;
  for (int i = 0; i < 3; ++i) dIdeTransport_Work(&pair.b.m_Transport, pair.now + i);
  EXPECT_EQ(pair.b.m_Device->m_SegmentReceivers.m_Count, dIdeSegment_MaxReceiversPerSender);
  // Now 10 past the limit: the clamped receivers must be gone although they announced far more.
  pair.now += 20;
  for (int i = 0; i < 3; ++i) dIdeTransport_Work(&pair.b.m_Transport, pair.now + i);
  EXPECT_EQ(pair.b.m_Device->m_SegmentReceivers.m_Count, 0);
  // The expired receivers no longer count against 0xC, so it is accepted again.
  EXPECT_EQ(Step(400, 0, 1000, Announce(8, 9, 0xFFFFFFFFu), 0xC), (Bytes{0, 0}));
}

TEST_F(SegmentReceiverHostile, RepeatedConfirmDeliversOnce) {
  EXPECT_EQ(Step(7, 0, 20, Announce(ComMessage_Type_Ack, 5, 3000)), (Bytes{0, 0}));
  Bytes chunkStep(21, 0x11);
  chunkStep[0] = 1;
  EXPECT_EQ(Step(7, 1, 0, chunkStep), (Bytes{0, 0, 0, 0, 20}));
  // The confirm delivers the body during this very call, so the upper layer can be checked
  // straight after it.
  EXPECT_EQ(Step(7, 1, 20, {1}), (Bytes{0}));
  ASSERT_EQ(upperB.got.size(), 1u);
  EXPECT_EQ(upperB.got[0].body, Bytes(20, 0x11));
  // The confirm's answer was lost and the confirm comes again as a new step.
  EXPECT_EQ(Step(7, 1, 20, {1}), (Bytes{0}));
  // The repeated confirm was answered with success but not delivered again. The receiver therefore
  // has to outlast its delivery: without it, the confirm would get status 1, as one without a
  // request does.
  EXPECT_EQ(upperB.got.size(), 1u);
}

}  // namespace
