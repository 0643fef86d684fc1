// Two complete stacks (link, network, transport, device, sessions) over a real
// pseudo-terminal pair and over loopback TCP: JSON request and answer, a signed message
// verified and a tampered one refused, the "Encrypt" handshake in both roles followed by
// encrypted requests, a 50 KB body segmented both ways with one chunk lost on the way,
// and a refused segment request retried after 1000 ms.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "dide/segment.hpp"
#include "dide/session.hpp"
#include "tests/support/dide_sessions.hpp"
#include "tests/support/dide_stacks.hpp"

using dide_test::KeyTable;
using dide_test::LineKind;
using dide_test::SessionTestKey;
using dide_test::SignedBody;
using dide_test::StackPair;
using dide_test::TestKey;
using dide_test::UuidValue;

namespace {

using Bytes = std::vector<uint8_t>;

using Owner = dide_test::SessionOwner;
using Answers = dide_test::SessionAnswers;
inline Bytes Text(const std::string& s) { return dide_test::JsonText(s); }
inline ComValue Str(const char* s) { return dide_test::StrValue(s); }
inline ComValue UI8(uint8_t x) { return dide_test::UI8Value(x); }

// Answers 1 to the spawn event and 0 to the others. The encryption test hooks it onto both server
// sessions and then expects one spawned session under each.
int SpawnHook(LinkedList*, int32_t event, EventHook*, void*) {
  return event == dIdeSession_Event_NewEncryptSpawn ? 1 : 0;
}

// Runs every test once per line kind. Owners and answers are members, so they outlive the sessions
// that call into them, which TearDown disposes first.
class Stacks : public testing::TestWithParam<LineKind> {
 protected:
  // Members are built in the order of their declaration, so m_Pair has to stay declared after
  // m_Net, m_IdA and m_IdB, which it is built from.
  Stacks()
      : m_KeyA(SessionTestKey(0)),
        m_KeyB(SessionTestKey(1)),
        m_IdA(UuidValue(m_KeyA.m_IdText)),
        m_IdB(UuidValue(m_KeyB.m_IdText)),
        m_Net(Str("site")),
        m_Pair(GetParam(), m_Net, m_IdA, m_IdB) {}

  void SetUp() override {
    // GTEST_SKIP leaves SetUp and the test body does not run, but TearDown still does, so it must
    // cope with stacks that never came up.
    if (!m_Pair.Ready()) GTEST_SKIP() << "no " << dide_test::LineKindName(GetParam()) << " line here";
    m_Pair.A().m_Device->m_PrivateKey = dide_test::CopyPrivateKey(m_KeyA);
    m_Pair.B().m_Device->m_PrivateKey = dide_test::CopyPrivateKey(m_KeyB);
    m_Table.Add(m_KeyA);
    m_Table.Add(m_KeyB);
    m_Table.Install();
  }
  void TearDown() override {
    for (dide_test::Stack* s : {&m_Pair.A(), &m_Pair.B()}) {
      // Taking the first session until the count is 0 relies on the dispose call unlinking it from
      // this list.
      while (s->m_Device != nullptr && s->m_Device->m_Sessions.m_Count > 0)
        dIdeSession_Dispose(static_cast<dIdeSession*>(s->m_Device->m_Sessions.m_First->m_Value));
    }
  }

  dIdeSession* Open(dide_test::Stack& s, const ComValue& function, const ComValue& channel, const ComValue* dst) {
    dIdeSession* session = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A null
    // dst opens a session bound to no peer, as the answering sides do.
    EXPECT_EQ(dIdeDevice_CreateSession(s.m_Device, nullptr, &function, &channel, dst, &session), 0);
    return session;
  }

  int Send(dIdeSession* s, uint32_t type, uint32_t content, const char* method, const Bytes& body, Answers* answers,
           uint64_t timeout, int retries, bool signedFlag = false) {
    // Sets what the creation call has no argument for, then sends. The result is the creation's
    // error code or else that of the send, so callers check one value.
    ComMessage* m = nullptr;
    int rc = dIdeSession_CreateMessage(s, nullptr, type, method, -1, &m);
    if (rc != 0) return rc;
    m->content = content;
    m->cryptography.RSA_Signed = signedFlag ? 1 : 0;
    if (!body.empty()) {
      EXPECT_EQ(Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size())), 0);
    }
    // With no Answers object both callback and context are null. With one, it has to live until
    // the message is finished, so callers take it from NewAnswers.
    return dIdeSession_SendMessage(s, m, timeout, retries, answers ? Answers::Callback : nullptr, answers);
  }

  // A's "WLOG"/"HNDL" session bound to B, and B's, with an owner on B's.
  struct Service {
    dIdeSession* a;
    dIdeSession* b;
    Owner* owner;
  };
  Service OpenService() {
    ComValue wlog = Str("WLOG"), hndl = Str("HNDL");
    Service s{Open(m_Pair.A(), wlog, hndl, &m_IdB), Open(m_Pair.B(), wlog, hndl, nullptr), &NewOwner()};
    s.owner->Bind(s.b);
    return s;
  }

  Owner& NewOwner() {
    // A deque keeps references to its elements valid when it grows at the end; a vector could move
    // them away from the sessions and messages that point at them.
    m_Owners.emplace_back();
    return m_Owners.back();
  }
  Answers& NewAnswers() {
    m_Answers.emplace_back();
    return m_Answers.back();
  }

  std::deque<Owner> m_Owners;
  std::deque<Answers> m_Answers;
  const TestKey& m_KeyA;
  const TestKey& m_KeyB;
  ComValue m_IdA, m_IdB, m_Net;
  KeyTable m_Table;
  StackPair m_Pair;
};

TEST_P(Stacks, JsonAnswerAndSignatures) {
  Service service = OpenService();
  dIdeSession* a = service.a;
  Owner& owner = *service.owner;
  owner.m_Code = 0;
  owner.m_Out = "{\"files\":[\"a.wlogic\"]}";
  Answers& answers = NewAnswers();
  ASSERT_EQ(Send(a, ComMessage_Type_Request, ComMessage_Content_JSON, "GetFileData", Text("{\"dir\":\"apps\"}"), &answers,
                 2000, 1),
            0);
  // The time reached is kept so that the next Run goes on from there instead of turning the clock
  // back to 0.
  uint64_t t = m_Pair.RunUntil(0, 5000, [&] { return !answers.m_Bodies.empty(); });
  ASSERT_EQ(answers.m_Bodies.size(), 1u);
  EXPECT_EQ(answers.m_Bodies[0], Text("{\"code\":0,\"data\":{\"files\":[\"a.wlogic\"]}}"));
  EXPECT_EQ(owner.m_Documents, std::vector<std::string>{"{\"dir\":\"apps\"}"});

  // Signed by A's key: verified at B. The same block over altered bytes: refused.
  const Bytes rest = {'a', 'c', 'k', 0x01, 0x02};
  ASSERT_EQ(Send(a, ComMessage_Type_UnAck, ComMessage_Content_RAW, "Sign", SignedBody(m_KeyA, rest), nullptr, 1000, 0,
                 true),
            0);
  Bytes tampered = SignedBody(m_KeyA, rest);
  // One flipped bit keeps the length and the signature block as they were, so only the signature
  // check can tell this message from the previous one.
  tampered.back() ^= 0x40;
  ASSERT_EQ(Send(a, ComMessage_Type_UnAck, ComMessage_Content_RAW, "Sign", tampered, nullptr, 1000, 0, true), 0);
  m_Pair.Run(t, t + 1000);
  ASSERT_EQ(owner.m_ReceivedBodies.size(), 1u);
  EXPECT_EQ(owner.m_ReceivedBodies[0], rest);
  EXPECT_EQ(owner.m_Received[0].cryptography.RSA_Validated, 1);
  EXPECT_EQ(owner.m_JsonCalls, 1);
}

TEST_P(Stacks, EncryptBothRolesThenEncryptedRequests) {
  // "Central" has its client at A and its server at B, "Back" the reverse, so each device plays
  // both handshake roles at the same time.
  ComValue central = Str("Central"), back = Str("Back"), ch = UI8(0);
  dIdeSession* aClient = Open(m_Pair.A(), central, ch, &m_IdB);
  dIdeSession* bServer = Open(m_Pair.B(), central, ch, nullptr);
  dIdeSession* bClient = Open(m_Pair.B(), back, ch, &m_IdA);
  dIdeSession* aServer = Open(m_Pair.A(), back, ch, nullptr);
  Owner& bOwner = NewOwner();
  Owner& aOwner = NewOwner();
  bOwner.Bind(bServer);
  aOwner.Bind(aServer);
  bOwner.m_Code = 1;
  bOwner.m_Out = "{\"who\":\"B\"}";
  aOwner.m_Code = 2;
  aOwner.m_Out = "{\"who\":\"A\"}";
  // Hooked before the client states change, because the handshake runs as soon as the pair is
  // stepped and the spawn event must not find the hook missing.
  ASSERT_EQ(dIdeSession_AddEventHook(bServer, dIdeSession_Event_NewEncryptSpawn, nullptr, SpawnHook), 0);
  ASSERT_EQ(dIdeSession_AddEventHook(aServer, dIdeSession_Event_NewEncryptSpawn, nullptr, SpawnHook), 0);
  aClient->m_EncryptionState = dIdeSession_Encryption_Wanted;
  bClient->m_EncryptionState = dIdeSession_Encryption_Wanted;
  uint64_t t = m_Pair.RunUntil(0, 10000, [&] {
    return aClient->m_EncryptionState == dIdeSession_Encryption_Established &&
           bClient->m_EncryptionState == dIdeSession_Encryption_Established;
  });
  ASSERT_EQ(aClient->m_EncryptionState, dIdeSession_Encryption_Established);
  ASSERT_EQ(bClient->m_EncryptionState, dIdeSession_Encryption_Established);
  ASSERT_EQ(bServer->m_Spawned.m_Count, 1);
  ASSERT_EQ(aServer->m_Spawned.m_Count, 1);

  Answers& fromB = NewAnswers();
  Answers& fromA = NewAnswers();
  for (int i = 0; i < 3; ++i) {
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_EQ(Send(aClient, ComMessage_Type_Request, ComMessage_Content_JSON, "Get", Text(body), &fromB, 2000, 1), 0);
    ASSERT_EQ(Send(bClient, ComMessage_Type_Request, ComMessage_Content_JSON, "Get", Text(body), &fromA, 2000, 1), 0);
  }
  m_Pair.RunUntil(t, t + 5000, [&] { return fromB.m_Bodies.size() == 3 && fromA.m_Bodies.size() == 3; });
  ASSERT_EQ(fromB.m_Bodies.size(), 3u);
  ASSERT_EQ(fromA.m_Bodies.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fromB.m_Bodies[i], Text("{\"code\":1,\"data\":{\"who\":\"B\"}}"));
    EXPECT_EQ(fromA.m_Bodies[i], Text("{\"code\":2,\"data\":{\"who\":\"A\"}}"));
  }
  // The owners were bound to the server sessions before the handshake, yet they count the three
  // requests sent after it, so requests still reach them once a session has been spawned.
  EXPECT_EQ(bOwner.m_JsonCalls, 3);
  EXPECT_EQ(aOwner.m_JsonCalls, 3);
  EXPECT_EQ(bOwner.m_Documents.back(), "{\"n\":2}");
}

// Transfer steps (SegmentRequest with an address above 0 and no size) that arrived at a
// stack: how many, and at how many different offsets.
std::pair<int, int> TransferSteps(const dide_test::Stack& s) {
  int n = 0;
  std::set<uint32_t> offsets;
  for (const dide_test::Arrival& a : s.m_Arrivals) {
    if (a.m_Type == ComMessage_Type_SegmentRequest && a.m_SegmentAddress > 0 && a.m_SegmentSize == 0) {
      ++n;
      // Every step raises n, but the set takes an offset once. Steps at 400, 800, 800 and 1200
      // give {4, 3}; the difference is the number of repeats.
      offsets.insert(a.m_SegmentAddress);
    }
  }
  return {n, static_cast<int>(offsets.size())};
}

// Drops the first transfer step after `skip` of them have passed.
std::function<bool(ComMessage*, uint64_t)> DropOneChunk(int skip, int* dropped) {
  // std::function copies its callable, so the counter sits behind a shared pointer and the copies
  // count together. The variable behind dropped must exist while messages pass the filter.
  auto seen = std::make_shared<int>(0);
  return [=](ComMessage* m, uint64_t) {
    if (m->type != ComMessage_Type_SegmentRequest || m->segment.address == 0 || m->segment.size != 0) return false;
    // With skip = 5, the steps counted 0 to 4 pass, the sixth finds 5 and is dropped, and its
    // repeat finds a higher count and passes.
    if ((*seen)++ != skip || *dropped > 0) return false;
    ++*dropped;
    return true;
  };
}

TEST_P(Stacks, FiftyKilobytesBothWaysWithALostChunk) {
  Service service = OpenService();
  dIdeSession* a = service.a;
  Owner& owner = *service.owner;
  // 50 KB of JSON each way.
  std::string big(50 * 1024, 'x');
  // 7 and 26 share no factor, so the letters run a, h, o, v, c and on through all 26 before
  // repeating. A misplaced chunk changes the text unless it is shifted by a multiple of 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  owner.m_Code = 9;
  owner.m_Out = "\"" + big + "\"";
  int droppedAtB = 0, droppedAtA = 0;
  m_Pair.B().m_Filter = DropOneChunk(5, &droppedAtB);
  m_Pair.A().m_Filter = DropOneChunk(7, &droppedAtA);
  Answers& answers = NewAnswers();
  const std::string request = "{\"content\":\"" + big + "\"}";
  ASSERT_EQ(Send(a, ComMessage_Type_Request, ComMessage_Content_JSON, "SetFileData", Text(request), &answers, 30000, 1),
            0);
  m_Pair.RunUntil(0, 120000, [&] { return !answers.m_Bodies.empty(); }, 10);
  EXPECT_EQ(droppedAtB, 1);
  EXPECT_EQ(droppedAtA, 1);
  ASSERT_EQ(owner.m_JsonCalls, 1);
  EXPECT_EQ(owner.m_Documents[0], request);
  ASSERT_EQ(answers.m_Bodies.size(), 1u);
  EXPECT_EQ(answers.m_Bodies[0], Text("{\"code\":9,\"data\":\"" + big + "\"}"));
  // Every chunk went over the line once, the lost one twice (at the same offset).
  auto [stepsAtB, offsetsAtB] = TransferSteps(m_Pair.B());
  auto [stepsAtA, offsetsAtA] = TransferSteps(m_Pair.A());
  // The request has 12 + 51200 + 2 = 51214 bytes and 51214 / 500 is 102, so at least 103 different
  // offsets are needed.
  EXPECT_GT(offsetsAtB, static_cast<int>(request.size() / 500));
  EXPECT_GT(offsetsAtA, static_cast<int>(big.size() / 500));
  // The dropped step is counted as an arrival too, so the loss and its repeat make two steps at
  // one offset. A larger surplus would mean needless repeats.
  EXPECT_EQ(stepsAtB, offsetsAtB + 1);
  EXPECT_EQ(stepsAtA, offsetsAtA + 1);
  // Nothing is left behind at either end.
  m_Pair.Run(200000, 210000, 100);
  EXPECT_EQ(m_Pair.A().m_Device->m_SegmentSenders.m_Count + m_Pair.A().m_Device->m_SegmentReceivers.m_Count, 0);
  EXPECT_EQ(m_Pair.B().m_Device->m_SegmentSenders.m_Count + m_Pair.B().m_Device->m_SegmentReceivers.m_Count, 0);
}

TEST_P(Stacks, RefusedSegmentRequestIsRetriedAfterOneSecond) {
  Service service = OpenService();
  dIdeSession* a = service.a;
  Owner& owner = *service.owner;
  owner.m_Code = 1;
  // B is busy: as many transfers announced to it by two other devices (each holds its
  // share) as it takes at once, each with a receiver time-out of 3000 ms.
  const ComValue others[2] = {UuidValue("5e551011-0000-4000-8000-0000000000fe"),
                              UuidValue("5e551011-0000-4000-8000-0000000000ff")};
  // Senders alternate, so each of the two holds half the transfers. Message ids from 900 and
  // segment ids from 60 differ in each round, so no announcement looks like a repeat.
  for (int i = 0; i < dIdeSegment_MaxReceivers; ++i) {
    ComMessage m{};
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, -1), 0);
    m.proto = ComMessage_ProtoType_DIDE;
    m.network = m_Net;
    m.src = others[i % 2];
    m.dst = m_IdB;
    ComValue_SetUInt16(&m.id, static_cast<uint16_t>(900 + i));
    ComValue_SetUInt16(&m.segment.id, static_cast<uint16_t>(60 + i));
    // Address 0 with a size is an announcement; a transfer step has an address above 0 and no
    // size.
    m.segment.address = 0;
    m.segment.size = 4000;
    ComValue payloadId{};
    ComValue_SetUInt16(&payloadId, static_cast<uint16_t>(1 + i));
    ASSERT_EQ(Buffer_AddUInt8(&m.body, 1), 0);
    ASSERT_EQ(Buffer_AddUInt8(&m.body, ComMessage_Type_Request), 0);
    ASSERT_EQ(Buffer_AddComValue(&m.body, &payloadId), 0);
    ASSERT_EQ(Buffer_AddUInt32(&m.body, 3000), 0);
    // Handed straight to B's transport at time 0, without using the line, as there is no third
    // stack to send it.
    dIdeTransport_MessageReceived(&m_Pair.B().m_Transport, &m, 0);
    ComMessage_Dispose(&m);
  }
  ASSERT_EQ(m_Pair.B().m_Device->m_SegmentReceivers.m_Count, dIdeSegment_MaxReceivers);

  Answers& answers = NewAnswers();
  // The body is 9 + 3000 + 2 = 3011 bytes. Its 20000 ms must outlast the 3000 ms of the stale
  // receivers plus the wait for a retry.
  std::string body = "{\"blob\":\"" + std::string(3000, 'q') + "\"}";
  ASSERT_EQ(Send(a, ComMessage_Type_Request, ComMessage_Content_JSON, "Put", Text(body), &answers, 20000, 1), 0);
  m_Pair.RunUntil(0, 60000, [&] { return !answers.m_Bodies.empty(); }, 10);
  ASSERT_EQ(answers.m_Bodies.size(), 1u);
  EXPECT_EQ(owner.m_JsonCalls, 1);
  // The request steps A sent: refused while B was busy, each retry 1000 ms after the
  // refusal came back, until the stale receivers had timed out.
  std::vector<uint64_t> requests, refusals;
  for (const dide_test::Arrival& x : m_Pair.B().m_Arrivals) {
    if (x.m_Type == ComMessage_Type_SegmentRequest && x.m_SegmentAddress == 0 && x.m_SegmentSize > 0)
      requests.push_back(x.m_Time);
  }
  for (const dide_test::Arrival& x : m_Pair.A().m_Arrivals) {
    if (x.m_Type == ComMessage_Type_SegmentResponse && x.m_SegmentAddress == 0 && x.m_SegmentSize > 0 &&
        ComValue_Compare(&x.m_Dst, &m_IdA) == 0)
      refusals.push_back(x.m_Time);
  }
  ASSERT_GE(requests.size(), 2u);
  // Equal counts mean that each request step drew one such response, the last included, so
  // refusals[i - 1] belongs to requests[i - 1].
  ASSERT_EQ(refusals.size(), requests.size());
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i], refusals[i - 1] + 1000) << i;
    // After a refusal at 40 the next request must reach B between 1040 and 1240; the 200 ms leave
    // room for clock steps and the line.
    EXPECT_LE(requests[i], refusals[i - 1] + 1000 + 200) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, Stacks, testing::Values(LineKind::Pty, LineKind::Tcp),
                         [](const testing::TestParamInfo<LineKind>& i) { return dide_test::LineKindName(i.param); });

}  // namespace
