// Device-level service requests: "Discover" and "Discover_old" answers with the sessions
// open to the requester, and "Sign" with its requester check and the node key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "dide/device.hpp"
#include "dide/transport.hpp"
#include "foundation/uuid.hpp"
#include "security/devicekey.hpp"
#include "security/privatekey.hpp"
#include "security/publickey.hpp"
#include "tests/support/dide_transport_pair.hpp"
#include "tests/support/security_tools.hpp"

using dide_test::Str;
using dide_test::U32;
using dide_test::Uuid;

namespace {

using Bytes = std::vector<uint8_t>;

// The tests cast its address to dIdeSession* when registering it, and FakeAddress casts it back,
// so a FakeSession may only be registered together with g_Ops.
struct FakeSession {
  uint8_t uuid[16];
  ComValue function, channel, dst;
};

// Hands out pointers into the session itself, not copies, so the address is valid only while the
// FakeSession lives.
void FakeAddress(dIdeSession* s, dIdeDevice_SessionAddress* a) {
  auto* f = reinterpret_cast<FakeSession*>(s);
  a->function = &f->function;
  a->channel = &f->channel;
  a->dst = &f->dst;
  a->uuid = f->uuid;
}
int FakeReceived(dIdeSession*, ComMessage*, uint64_t) { return 0; }
int FakeNext(dIdeSession*, ComMessage*, uint64_t) { return 0; }
void FakeWork(dIdeSession*, uint64_t) {}
// Must not touch its argument: the `open` session of the Discover test is still registered when
// the test body ends, so its storage is gone by the time TearDown disposes the transport.
void FakeDetach(dIdeSession*) {}
// The initialiser is positional, so its order has to follow the members of dIdeDevice_SessionOps.
const dIdeDevice_SessionOps g_Ops = {FakeAddress, FakeReceived, FakeNext, FakeWork, FakeDetach};

// Holds one transport with one device and no wire: Ask puts a request in at the receiving side and
// collects the answer from the sending side.
class DeviceServices : public testing::Test {
 protected:
  void SetUp() override { Start(Uuid(0x21)); }
  void TearDown() override {
    ComMessage_Dispose(&out);
    dIdeTransport_Dispose(&t);
    // The texts are set without naming a device or transport, so they would carry over into the
    // next test if not cleared here.
    dIdeDevice_SetDiscoverTexts(nullptr, nullptr);
  }

  void Start(ComValue node) {
    network = node;
    dIdeTransport_Initialize(&t);
    ComValue id = Uuid(0x31);
    ASSERT_EQ(dIdeTransport_CreateDevice(&t, &network, &id, &dev), 0);
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 500);
  }

  // Delivers a ServiceRequest with `method` and `body` from `src`; B's answer body, and
  // whether there was one.
  bool Ask(const char* method, const Bytes& body, const ComValue& src, Bytes* answer, bool encrypted = false) {
    ComMessage m{};
    ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, -1);
    m.proto = ComMessage_ProtoType_DIDE;
    m.state = ComMessage_State_RECEIVED;
    m.src = src;
    m.dst = dev->id;
    m.network = network;
    // A fresh id for each request is what lets the loop below tell this answer from any other
    // queued message.
    ComValue_SetUInt16(&m.id, nextId++);
    ComMessage_SetMethodString(&m, method);
    // Only the flag is set. The body is plain either way, so a test can claim a decrypted session
    // without running one.
    m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
    Buffer_AddBuffer(&m.body, body.data(), static_cast<uint32_t>(body.size()));
    dIdeTransport_MessageReceived(&t, &m, 100);
    bool got = false;
    // Drains everything on offer instead of stopping at the match, so the next Ask does not meet
    // leftovers. The time stays at 100 throughout, so no timeout can elapse between calls.
    while (dIdeTransport_NextMessage(&t, &out, 100) == 1) {
      if (out.type == ComMessage_Type_ServiceResponse && ComValue_Compare(&out.id, &m.id) == 0) {
        // Written only on a match. Without an answer the caller's vector keeps its earlier
        // contents, so the return value has to be checked first.
        answer->assign(out.body.m_Buffer, out.body.m_Buffer + out.body.m_DataSize);
        EXPECT_EQ(out.proto, ComMessage_ProtoType_DIDE);
        EXPECT_EQ(ComValue_Compare(&out.dst, &src), 0);
        got = true;
      }
    }
    ComMessage_Dispose(&m);
    return got;
  }

  dIdeTransport t{};
  dIdeDevice* dev = nullptr;
  ComValue network{};
  ComMessage out{};
  uint16_t nextId = 1;
};

// Builds the expected listing of one session: 16 raw UUID bytes, then function and channel. The
// destination is left out because the answer does not carry it. The values go through
// Buffer_AddComValue, so the tests check order and content, not the encoding itself.
Bytes Entry(const FakeSession& s) {
  Buffer b{};
  Buffer_Initialize(&b, -1);
  Buffer_AddBuffer(&b, s.uuid, 16);
  Buffer_AddComValue(&b, &s.function);
  Buffer_AddComValue(&b, &s.channel);
  Bytes v(b.m_Buffer, b.m_Buffer + b.m_DataSize);
  Buffer_Dispose(&b);
  return v;
}

// Keeps the terminating zero, which is part of the answer: "Hall 3" gives 7 bytes.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST_F(DeviceServices, DiscoverListsTheSessionsOpenToTheRequester) {
  dIdeDevice_SetDiscoverTexts("Boiler room", "Hall 3");
  FakeSession open{{}, Str("WLOG"), Str("HNDL"), ComValue{}};
  // Its destination is 5, so only requester 5 may see it, while `open` has an empty destination
  // and is listed for both 9 and 5.
  FakeSession bound{{}, Str("Alarms"), U32(0), U32(5)};
  std::memset(open.uuid, 0xA1, 16);
  std::memset(bound.uuid, 0xB2, 16);
  ASSERT_EQ(dIdeDevice_AddSession(dev, reinterpret_cast<dIdeSession*>(&open), &g_Ops), 0);
  ASSERT_EQ(dIdeDevice_AddSession(dev, reinterpret_cast<dIdeSession*>(&bound), &g_Ops), 0);
  Bytes identity(16, 0x31);  // the device identifier (a UUID here)

  Bytes answer;
  ASSERT_TRUE(Ask("Discover", {}, U32(9), &answer));
  // The order is a leading 1, the device identifier, both texts, then the sessions in the order
  // they were added.
  EXPECT_EQ(answer, Cat({{1}, identity, Text("Boiler room"), Text("Hall 3"), Entry(open)}));
  ASSERT_TRUE(Ask("Discover", {}, U32(5), &answer));
  EXPECT_EQ(answer, Cat({{1}, identity, Text("Boiler room"), Text("Hall 3"), Entry(open), Entry(bound)}));
  ASSERT_TRUE(Ask("Discover_old", {}, U32(5), &answer));
  // The old form has no leading byte, no identifier and no second text, but filters the sessions
  // by requester in the same way.
  EXPECT_EQ(answer, Cat({Text("Boiler room"), Entry(open), Entry(bound)}));

  // Finding sessions by their address.
  ComValue f = Str("Alarms"), c = U32(0), other = U32(1);
  EXPECT_EQ(dIdeDevice_FindSession(dev, &f, &c, nullptr), reinterpret_cast<dIdeSession*>(&bound));
  // Function and channel must both match: "Alarms" exists, but on channel 0, not 1.
  EXPECT_EQ(dIdeDevice_FindSession(dev, &f, &other, nullptr), nullptr);
  EXPECT_EQ(dIdeDevice_RemoveSession(dev, reinterpret_cast<dIdeSession*>(&bound)), 0);
  // Removing a session that is no longer registered is reported with 1 and does nothing else the
  // later listing would show.
  EXPECT_EQ(dIdeDevice_RemoveSession(dev, reinterpret_cast<dIdeSession*>(&bound)), 1);
  ASSERT_TRUE(Ask("Discover_old", {}, U32(5), &answer));
  EXPECT_EQ(answer, Cat({Text("Boiler room"), Entry(open)}));
}

// The assembly's rule for the tests: only device 0xC, and only over a decrypted session.
int CentralOnly(void*, dIdeDevice*, const ComMessage* request) {
  ComValue central = U32(0xC);
  return request->cryptography.AES_Decrypted && ComValue_Compare(&request->src, &central) == 0 ? 1 : 0;
}

TEST_F(DeviceServices, SignIsRefusedUnlessThePolicyAllowsIt) {
  // A leading 1, the data length 3, then the three bytes to sign.
  const Bytes request = {1, 3, 'a', 'b', 'c'};
  Bytes answer;
  // No policy set: nobody gets a signature.
  ASSERT_TRUE(Ask("Sign", request, U32(0xC), &answer, true));
  EXPECT_EQ(answer, (Bytes{0xFD}));
  dIdeDevice_SetSignPolicy(dev, CentralOnly, nullptr);
  // The right requester without a decrypted session, then a decrypted session with the wrong
  // requester: each call fails just one half of CentralOnly.
  ASSERT_TRUE(Ask("Sign", request, U32(0xC), &answer, false));
  EXPECT_EQ(answer, (Bytes{0xFD}));
  ASSERT_TRUE(Ask("Sign", request, U32(0xD), &answer, true));
  EXPECT_EQ(answer, (Bytes{0xFD}));
  // The device itself never signs: it answers plain requests, which prove no sender.
  ASSERT_TRUE(Ask("Sign", request, U32(0xC), &answer, true));
  EXPECT_EQ(answer, (Bytes{0xFD}));
  // Proven by its session and allowed, but this node has no key.
  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, -1);
  m.src = U32(0xC);
  m.cryptography.AES_Decrypted = 1;
  Buffer_AddBuffer(&m.body, request.data(), static_cast<uint32_t>(request.size()));
  // Hides the fixture's `out` message within this test. Ask still uses the member.
  Buffer out{};
  Buffer_Initialize(&out, -1);
  // Calling it directly with 1 as the third argument gets past the refusal seen through Ask. The
  // call still returns 0, because a missing key is itself an answer, 0xFF, distinct from the
  // refusal 0xFD.
  ASSERT_EQ(dIdeDevice_SignAnswer(dev, &m, 1, &out), 0);
  EXPECT_EQ(Bytes(out.m_Buffer, out.m_Buffer + out.m_DataSize), (Bytes{0xFF}));
  Buffer_Dispose(&out);
  ComMessage_Dispose(&m);
  // Malformed requests get no answer at all.
  for (const Bytes& bad : {Bytes{}, Bytes{2, 1, 0}, Bytes{1, 4, 'a', 'b', 'c'}, Bytes{1}}) {
    EXPECT_FALSE(Ask("Sign", bad, U32(0xC), &answer, true));
  }
}

TEST(DeviceSign, SignatureOfTheNodeKeyVerifies) {
  SecTempDir dir(true);
  ASSERT_EQ(mkdir("certs", 0700), 0);
  uint8_t u[uuid_OutputSize];
  uuid_Generate(u);
  // The generator's output holds the 16 binary bytes first and the text form after them. The key
  // is set up under the text, and the node address below is made from the binary form of the same
  // UUID.
  const char* idText = reinterpret_cast<const char*>(u + 16);
  KivoCore_InitDeviceKey(idText);

  dIdeTransport t{};
  dIdeTransport_Initialize(&t);
  ComValue node{};
  ComValue_SetUUID(&node, u);
  ComValue id = U32(1);
  dIdeDevice* dev = nullptr;
  ASSERT_EQ(dIdeTransport_CreateDevice(&t, &node, &id, &dev), 0);
  // Creating the device must have picked up the key pair of its node; the rest of the test depends
  // on both halves.
  ASSERT_NE(dev->m_PrivateKey, nullptr);
  ASSERT_NE(dev->m_PublicKey, nullptr);
  dIdeDevice_SetSignPolicy(dev, CentralOnly, nullptr);

  ComMessage m{};
  ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, -1);
  m.src = U32(0xC);
  m.cryptography.AES_Decrypted = 1;
  // The zero byte inside shows that the data is handled by its length, not as a string.
  const Bytes data = {'n', 'o', 'n', 'c', 'e', 0, 7};
  Buffer_AddUInt8(&m.body, 1);
  // The length travels in a single byte, so this layout holds at most 255 bytes of data.
  Buffer_AddUInt8(&m.body, static_cast<uint8_t>(data.size()));
  Buffer_AddBuffer(&m.body, data.data(), static_cast<uint32_t>(data.size()));
  Buffer answer{};
  Buffer_Initialize(&answer, -1);
  ASSERT_EQ(dIdeDevice_SignAnswer(dev, &m, 1, &answer), 0);
  // One status byte, one length byte and a 128-byte signature, 130 in total.
  ASSERT_EQ(answer.m_DataSize, 2u + 128u);
  EXPECT_EQ(answer.m_Buffer[0], 0);
  EXPECT_EQ(answer.m_Buffer[1], 128);
  // The signature covers the data alone, without the two bytes that precede it in the request.
  // Zero means it verified.
  EXPECT_EQ(ComKey_VerifySignature(dev->m_PublicKey->m_Key, data.data(), data.size(), answer.m_Buffer + 2, 128), 0);
  Bytes other = data;
  // Flips one bit, turning 'n' (0x6E) into 'o' (0x6F), to show that the check above does not pass
  // for just any data.
  other[0] ^= 1;
  EXPECT_NE(ComKey_VerifySignature(dev->m_PublicKey->m_Key, other.data(), other.size(), answer.m_Buffer + 2, 128), 0);

  // A request that arrives still encrypted is left to its session: no device answer.
  ComMessage enc{};
  ComMessage_Initialize(&enc, ComMessage_Type_ServiceRequest, -1);
  enc.src = U32(0xC);
  enc.dst = id;
  ComMessage_SetMethodString(&enc, "Sign");
  enc.cryptography.AES_Encrypted = 1;
  // Copies from the start of the buffer, so the body is complete however much of it SignAnswer has
  // already read.
  Buffer_AddBuffer(&enc.body, m.body.m_Buffer, m.body.m_DataSize);
  dIdeTransport_MessageReceived(&t, &enc, 100);
  EXPECT_EQ(t.m_Queue.m_Count, 0);

  Buffer_Dispose(&answer);
  ComMessage_Dispose(&m);
  ComMessage_Dispose(&enc);
  dIdeTransport_Dispose(&t);
}

}  // namespace

namespace {

// Copies the unread part of each response body into the vector passed as context, and ignores
// other events. The number of entries is therefore the number of responses delivered.
int CountResponse(void* context, int event, ComMessage*, ComMessage* related, uint64_t) {
  auto* body = static_cast<std::vector<Bytes>*>(context);
  if (event == ComMessage_Event_RESPONSE && related != nullptr)
    body->emplace_back(related->body.m_ReadPtr, related->body.m_ReadPtr + related->body.m_BytesLeft);
  return 0;
}

// Across two transports: the ServiceResponse is confirmed, which ends it at the responder.
TEST(DeviceDiscoverPair, ServiceAnswerIsConfirmedAndEnds) {
  dide_test::Pair pair;
  dIdeDevice_SetDiscoverTexts("North", "Roof");
  std::vector<Bytes> answers;
  ComMessage* m = nullptr;
  ASSERT_EQ(dIdeTransport_CreateMessage(&pair.a.m_Transport, ComMessage_Type_ServiceRequest, -1, &m), 0);
  m->dst = pair.b.m_Device->id;
  m->network = pair.network;
  ComMessage_SetMethodString(m, "Discover_old");
  ComMessage_AddCallback(m, &answers, CountResponse);
  dIdeTransport_SetNow(&pair.a.m_Transport, pair.now);
  ASSERT_EQ(dIdeDevice_SendMessage(pair.a.m_Device, m, 2000, 1), 0);
  ASSERT_TRUE(pair.RunUntil([&] { return !answers.empty(); }, 1000));
  // Only the first text arrives: the old form omits "Roof", and no session entry follows it.
  EXPECT_EQ(answers[0], Text("North"));
  // Both queues must run empty: the requester is done with its request, and the responder no
  // longer holds its answer for repetition.
  ASSERT_TRUE(pair.RunUntil(
      [&] { return pair.a.m_Transport.m_Queue.m_Count == 0 && pair.b.m_Transport.m_Queue.m_Count == 0; }, 900));
  int confirmations = 0;
  for (const dide_test::Seen& s : pair.b.m_Seen) confirmations += s.type == ComMessage_Type_ConfirmServiceResponse;
  // Exactly one confirmation and still one delivered answer, so nothing was repeated while the
  // queues emptied.
  EXPECT_EQ(confirmations, 1);
  EXPECT_EQ(answers.size(), 1u);
  dIdeDevice_SetDiscoverTexts(nullptr, nullptr);
}

}  // namespace
